// Placeholder until the upload endpoints land.
#include "api/endpoints.h"
#include "core/app_state.h"

Response post_subir(AppState&, std::string_view, std::string_view) {
  return respond_text(404, "no encontrado");
}
Response post_probar(AppState&) { return respond_text(404, "no encontrado"); }
