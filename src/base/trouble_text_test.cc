/*
 * Pins down, with GoogleTest, the exact Spanish wording a user sees for each kind of failure and
 * the mapping that picks the kind. The tests are tables of inputs and expected results run through
 * a loop, except one that calls the function twice on facts that differ in a single flag. Together
 * they follow the path of a failure: trouble_of() turns a FailureKind into a Trouble,
 * trouble_text() and trouble_retry() turn that and its facts into sentences, and trouble_message()
 * joins them with the detail in parentheses. The tests share no changing state and can run in any
 * order. Because whole strings are compared, a change of wording, accent or punctuation in the
 * text table needs the same change here.
 */
#include "base/trouble_text.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// Stands in `detail` for the words of the HTTP library. The proxy rows pair it with the host
// "proxy.empresa:8080", so their expected sentences name the proxy while the parentheses still say
// marbo.example: the host in a sentence must come from the facts and not be picked out of the
// detail.
const char kLibrary[] = "Failed to connect to marbo.example port 443";
// The counterpart for rows where an HTTP answer came back. Those rows leave `host` empty, so the
// address in the expected message appears just once, inside the parentheses, with its colons and
// slashes untouched.
const char kAnswer[] = "https://marbo.example/api/v1/edi/upload: en mantenimiento";

