#include "core/app_state.h"

#include "platform/platform.h"

std::shared_ptr<AppState> make_app_state(std::filesystem::path dir_datos, Settings ajustes) {
  auto state = std::make_shared<AppState>();
  state->dir_datos = std::move(dir_datos);
  state->vigilando = ajustes.vigilar_auto;
  state->ajustes = std::move(ajustes);
  state->ultimo_latido = static_cast<int64_t>(now_secs());
  return state;
}

Settings copy_settings(AppState& state) {
  std::lock_guard<std::mutex> lock(state.mu);
  return state.ajustes;
}

uint64_t now_secs() { return platform::wall_clock_secs(); }
