#include "core/app_state.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/saved_file.h"
#include "history/failure_log.h"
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

int64_t now_ms() {
  using namespace std::chrono;
  return std::max<int64_t>(
      0, duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

namespace {

// Where a record lives in AppState: the record in effect (under `mu`) and
// what was seen of its file (under `save_mu`).
template <typename Record>
struct RecordInState {
  Record AppState::*in_effect;
  std::optional<platform::FileInfo> AppState::*seen;
};

// save_record_file for a record of AppState.
template <typename Record>
platform::Status save_record(AppState& state, RecordInState<Record> where,
                             const std::filesystem::path& file, Record record,
                             std::string_view text) {
  return save_record_file(state, state.*where.seen, file, text, [&] {
    std::lock_guard<std::mutex> lock(state.mu);
    state.*where.in_effect = std::move(record);
  });
}

// reload_record_file for a record of AppState: a text that `parse` refuses
// (a hand edit gone wrong) leaves the record in effect.
template <typename Record>
void reload_record(AppState& state, RecordInState<Record> where, const std::filesystem::path& file,
                   std::optional<Record> (*parse)(std::string_view)) {
  reload_record_file(state, state.*where.seen, file, [&](std::string_view text) {
    std::optional<Record> record = parse(text);
    if (!record) return;
    std::lock_guard<std::mutex> lock(state.mu);
    state.*where.in_effect = std::move(*record);
  });
}

// reload_record, then a copy of the record in effect.
template <typename Record>
Record current_record(AppState& state, RecordInState<Record> where,
                      const std::filesystem::path& file,
                      std::optional<Record> (*parse)(std::string_view)) {
  reload_record(state, where, file, parse);
  std::lock_guard<std::mutex> lock(state.mu);
  return state.*where.in_effect;
}

// save_record of a record that the program keeps in effect when its file
// cannot be written: that is written down, as the next start will not have
// it, and returned for the page to report.
template <typename Record>
platform::Status save_record_noted(AppState& state, RecordInState<Record> where,
                                   const std::filesystem::path& file, Record record,
                                   std::string_view text) {
  platform::Status saved = save_record(state, where, file, std::move(record), text);
  if (!saved.ok) {
    note_failure(state.dir_datos, "no se pudo guardar " + platform::path_text(file.filename()),
                 saved);
  }
  return saved;
}

constexpr RecordInState<Settings> kSettingsInState{&AppState::ajustes, &AppState::settings_seen};
constexpr RecordInState<NetworkSettings> kNetworkInState{&AppState::network,
                                                         &AppState::network_seen};
constexpr RecordInState<NoticeSettings> kNoticesInState{&AppState::avisos, &AppState::avisos_seen};

}  // namespace

platform::Status save_settings(AppState& state, Settings s) {
  s.api_url = default_api_url();
  const std::string text = settings_text(s);
  return save_record_noted(state, kSettingsInState, settings_path(state.dir_datos), std::move(s),
                           text);
}

void reload_settings_if_changed(AppState& state) {
  reload_record(state, kSettingsInState, settings_path(state.dir_datos), parse_settings);
}

Settings current_settings(AppState& state) {
  reload_settings_if_changed(state);
  return copy_settings(state);
}

platform::Status save_network_settings(AppState& state, NetworkSettings n) {
  const std::string text = network_settings_text(n);
  return save_record_noted(state, kNetworkInState, network_settings_path(state.dir_datos),
                           std::move(n), text);
}

void reload_network_if_changed(AppState& state) {
  reload_record(state, kNetworkInState, network_settings_path(state.dir_datos),
                parse_network_settings);
}

NetworkSettings current_network(AppState& state) {
  return current_record(state, kNetworkInState, network_settings_path(state.dir_datos),
                        parse_network_settings);
}

platform::Status save_notice_settings(AppState& state, NoticeSettings n) {
  const std::string text = notice_settings_text(n);
  return save_record_noted(state, kNoticesInState, notice_settings_path(state.dir_datos),
                           std::move(n), text);
}

NoticeSettings current_notice_settings(AppState& state) {
  return current_record(state, kNoticesInState, notice_settings_path(state.dir_datos),
                        parse_notice_settings);
}