// Every failure a user can meet, as its record, the page and the icon say
// it: what happened and where, what to do, and the library's or the
// service's words last, in parentheses.
TEST(TroubleText, EveryKindSaysWhatWhereAndWhatToDo) {
  // One row per kind of trouble. The facts use designated initializers, which C++ requires in the
  // order the fields are declared (host, file, folder, subject and so on), so a new field in
  // TroubleFacts must keep to that order here too.
  struct Row {
    // Doubles as the key for the coverage count after the loop, so a kind needs a row of its own
    // even if its wording resembles another's.
    Trouble trouble;
    // Fields a row leaves out keep their defaults. An empty `detail` must leave no empty
    // parentheses behind, as in the rows for proxy_address, no_key and folder_missing. The
    // wrong_address row leaves `http` at 0 and still expects "(HTTP 404)", so that number belongs
    // to the wording of the kind, whereas the busy row passes 429 to get "(HTTP 429)".
    TroubleFacts facts;
    // The complete message as shown: capital first letter, full stop after what happened, then the
    // advice, then the detail. Where the phrase opens with a path, as for folder_not_folder, the
    // text must start with the path unchanged.
    std::string message;
  } rows[] = {
      {Trouble::refused,
       {.host = "marbo.example", .detail = kLibrary},
       "No se pudo conectar con marbo.example: nadie contesta en esa direcci\u00F3n. Comprueba la "
       "direcci\u00F3n del servicio (settings.json o MARBO_API_URL) y la conexi\u00F3n a la red. "
       "(Failed to connect to marbo.example port 443)"},
      {Trouble::name_unknown,
       {.host = "marbo.example", .detail = kLibrary},
       "No se encuentra el servidor marbo.example. Comprueba la direcci\u00F3n del servicio "
       "(settings.json o MARBO_API_URL) y la conexi\u00F3n a la red. (Failed to connect to "
       "marbo.example port 443)"},
      {Trouble::timed_out,
       {.host = "marbo.example", .detail = kLibrary},
       "El servidor marbo.example no contest\u00F3 a tiempo. La red puede ir lenta o estar "
       "cortada; vuelve a intentarlo. (Failed to connect to marbo.example port 443)"},
      {Trouble::broken,
       {.host = "marbo.example", .detail = kLibrary},
       "La conexi\u00F3n con marbo.example se cort\u00F3 sin respuesta. Vuelve a intentarlo; si se "
       "repite, revisa la red o el proxy. (Failed to connect to marbo.example port 443)"},
      {Trouble::bad_answer,
       {.host = "marbo.example", .detail = kLibrary},
       "Lo que contest\u00F3 marbo.example no es una respuesta v\u00E1lida. Comprueba que la "
       "direcci\u00F3n es la del servicio Marbo. (Failed to connect to marbo.example port 443)"},
      {Trouble::too_many_redirects,
       {.host = "marbo.example", .detail = kLibrary},
       "El servidor marbo.example redirige la petici\u00F3n una y otra vez. Comprueba la "
       "direcci\u00F3n del servicio (settings.json o MARBO_API_URL). (Failed to connect to "
       "marbo.example port 443)"},
      {Trouble::bad_address,
       {.detail = kLibrary},
       "La direcci\u00F3n del servicio no es v\u00E1lida. Corr\u00EDgela en settings.json o en "
       "MARBO_API_URL: debe empezar por https:// o http://. (Failed to connect to marbo.example "
       "port 443)"},
      {Trouble::bad_request,
       {.detail = kLibrary},
       "La clave de API contiene caracteres que no pueden enviarse. Vuelve a copiarla del portal y "
       "gu\u00E1rdala en Configuraci\u00F3n. (Failed to connect to marbo.example port 443)"},
      {Trouble::tls_untrusted,
       {.host = "marbo.example", .subject = "CN=Ra\u00EDz de la empresa", .detail = kLibrary},
       "El certificado de marbo.example lo emiti\u00F3 una ra\u00EDz en la que no se conf\u00EDa "
       "(CN=Ra\u00EDz de la empresa). Si tu red inspecciona HTTPS, marca \u00ABConfiar en los "
       "certificados del sistema\u00BB en Configuraci\u00F3n \u2192 Red. (Failed to connect to "
       "marbo.example port 443)"},
      {Trouble::tls_expired,
       {.host = "marbo.example", .detail = kLibrary},
       "El certificado de marbo.example est\u00E1 caducado o a\u00FAn no es v\u00E1lido. Comprueba "
       "la fecha y la hora del equipo; si son correctas, el servicio debe renovar su certificado. "
       "(Failed to connect to marbo.example port 443)"},
      {Trouble::tls_name,
       {.host = "marbo.example", .detail = kLibrary},
       "El certificado de marbo.example es de otro nombre. Comprueba la direcci\u00F3n del "
       "servicio; una red que desv\u00EDa las conexiones tambi\u00E9n lo causa. (Failed to connect "
       "to marbo.example port 443)"},
      {Trouble::tls_handshake,
       {.host = "marbo.example", .detail = kLibrary},
       "No se pudo abrir una conexi\u00F3n segura con marbo.example. Comprueba la direcci\u00F3n "
       "del servicio y el proxy de Configuraci\u00F3n \u2192 Red. (Failed to connect to "
       "marbo.example port 443)"},
      {Trouble::proxy_address,
       {},
       "La direcci\u00F3n del proxy no es v\u00E1lida. Escr\u00EDbela en Configuraci\u00F3n \u2192 "
       "Red con la forma http://proxy.empresa:8080."},
      {Trouble::proxy_unknown,
       {.host = "proxy.empresa:8080", .detail = kLibrary},
       "No se encuentra el proxy proxy.empresa:8080. Revisa el proxy en Configuraci\u00F3n \u2192 "
       "Red, o pregunta a quien lleva la red. (Failed to connect to marbo.example port 443)"},
      {Trouble::proxy_unreachable,
       {.host = "proxy.empresa:8080", .detail = kLibrary},
       "No se pudo conectar con el proxy proxy.empresa:8080. Revisa el proxy en Configuraci\u00F3n "
       "\u2192 Red, o pregunta a quien lleva la red. (Failed to connect to marbo.example port "
       "443)"},
      {Trouble::proxy_sign_in_wanted,
       {.host = "proxy.empresa:8080", .detail = kLibrary},
       "El proxy proxy.empresa:8080 pide iniciar sesi\u00F3n (407). Pon el usuario y la "
       "contrase\u00F1a del proxy en Configuraci\u00F3n \u2192 Red. (Failed to connect to "
       "marbo.example port 443)"},
      {Trouble::proxy_sign_in_refused,
       {.host = "proxy.empresa:8080", .detail = kLibrary},
       "El proxy proxy.empresa:8080 no acept\u00F3 el usuario y la contrase\u00F1a (407). "
       "Rev\u00EDsalos en Configuraci\u00F3n \u2192 Red. (Failed to connect to marbo.example port "
       "443)"},
      {Trouble::proxy_refused,
       {.host = "proxy.empresa:8080", .detail = kLibrary, .http = 403},
       "El proxy proxy.empresa:8080 no abri\u00F3 el paso al servicio (HTTP 403). El servicio "
       "puede estar ca\u00EDdo, o el proxy no lo permite: pregunta a quien lleva la red. (Failed "
       "to connect to marbo.example port 443)"},
      {Trouble::pac_unreachable,
       {.detail = kLibrary},
       "No se pudo descargar el fichero PAC del proxy del sistema. Revisa el proxy en "
       "Configuraci\u00F3n \u2192 Red, o pregunta a quien lleva la red. (Failed to connect to "
       "marbo.example port 443)"},
      {Trouble::pac_failed,
       {.detail = kLibrary},
       "No se pudo ejecutar el fichero PAC del proxy del sistema. Revisa el proxy en "
       "Configuraci\u00F3n \u2192 Red, o pregunta a quien lleva la red. (Failed to connect to "
       "marbo.example port 443)"},
      {Trouble::key_refused,
       {.detail = kAnswer, .http = 401},
       "El servicio no acepta la clave de API (HTTP 401). Revisa la clave en Configuraci\u00F3n; "
       "se genera en el portal de Marbo \u2192 Claves de API. "
       "(https://marbo.example/api/v1/edi/upload: en mantenimiento)"},
      {Trouble::busy,
       {.detail = kAnswer, .http = 429},
       "El servicio est\u00E1 ocupado (HTTP 429). Vuelve a intentarlo dentro de unos minutos. "
       "(https://marbo.example/api/v1/edi/upload: en mantenimiento)"},
      {Trouble::unavailable,
       {.detail = kAnswer, .http = 503},
       "El servicio no est\u00E1 disponible (HTTP 503). Vuelve a intentarlo dentro de unos "
       "minutos. (https://marbo.example/api/v1/edi/upload: en mantenimiento)"},
      {Trouble::service_fault,
       {.file = "datos.csv", .detail = kAnswer, .http = 500},
       "El servicio fall\u00F3 con datos.csv (HTTP 500). Vuelve a enviarlo m\u00E1s tarde; si "
       "sigue fallando, avisa al soporte de Marbo. (https://marbo.example/api/v1/edi/upload: en "
       "mantenimiento)"},
      {Trouble::wrong_address,
       {.host = "marbo.example",
        .detail = "HTTP 404 en https://marbo.example/portal/api/v1/edi/upload"},
       "El servicio no est\u00E1 en marbo.example (HTTP 404). Comprueba la direcci\u00F3n del "
       "servicio (settings.json o MARBO_API_URL). (HTTP 404 en "
       "https://marbo.example/portal/api/v1/edi/upload)"},
      {Trouble::diverted,
       {.detail = kAnswer, .http = 200},
       "La petici\u00F3n acab\u00F3 en otro sitio, no en el servicio (HTTP 200). Quiz\u00E1 la red "
       "pide iniciar sesi\u00F3n: abre cualquier web en el navegador, inicia sesi\u00F3n y vuelve "
       "a intentarlo. (https://marbo.example/api/v1/edi/upload: en mantenimiento)"},
      {Trouble::no_key,
       {},
       "No hay ninguna clave de API guardada. Escr\u00EDbela en Configuraci\u00F3n y pulsa "
       "\u00ABGuardar ajustes\u00BB: sin ella no se env\u00EDa ning\u00FAn fichero."},
      {Trouble::file_unreadable,
       {.file = "datos.csv", .detail = "Permission denied"},
       "No se pudo leer el fichero datos.csv. Si otro programa lo tiene abierto, ci\u00E9rralo y "
       "vuelve a intentarlo. (Permission denied)"},
      {Trouble::folder_missing,
       {.folder = "/home/ana/Marbo"},
       "La carpeta /home/ana/Marbo no existe. Cr\u00E9ala o elige otra en Configuraci\u00F3n."},
      {Trouble::folder_not_folder,
       {.folder = "/home/ana/Marbo"},
       "/home/ana/Marbo no es una carpeta. Elige una carpeta en Configuraci\u00F3n."},
      {Trouble::folder_unreadable,
       {.folder = "/home/ana/Marbo"},
       "No se puede leer la carpeta /home/ana/Marbo. Comprueba que tu usuario tiene permiso para "
       "abrirla."},
      {Trouble::folder_blocked,
       {.file = "/home/ana/Marbo/uploaded"},
       "/home/ana/Marbo/uploaded no es una carpeta, y ah\u00ED se guardan los ficheros enviados. "
       "C\u00E1mbiale el nombre o qu\u00EDtalo."},
      {Trouble::folder_not_filing,
       {.file = "/home/ana/Marbo/uploaded",
        .folder = "/home/ana/Marbo",
        .detail = "Permission denied"},
       "No se puede crear la carpeta /home/ana/Marbo/uploaded, donde se guardan los ficheros "
       "enviados. Da permiso de escritura en /home/ana/Marbo a tu usuario o elige otra carpeta. "
       "(Permission denied)"},
      {Trouble::not_moved,
       {.file = "datos.csv", .folder = "/home/ana/Marbo/uploaded", .detail = "Is a directory"},
       "No se pudo mover datos.csv a /home/ana/Marbo/uploaded. No se volver\u00E1 a enviar; "
       "mu\u00E9velo a mano cuando se pueda. (Is a directory)"},
      {Trouble::not_saved,
       {.file = "red.json",
        .folder = "/home/ana/.config/Brivola Dorarodu",
        .detail = "rename \u2026/red.json.tmp6827-25: Is a directory"},
       "No se pudo guardar red.json en /home/ana/.config/Brivola Dorarodu. El cambio vale hasta "
       "que se cierre el programa; comprueba el espacio libre y los permisos de la carpeta. "
       "(rename \u2026/red.json.tmp6827-25: Is a directory)"},
  };
  // A set and not a counter, so that two rows for one kind cannot make up for a kind that has
  // none.
  std::set<Trouble> seen;
  for (const Row& row : rows) {
    // EXPECT and not ASSERT, so one wrong text does not hide the others and a run reports every
    // row that differs.
    EXPECT_EQ(trouble_message(row.trouble, row.facts), row.message);
    seen.insert(row.trouble);
  }
  // The enumerators count up from 0 without gaps, so the value of the last one plus 1 is how many
  // there are: not_saved is 34, which asks for 35 different kinds. A kind inserted before it
  // raises the expected number and fails here until it gets a row. One added after it would not,
  // so not_saved must stay last or this line must name the new last kind.
  EXPECT_EQ(seen.size(), static_cast<size_t>(Trouble::not_saved) + 1) << "a kind without its row";
}

