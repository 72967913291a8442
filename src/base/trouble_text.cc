/*
 * Turns a failure into Spanish text for the user: what happened and what can be done about it. A
 * FailureKind passes through trouble_of to become a Trouble, and row_of picks the pair of
 * sentences for it, filled in from the TroubleFacts. trouble_text then works the promise of a
 * retry into the advice, and trouble_phrase and trouble_message join both halves into one text.
 * The `what` half has no final full stop, because the joining code adds it, while the advice
 * brings its own. No state is kept, so the result depends on the arguments alone.
 */
#include "base/trouble_text.h"

namespace {

constexpr char kCheckAddress[] =
    "Comprueba la direcci\u00F3n del servicio (settings.json o MARBO_API_URL) y la conexi\u00F3n "
    "a la red.";
// Shared by the rows where the proxy cannot be found or reached and by both PAC rows.
constexpr char kCheckProxy[] =
    "Revisa el proxy en Configuraci\u00F3n \u2192 Red, o pregunta a quien lleva la red.";

// The status in parentheses, when an answer came.
std::string with_status(std::string text, uint16_t http) {
  // Zero stands for "no status". With 503 the text gains " (HTTP 503)"; with 0 it stays as it
  // came.
  if (http != 0) text += " (HTTP " + std::to_string(http) + ")";
  return text;
}

// A failure that may mend itself: when the program tries again, that is
// all there is to say; the advice is for the user who sends by hand.
bool mends_itself(Trouble t) {
  // For these five trouble_text puts the retry sentence in place of the row's advice. Any other
  // Trouble keeps its advice, since waiting does not correct a wrong key or address.
  return t == Trouble::timed_out || t == Trouble::broken || t == Trouble::busy ||
         t == Trouble::unavailable || t == Trouble::service_fault;
}

// The row of `t`: what happened and what the user can do.
TroubleText row_of(Trouble t, const TroubleFacts& f) {
  // The proxy rows print this same field as the proxy's name, so the caller fills it with the
  // proxy for those and with the service's host for the rest.
  const std::string& host = f.host;
  // There is no default label, so a compiler that checks switches over enums can point out a
  // Trouble added without a row.
  switch (t) {
    case Trouble::refused:
      return {"no se pudo conectar con " + host + ": nadie contesta en esa direcci\u00F3n",
              kCheckAddress};
    case Trouble::name_unknown:
      return {"no se encuentra el servidor " + host, kCheckAddress};
    case Trouble::timed_out:
      return {"el servidor " + host + " no contest\u00F3 a tiempo",
              "La red puede ir lenta o estar cortada; vuelve a intentarlo."};
    case Trouble::broken:
      return {"la conexi\u00F3n con " + host + " se cort\u00F3 sin respuesta",
              "Vuelve a intentarlo; si se repite, revisa la red o el proxy."};
    case Trouble::bad_answer:
      return {"lo que contest\u00F3 " + host + " no es una respuesta v\u00E1lida",
              "Comprueba que la direcci\u00F3n es la del servicio Marbo."};
    case Trouble::too_many_redirects:
      return {"el servidor " + host + " redirige la petici\u00F3n una y otra vez",
              "Comprueba la direcci\u00F3n del servicio (settings.json o MARBO_API_URL)."};
    case Trouble::bad_address:
      return {"la direcci\u00F3n del servicio no es v\u00E1lida",
              "Corr\u00EDgela en settings.json o en MARBO_API_URL: debe empezar por https:// o "
              "http://."};
    // The kind behind this is a request header that would break the framing, such as a key with a
    // line break, hence the advice to copy the key again.
    case Trouble::bad_request:
      return {"la clave de API contiene caracteres que no pueden enviarse",
              "Vuelve a copiarla del portal y gu\u00E1rdala en Configuraci\u00F3n."};
    case Trouble::tls_untrusted: {
      std::string what =
          "el certificado de " + host + " lo emiti\u00F3 una ra\u00EDz en la que no se conf\u00EDa";
      // The subject names the root that was not trusted; without one the sentence ends before the
      // parentheses.
      if (!f.subject.empty()) what += " (" + f.subject + ")";
      // When the system's certificates are already in use, ticking that setting would change
      // nothing, so the advice is to ask whoever runs the network.
      return {what, f.system_roots
                        ? "Pregunta a quien lleva la red si inspecciona HTTPS con un "
                          "certificado propio."
                        : "Si tu red inspecciona HTTPS, marca \u00ABConfiar en los certificados "
                          "del sistema\u00BB en Configuraci\u00F3n \u2192 Red."};
    }
    case Trouble::tls_expired:
      return {"el certificado de " + host + " est\u00E1 caducado o a\u00FAn no es v\u00E1lido",
              "Comprueba la fecha y la hora del equipo; si son correctas, el servicio debe "
              "renovar su certificado."};
    case Trouble::tls_name:
      return {"el certificado de " + host + " es de otro nombre",
              "Comprueba la direcci\u00F3n del servicio; una red que desv\u00EDa las conexiones "
              "tambi\u00E9n lo causa."};
    case Trouble::tls_handshake:
      return {"no se pudo abrir una conexi\u00F3n segura con " + host,
              "Comprueba la direcci\u00F3n del servicio y el proxy de Configuraci\u00F3n \u2192 "
              "Red."};
    case Trouble::proxy_address:
      return {"la direcci\u00F3n del proxy no es v\u00E1lida",
              "Escr\u00EDbela en Configuraci\u00F3n \u2192 Red con la forma "
              "http://proxy.empresa:8080."};
    case Trouble::proxy_unknown:
      return {"no se encuentra el proxy " + host, kCheckProxy};
    case Trouble::proxy_unreachable:
      return {"no se pudo conectar con el proxy " + host, kCheckProxy};
    case Trouble::proxy_sign_in_wanted:
      return {"el proxy " + host + " pide iniciar sesi\u00F3n (407)",
              "Pon el usuario y la contrase\u00F1a del proxy en Configuraci\u00F3n \u2192 Red."};
    case Trouble::proxy_sign_in_refused:
      return {"el proxy " + host + " no acept\u00F3 el usuario y la contrase\u00F1a (407)",
              "Rev\u00EDsalos en Configuraci\u00F3n \u2192 Red."};
    case Trouble::proxy_refused:
      return {with_status("el proxy " + host + " no abri\u00F3 el paso al servicio", f.http),
              "El servicio puede estar ca\u00EDdo, o el proxy no lo permite: pregunta a quien "
              "lleva la red."};
    case Trouble::pac_unreachable:
      return {"no se pudo descargar el fichero PAC del proxy del sistema", kCheckProxy};
    case Trouble::pac_failed:
      return {"no se pudo ejecutar el fichero PAC del proxy del sistema", kCheckProxy};
    case Trouble::key_refused:
      return {with_status("el servicio no acepta la clave de API", f.http),
              "Revisa la clave en Configuraci\u00F3n; se genera en el portal de Marbo \u2192 "
              "Claves de API."};
    case Trouble::busy:
      return {with_status("el servicio est\u00E1 ocupado", f.http),
              "Vuelve a intentarlo dentro de unos minutos."};
    case Trouble::unavailable:
      return {with_status("el servicio no est\u00E1 disponible", f.http),
              "Vuelve a intentarlo dentro de unos minutos."};
    case Trouble::service_fault:
      // A file set aside has already been moved away, so the user is sent to support instead of
      // being told to send it again. trouble_text adds no retry in that case either.
      if (f.set_aside) {
        return {with_status("el servicio fall\u00F3 una y otra vez con " + f.file, f.http),
                "Se ha apartado en rechazados/; av\u00EDsalo al soporte de Marbo."};
      }
      return {with_status("el servicio fall\u00F3 con " + f.file, f.http),
              "Vuelve a enviarlo m\u00E1s tarde; si sigue fallando, avisa al soporte de Marbo."};
    case Trouble::wrong_address:
      return {"el servicio no est\u00E1 en " + host + " (HTTP 404)",
              "Comprueba la direcci\u00F3n del servicio (settings.json o MARBO_API_URL)."};
    case Trouble::diverted:
      return {with_status("la petici\u00F3n acab\u00F3 en otro sitio, no en el servicio", f.http),
              "Quiz\u00E1 la red pide iniciar sesi\u00F3n: abre cualquier web en el navegador, "
              "inicia sesi\u00F3n y vuelve a intentarlo."};
    case Trouble::no_key:
      return {"no hay ninguna clave de API guardada",
              "Escr\u00EDbela en Configuraci\u00F3n y pulsa \u00ABGuardar ajustes\u00BB: sin "
              "ella no se env\u00EDa ning\u00FAn fichero."};
    case Trouble::file_unreadable:
      return {"no se pudo leer el fichero " + f.file,
              "Si otro programa lo tiene abierto, ci\u00E9rralo y vuelve a intentarlo."};
    case Trouble::folder_missing:
      return {"la carpeta " + f.folder + " no existe",
              "Cr\u00E9ala o elige otra en Configuraci\u00F3n."};
    case Trouble::folder_not_folder:
      return {f.folder + " no es una carpeta", "Elige una carpeta en Configuraci\u00F3n."};
    case Trouble::folder_unreadable:
      return {"no se puede leer la carpeta " + f.folder,
              "Comprueba que tu usuario tiene permiso para abrirla."};
    // Here `file` is the thing that occupies the name of the folder for sent files, not a file
    // being uploaded.
    case Trouble::folder_blocked:
      return {f.file + " no es una carpeta, y ah\u00ED se guardan los ficheros enviados",
              "C\u00E1mbiale el nombre o qu\u00EDtalo."};
    // Here `file` is the folder that could not be created and `folder` is the place where write
    // permission is needed.
    case Trouble::folder_not_filing:
      return {"no se puede crear la carpeta " + f.file + ", donde se guardan los ficheros enviados",
              "Da permiso de escritura en " + f.folder + " a tu usuario o elige otra carpeta."};
    // This advice says the file will not be sent again, so the facts should carry neither
    // `next_try` nor `again`, which would append a promise to the contrary.
    case Trouble::not_moved:
      return {"no se pudo mover " + f.file + " a " + f.folder,
              "No se volver\u00E1 a enviar; mu\u00E9velo a mano cuando se pueda."};
    case Trouble::not_saved:
      return {"no se pudo guardar " + f.file + " en " + f.folder,
              "El cambio vale hasta que se cierre el programa; comprueba el espacio libre y los "
              "permisos de la carpeta."};
  }
  // Reached only by a value that matches no case above.
  return {};
}

}  // namespace

