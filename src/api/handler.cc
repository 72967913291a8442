#include "api/handler.h"

#include <string>
#include <string_view>

#include "api/endpoints.h"
#include "core/app_state.h"

extern const std::string_view kPageHtml;
// The policy sources that allow the page's inline script and style, hashed
// from the same file as kPageHtml when it is embedded.
extern const std::string_view kPageScriptHashes;
extern const std::string_view kPageStyleHashes;

namespace {

// What an endpoint may need of its request.
struct Call {
  AppState& state;
  std::string_view query;
  std::string_view file_name;
  std::string_view body;
  const Request& request;
};

// What a route does beyond reading: kWrites, it changes something outside
// the program's memory (a file, the service, the program's life, the
// desktop: the folder chooser and the portal it may start);
// kBodyToFile, it takes its body as a file.
enum RouteFlag : unsigned { kWrites = 1, kBodyToFile = 2 };

struct Route {
  std::string_view method;
  std::string_view path;
  Response (*run)(const Call&);
  unsigned flags = 0;  // RouteFlag
};

// Tested in this order; a path matches only byte for byte.
const Route kRoutes[] = {
    {"GET", "/", [](const Call&) { return respond_page(); }},
    {"GET", "/api/estado", [](const Call& c) { return get_estado(c.state); }},
    {"GET", "/api/ajustes", [](const Call& c) { return get_ajustes(c.state); }},
    {"GET", "/api/red", [](const Call& c) { return get_red(c.state); }},
    {"GET", "/api/avisos", [](const Call& c) { return get_avisos(c.state); }},
    {"GET", "/api/registro", [](const Call& c) { return get_registro(c.state, c.query); }},
    {"GET", "/api/progreso", [](const Call& c) { return get_progreso(c.state); }},
    {"GET", "/api/elegir-carpeta", [](const Call& c) { return get_elegir_carpeta(c.state); },
     kWrites},
    {"POST", "/api/ajustes", [](const Call& c) { return post_ajustes(c.state, c.body); }, kWrites},
    {"POST", "/api/red", [](const Call& c) { return post_red(c.state, c.body); }, kWrites},
    {"POST", "/api/avisos", [](const Call& c) { return post_avisos(c.state, c.body); }, kWrites},
    {"POST", "/api/subir",
     [](const Call& c) {
       return post_subir(c.state, c.file_name,
                         {.bytes = c.body,
                          .file = c.request.body_file,
                          .arrival = c.request.arrival,
                          .length = c.request.body_length,
                          .unkept = c.request.body_unkept});
     },
     kWrites | kBodyToFile},
    {"POST", "/api/reenviar", [](const Call& c) { return post_reenviar(c.state, c.body); },
     kWrites},
    {"POST", "/api/vigilar", [](const Call& c) { return post_vigilar(c.state, c.body); }},
    {"POST", "/api/rechazados-vistos",
     [](const Call& c) { return post_rechazados_vistos(c.state); }},
    {"POST", "/api/escanear", [](const Call& c) { return post_escanear(c.state); }, kWrites},
    {"POST", "/api/probar", [](const Call& c) { return post_probar(c.state); }, kWrites},
    {"POST", "/api/salir", [](const Call& c) { return post_salir(c.state); }, kWrites},
    {"POST", "/api/elegir-carpeta",
     [](const Call& c) { return post_elegir_carpeta(c.state, c.body); }, kWrites},
};

// Only the page's own script and style run, so markup that an escape ever
// let through cannot run a handler or a script of its own. The page fetches
// from the program alone; its icon is a data: URL.
std::string page_policy() {
  return "default-src 'none'; script-src " + std::string(kPageScriptHashes) + "; style-src " +
         std::string(kPageStyleHashes) +
         "; img-src data:; connect-src 'self'; base-uri 'none'; form-action 'none'; "
         "frame-ancestors 'none'";
}

}  // namespace

Response respond_page() {
  Response r;
  r.headers = {
      {"Content-Type", "text/html; charset=utf-8"},
      {"Cache-Control", "no-store, no-cache, must-revalidate, max-age=0"},
      // Only our own window may show the page: no framing by other sites.
      {"X-Frame-Options", "DENY"},
      {"Content-Security-Policy", page_policy()},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
  };
  r.body = std::string(kPageHtml);
  return r;
}

bool request_allowed(const Request& request, unsigned port) {
  // A Host of our own defeats DNS rebinding: a foreign name that resolves to
  // 127.0.0.1 still carries its own name here.
  const std::string p = std::to_string(port);
  std::string_view host = net::header_value(request.headers, "Host").value_or("");
  if (host != "127.0.0.1:" + p && host != "localhost:" + p) return false;
  // Another site may link to the page and nothing more: a GET of the API
  // would tell it that the program runs (and keep a windowed one alive), and
  // only the browser's own rules would keep the answer, the key included,
  // from it.
  std::string_view target = request.target;
  if (request.method == "GET" && target.substr(0, target.find('?')) == "/") return true;
  // A browser names the site of the page that sent a request; only our own
  // page may read the API, change settings or send files. Scripts on this
  // machine send neither header.
  if (auto origin = net::header_value(request.headers, "Origin")) {
    if (*origin != "http://127.0.0.1:" + p && *origin != "http://localhost:" + p) return false;
  }
  if (auto site = net::header_value(request.headers, "Sec-Fetch-Site")) {
    if (*site != "same-origin" && *site != "none") return false;
  }
  return true;
}

Response respond_forbidden() { return respond_text(403, "prohibido"); }

namespace {

const Route* find_route(std::string_view method, std::string_view path) {
  for (const Route& route : kRoutes) {
    if (route.method == method && route.path == path) return &route;
  }
  return nullptr;
}

}  // namespace

bool body_to_file(std::string_view method, std::string_view target) {
  const Route* route = find_route(method, target.substr(0, target.find('?')));
  return route && (route->flags & kBodyToFile);
}

bool route_writes(std::string_view method, std::string_view target) {
  const Route* route = find_route(method, target.substr(0, target.find('?')));
  return route && (route->flags & kWrites);
}

Response handle_request(Request& request, AppState& state) {
  std::string_view target = request.target;
  size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  Call call{state, query, net::header_value(request.headers, "X-Filename").value_or(""),
            request.body, request};
  if (const Route* route = find_route(request.method, path)) return route->run(call);
  return respond_text(404, "no encontrado");
}