// What comes next: the time of the next try when the program knows it, else
// that the file goes again; a failure that mends itself then needs no
// advice, one the user must mend keeps it. A file from the page is the
// user's to send again.
TEST(TroubleText, WhatTheProgramDoesNext) {
  // Sets the time and leaves `again` false: a known time alone must be enough to announce the
  // retry.
  const TroubleFacts at_time{.host = "marbo.example", .next_try = "14:05"};
  // The opposite case: the program will try again but has no time to give, so the sentence speaks
  // of the next attempt instead.
  const TroubleFacts again{.host = "marbo.example", .again = true};
  // The rows vary the facts around a few kinds to show which sentence wins. For unavailable, the
  // time replaces "Vuelve a intentarlo dentro de unos minutos.", and empty facts bring that advice
  // back. For refused and key_refused the advice stays and the retry sentence follows it.
  struct Row {
    Trouble trouble;
    TroubleFacts facts;
    // Just the advice, without the detail or what happened. In the service_fault row both `again`
    // and `set_aside` are true, and the expected text promises no retry: a file that was set aside
    // takes precedence over the next attempt.
    std::string todo;
  } rows[] = {
      {Trouble::unavailable, at_time, "Se reintentar\u00E1 a las 14:05."},
      {Trouble::timed_out, again, "Se volver\u00E1 a enviar en el pr\u00F3ximo intento."},
      {Trouble::refused, at_time,
       "Comprueba la direcci\u00F3n del servicio (settings.json o MARBO_API_URL) y la "
       "conexi\u00F3n a la red. Se reintentar\u00E1 a las 14:05."},
      {Trouble::key_refused, again,
       "Revisa la clave en Configuraci\u00F3n; se genera en el portal de Marbo \u2192 Claves de "
       "API. Se volver\u00E1 a enviar en el pr\u00F3ximo intento."},
      {Trouble::unavailable, {}, "Vuelve a intentarlo dentro de unos minutos."},
      {Trouble::service_fault,
       {.file = "datos.csv", .again = true, .set_aside = true},
       "Se ha apartado en rechazados/; av\u00EDsalo al soporte de Marbo."},
  };
  // Each row holds its own copy of the facts, so the two shared constants serve several rows
  // without one affecting another.
  for (const Row& row : rows) {
    EXPECT_EQ(trouble_text(row.trouble, row.facts).todo, row.todo);
  }
  // The same sentence that closes the advice in the rows above, here asked for by itself; the two
  // must stay word for word equal.
  EXPECT_EQ(trouble_retry(at_time), "Se reintentar\u00E1 a las 14:05.");
  // With neither a time nor `again`, the result is an empty string and not a general sentence, so
  // a caller can append it without promising a retry.
  EXPECT_EQ(trouble_retry({}), "");
}