TroubleText trouble_text(Trouble t, const TroubleFacts& f) {
  TroubleText row = row_of(t, f);
  const std::string next = trouble_retry(f);
  if (next.empty() || f.set_aside) return row;
  // The condition covers both tests before the `?`. With `next_try` "10:30", busy yields just "Se
  // reintentará a las 10:30.", while key_refused yields its own advice, a space and then that
  // sentence.
  row.todo = mends_itself(t) || row.todo.empty() ? next : row.todo + " " + next;
  return row;
}

// A known time wins over the vaguer `again`; with neither, the empty result tells trouble_text
// that no retry is coming. The time is inserted exactly as the caller wrote it.
std::string trouble_retry(const TroubleFacts& f) {
  if (!f.next_try.empty()) return "Se reintentar\u00E1 a las " + f.next_try + ".";
  if (f.again) return "Se volver\u00E1 a enviar en el pr\u00F3ximo intento.";
  return {};
}

std::string trouble_phrase(Trouble t, const TroubleFacts& facts) {
  const TroubleText text = trouble_text(t, facts);
  std::string message = text.what + ".";
  if (!text.todo.empty()) message += " " + text.todo;
  // The detail goes last, after the full stop and unchanged, so the sentences read whole without
  // it.
  if (!facts.detail.empty()) message += " (" + facts.detail + ")";
  return message;
}

