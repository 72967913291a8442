// The endpoints of the local API, one function per route, called by
// handle_request on the request's own thread.
//
// Thread-safety: any request thread, many at once; each follows AppState's
// locking rule and never holds the lock across file, folder or network work.
#pragma once

#include <string>
#include <string_view>

#include "api/message.h"
#include "platform/platform.h"

struct AppState;

// Status and control (status_endpoints.cc).
Response get_estado(AppState& state);
Response get_ajustes(AppState& state);
// Saves a valid body and answers the settings then in effect, with
// "carpeta_problema": why the folder saved cannot be watched, or null. An
// invalid body changes nothing and gets the same answer as GET.
Response post_ajustes(AppState& state, std::string_view body);
// Whether the system's folder chooser can be shown: {"disponible": true}.
Response get_elegir_carpeta(AppState& state);
// Shows it, starting at the body's "carpeta", and answers once the user is
// done: {"carpeta": the folder chosen, or null when cancelled}, with
// "error" when it could not be shown or another is open.
Response post_elegir_carpeta(AppState& state, std::string_view body);
// The proxy and roots of red.json ("certificados_sistema", "proxy",
// "proxy_url"). POST saves a valid body and answers what is then in effect;
// an invalid one changes nothing and gets the same answer as GET; a
// red.json that cannot be written gets 500 {"error": why}.
Response get_red(AppState& state);
Response post_red(AppState& state, std::string_view body);
// Whether notifications go out: {"avisos": true}; a save as red.json's.
Response get_avisos(AppState& state);
Response post_avisos(AppState& state, std::string_view body);
Response get_registro(AppState& state, std::string_view query);
// The upload in flight ("fichero", "enviados", "total", "origen") and, while
// a scan sends, its "lote" ("actual" of "total"); {} when nothing travels.
Response get_progreso(AppState& state);
Response post_vigilar(AppState& state, std::string_view body);
// The user has seen the files refused so far ("rechazados_sin_ver" of the
// status): the page and the icon stop asking for them.
Response post_rechazados_vistos(AppState& state);
// A scan now, as a person asks for it: it ends a wait for the service and
// tries at once. Answered once it has ended.
Response post_escanear(AppState& state);
Response post_salir(AppState& state);

// Uploads and the connection test (upload_endpoints.cc).
// A page upload's body as the server has it: in memory, or in a file that
// may still be receiving it.
struct PageBody {
  std::string_view bytes;      // when `file` is empty
  platform::path file = {};    // the file that holds it
  Arrival* arrival = nullptr;  // while `file` receives it: its `length` bytes
  uint64_t length = 0;
  // Why it could not be kept while it is sent, in words for people:
  // nothing is sent, and the record says so.
  std::string_view unkept = {};
};
// While the body arrives, it is sent on as it comes; its answer waits for
// the whole body. One that does not come whole gets no record, and an
// answer with no body (status 0) that the server never sends.
Response post_subir(AppState& state, std::string_view file_name_header, const PageBody& body);
// A refused file of the watched folder sent again (body {"fichero": its
// name, as its record names it}) and filed by the verdict, answered as
// post_subir answers; 400 for a body or name that names no file of
// "uploaded/rechazados", 404 when no such file is there, 409 while it is
// being sent already or another program writes it.
Response post_reenviar(AppState& state, std::string_view body);
Response post_probar(AppState& state);

// The page's percent-encoded file name (header X-Filename) as text. A "+"
// stays a plus, a "%" without two hex digits stays itself, and bytes that are
// not UTF-8 become U+FFFD.
std::string decode_file_name(std::string_view text);