// A company root is trusted through the system's roots: once they are, the
// advice is another.
TEST(TroubleText, AnUntrustedRootPointsToTheSystemsRootsUntilTheyAreTrusted) {
  // `system_roots` starts false by default, and no subject is given because the advice under test
  // does not depend on it.
  TroubleFacts facts{.host = "marbo.example"};
  // Looks for a fragment of the advice, the start of the name of the setting, rather than the
  // whole text. Finding it here also gives the second check its meaning: if the setting were
  // renamed in the wording, this line would fail, while the search for its absence would go on
  // passing.
  EXPECT_NE(trouble_text(Trouble::tls_untrusted, facts).todo.find("Confiar en los certificados"),
            std::string::npos);
  // Changes this one flag on the same object, so a difference between the two results can come
  // from nothing else.
  facts.system_roots = true;
  // Once the system's roots are trusted, telling the user to tick that setting would lead nowhere,
  // so the fragment must be gone. What replaces it is left open here.
  EXPECT_EQ(trouble_text(Trouble::tls_untrusted, facts).todo.find("Confiar en los certificados"),
            std::string::npos);
}

// Checks the step before the wording: which Trouble a FailureKind becomes. Several kinds may share
// one trouble when the user would do the same about them: connect_timed_out and stalled both
// become timed_out, and bad_header and bad_status both become bad_answer.
TEST(TroubleText, EachFailureOfTheWayHasItsOwnWords) {
  // Written out pair by pair, with no count at the end as in the first test, so a new FailureKind
  // needs its row added by hand.
  struct Row {
    FailureKind kind;
    // Troubles that need a reading of the service's answer, such as key_refused or busy, do not
    // appear as results in this table. FailureKind::os ends as file_unreadable, the same as a file
    // that could not be read.
    Trouble trouble;
  } rows[] = {
      {FailureKind::bad_url, Trouble::bad_address},
      {FailureKind::unknown_scheme, Trouble::bad_address},
      {FailureKind::bad_request, Trouble::bad_request},
      {FailureKind::bad_header, Trouble::bad_answer},
      {FailureKind::bad_status, Trouble::bad_answer},
      {FailureKind::name_unknown, Trouble::name_unknown},
      {FailureKind::unreachable, Trouble::refused},
      {FailureKind::tls_failed, Trouble::tls_handshake},
      {FailureKind::tls_expired, Trouble::tls_expired},
      {FailureKind::tls_name, Trouble::tls_name},
      {FailureKind::untrusted_root, Trouble::tls_untrusted},
      {FailureKind::proxy_address, Trouble::proxy_address},
      {FailureKind::proxy_unresolved, Trouble::proxy_unknown},
      {FailureKind::proxy_unreachable, Trouble::proxy_unreachable},
      {FailureKind::proxy_sign_in_wanted, Trouble::proxy_sign_in_wanted},
      {FailureKind::proxy_sign_in_refused, Trouble::proxy_sign_in_refused},
      {FailureKind::proxy_refused, Trouble::proxy_refused},
      {FailureKind::pac_unreachable, Trouble::pac_unreachable},
      {FailureKind::pac_failed, Trouble::pac_failed},
      {FailureKind::connect_timed_out, Trouble::timed_out},
      {FailureKind::stalled, Trouble::timed_out},
      {FailureKind::broken, Trouble::broken},
      {FailureKind::too_many_redirects, Trouble::too_many_redirects},
      {FailureKind::file_unreadable, Trouble::file_unreadable},
      {FailureKind::os, Trouble::file_unreadable},
  };
  for (const Row& row : rows) {
    // The kind is printed as a number, so that the failing row can be found by its place in the
    // FailureKind enumeration.
    EXPECT_EQ(trouble_of(row.kind), row.trouble) << static_cast<int>(row.kind);
  }
}

}  // namespace