// trouble_phrase leaves the first letter as the row has it; this form is for text that stands
// alone.
std::string trouble_message(Trouble t, const TroubleFacts& facts) {
  return sentence_start(trouble_phrase(t, facts));
}

// Covers only failures that arrive as a FailureKind. Troubles such as key_refused, busy, no_key or
// the folder ones never come out of here; the caller has to choose them itself.
Trouble trouble_of(FailureKind kind) {
  switch (kind) {
    case FailureKind::bad_url:
    case FailureKind::unknown_scheme:
      return Trouble::bad_address;
    case FailureKind::bad_request:
      return Trouble::bad_request;
    case FailureKind::name_unknown:
      return Trouble::name_unknown;
    case FailureKind::unreachable:
      return Trouble::refused;
    case FailureKind::tls_failed:
      return Trouble::tls_handshake;
    case FailureKind::tls_expired:
      return Trouble::tls_expired;
    case FailureKind::tls_name:
      return Trouble::tls_name;
    case FailureKind::untrusted_root:
      return Trouble::tls_untrusted;
    case FailureKind::proxy_address:
      return Trouble::proxy_address;
    case FailureKind::proxy_unresolved:
      return Trouble::proxy_unknown;
    case FailureKind::proxy_unreachable:
      return Trouble::proxy_unreachable;
    case FailureKind::proxy_sign_in_wanted:
      return Trouble::proxy_sign_in_wanted;
    case FailureKind::proxy_sign_in_refused:
      return Trouble::proxy_sign_in_refused;
    case FailureKind::proxy_refused:
      return Trouble::proxy_refused;
    case FailureKind::pac_unreachable:
      return Trouble::pac_unreachable;
    case FailureKind::pac_failed:
      return Trouble::pac_failed;
    // Whether the time ran out while connecting or afterwards, the user is told the same, and
    // trouble_text treats both as mending themselves.
    case FailureKind::connect_timed_out:
    case FailureKind::stalled:
      return Trouble::timed_out;
    case FailureKind::broken:
      return Trouble::broken;
    // In both cases something did answer, but not in valid HTTP, so the advice questions the
    // address and not the network.
    case FailureKind::bad_status:
    case FailureKind::bad_header:
      return Trouble::bad_answer;
    case FailureKind::too_many_redirects:
      return Trouble::too_many_redirects;
    // These are named one by one instead of under a default, so that a new kind can still draw a
    // compiler warning. `none` lands here too, so call this only for a real failure.
    case FailureKind::none:
    case FailureKind::os:
    case FailureKind::held_elsewhere:
    case FailureKind::file_unreadable:
    case FailureKind::boundary_in_file:
      break;
  }
  // The row for this prints the facts' `file`, so a caller that may pass one of the kinds above
  // needs to fill it in.
  return Trouble::file_unreadable;
}

std::string sentence_start(std::string text) {
  // Only ASCII letters change: 'a' is 97 and becomes 65, 'A'. A first character of several UTF-8
  // bytes starts with a byte outside a-z and stays whole, and empty text is returned as it is.
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 32);
  return text;
}
