// POST "/api/subir" (a file from the page) and POST "/api/probar" (is the
// service there?).
#include "api/endpoints.h"
#include "base/text.h"
#include "core/app_state.h"
#include "core/network_settings.h"
#include "net/http_url.h"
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

json upload_answer(std::string estado, std::string fichero, uint16_t http, std::string mensaje) {
  return json{{"estado", std::move(estado)},
              {"fichero", std::move(fichero)},
              {"http", http},
              {"mensaje", std::move(mensaje)}};
}

// Tries the two bases' health paths with GET and no key: any answer below
// 500 but 404 means the service is there.
json probe_connection(AppState& state) {
  const Settings settings = current_settings(state);
  net::HttpLimits limits = state.client;
  limits.total_timeout = std::chrono::seconds(10);
  limits.max_body = 0;  // only the status counts
  const NetworkSettings red = current_network(state);
  bool ok = false;
  std::string mensaje;
  for (const std::string& base : upload_bases(net::http_without_credentials(settings.api_url))) {
    net::HttpRequest request;
    request.method = "GET";
    request.url = base + "/api/health";
    FinalAnswer f = exchange_following_redirects(request, limits, red);
    if (f.status == 0) {
      mensaje = std::move(f.failure);
      continue;
    }
    mensaje = "HTTP " + std::to_string(f.status) + " desde " + request.url;
    if (f.status == 404) continue;
    ok = f.status < 500;
    break;
  }
  return json{{"mensaje", std::move(mensaje)}, {"ok", ok}};
}

}  // namespace

Response post_subir(AppState& state, std::string_view file_name_header, std::string_view body,
                    const platform::path& body_file) {
  std::string name = file_name_header.empty() ? "fichero" : decode_file_name(file_name_header);
  if (is_blank(current_settings(state).api_key)) {
    return respond_json(upload_answer("error-red", std::move(name), 0,
                                      "Falta la clave de API \u2014 ponla en Configuraci\u00F3n."));
  }
  Reg r = body_file.empty() ? upload_file(state, name, "manual", body)
                            : upload_file_at(state, name, "manual", body_file);
  return respond_json(
      upload_answer(std::move(r.estado), std::move(r.fichero), r.http, std::move(r.mensaje)));
}

Response post_probar(AppState& state) { return respond_json(probe_connection(state)); }
