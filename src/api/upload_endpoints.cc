// POST "/api/subir" (a file from the page), POST "/api/reenviar" (a
// refused file of the watched folder, again) and POST "/api/probar" (is the
// service there?).
#include "api/endpoints.h"
#include "base/text.h"
#include "base/trouble_text.h"
#include "core/app_state.h"
#include "upload/resend.h"
#include "upload/service_client.h"
#include "upload/upload.h"

std::string decode_file_name(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  return to_valid_utf8(bytes);
}

namespace {

json upload_answer(std::string_view estado, std::string fichero, uint16_t http,
                   std::string mensaje) {
  return json{{"estado", estado},
              {"fichero", std::move(fichero)},
              {"http", http},
              {"mensaje", std::move(mensaje)}};
}

// Nothing was sent: "motivo" lets the page tell the user where the key
// goes, not that the network failed.
json missing_key_answer(std::string fichero) {
  json answer = upload_answer(outcome_text(Outcome::network_error), std::move(fichero), 0,
                              "Falta la clave de API \u2014 ponla en Configuraci\u00F3n.");
  answer["motivo"] = "clave";
  return answer;
}

json record_answer(UploadRecord& r) {
  return upload_answer(estado_text(r), std::move(r.fichero), r.http, std::move(r.mensaje));
}

}  // namespace

Response post_subir(AppState& state, std::string_view file_name_header, const PageBody& body) {
  std::string name = file_name_header.empty() ? "fichero" : decode_file_name(file_name_header);
  const UploadContext ctx = upload_context(state);
  if (is_blank(ctx.api_key)) {
    return respond_json(missing_key_answer(std::move(name)));
  }
  if (!body.unkept.empty()) {
    Attempt unsent;
    unsent.verdict = Verdict::unread;
    unsent.failure = Status::Error(std::string(body.unkept) + "; no se ha enviado");
    UploadRecord r = record_attempt(ctx, unsent, name, Origin::manual);
    return respond_json(record_answer(r));
  }
  // Sent as the user asked, whether or not the folder's files wait for the
  // service; a delivery shows it back, and they need wait no longer.
  std::optional<UploadRecord> sent;
  if (body.arrival) {
    sent = upload_arriving(ctx, name, Origin::manual, body.file, body.length, *body.arrival);
  } else {
    sent = body.file.empty() ? upload_file(ctx, name, Origin::manual, body.bytes)
                             : upload_file_at(ctx, name, Origin::manual, body.file);
  }
  if (!sent) {
    Response never_sent;
    never_sent.status = 0;
    return never_sent;
  }
  UploadRecord& r = *sent;
  if (r.estado == Outcome::uploaded) wait_retry_now(state.espera);
  return respond_json(record_answer(r));
}

Response post_reenviar(AppState& state, std::string_view body) {
  const std::optional<json> v = json_parse(body);
  if (!v || !v->is_object() || !v->contains("fichero") || !(*v)["fichero"].is_string()) {
    return respond_error(400, "se espera {\"fichero\": nombre}");
  }
  const std::string name = (*v)["fichero"].get<std::string>();
  Resent resent = resend_refused(state, name);
  switch (resent.end) {
    case ResendEnd::sent:
      return respond_json(record_answer(*resent.record));
    case ResendEnd::bad_name:
      return respond_error(400, "el nombre no es el de un fichero de rechazados");
    case ResendEnd::not_there:
      return respond_error(404, name + " ya no est\u00E1 en uploaded/rechazados");
    case ResendEnd::busy:
      return respond_error(409, name + " ya se est\u00E1 enviando, o lo escribe otro programa");
    case ResendEnd::no_key:
      break;
  }
  return respond_json(missing_key_answer(name));
}

Response post_probar(AppState& state) {
  const Settings settings = current_settings(state);
  ProbeResult probe = probe_service(settings.api_url, current_network(state), state.client);
  // The service may well answer, and still nothing goes without a key.
  if (is_blank(settings.api_key)) {
    probe.mensaje += " " + trouble_message(Trouble::no_key, {});
  }
  return respond_json(json{{"mensaje", std::move(probe.mensaje)}, {"ok", probe.ok}});
}
