// Placeholder until the status and control endpoints land.
#include "api/endpoints.h"
#include "core/app_state.h"

Response get_estado(AppState&) { return respond_text(404, "no encontrado"); }
Response get_ajustes(AppState&) { return respond_text(404, "no encontrado"); }
Response post_ajustes(AppState&, std::string_view) { return respond_text(404, "no encontrado"); }
Response get_registro(AppState&, std::string_view) { return respond_text(404, "no encontrado"); }
Response post_vigilar(AppState&, std::string_view) { return respond_text(404, "no encontrado"); }
Response post_escanear(AppState&) { return respond_text(404, "no encontrado"); }
Response post_salir(AppState&) { return respond_text(404, "no encontrado"); }
