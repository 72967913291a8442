// The user's six settings: the record, its defaults, its JSON form and the
// file settings.json in the data directory.
//
// Thread-safety: every function may be called from any thread. save_settings
// serializes itself (see there); the others are pure or read only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

struct AppState;

struct Settings {
  std::string api_url;
  std::string api_key;
  std::string carpeta;
  uint64_t intervalo_seg = 30;
  std::string extensiones;
  bool vigilar_auto = true;

  bool operator==(const Settings&) const = default;
};

// MARBO_API_URL trimmed and without trailing slashes, else the built-in
// address of the service.
std::string default_api_url();
std::string default_extensions();
// The six defaults; evaluates default_api_url() each time.
Settings default_settings();

std::filesystem::path settings_path(const std::filesystem::path& dir_datos);

// A record from JSON text (an object of the six keys, each optional, or an
// array of at most six values in field order), or nothing when the text is
// not valid: no partial results.
std::optional<Settings> parse_settings(std::string_view text);

// The file's text: the six keys in field order, two-space indent, LF line
// ends, no line feed after the closing brace.
std::string settings_text(const Settings& s);

// The settings of settings.json, or the defaults when it is missing,
// unreadable or invalid. Never writes anything.
Settings load_settings(const std::filesystem::path& dir_datos);

// Puts `s` in effect (with api_url replaced by default_api_url()) and writes
// it to settings.json, replacing the file atomically and readable by its
// owner only. Concurrent saves run one after another, so the file always
// ends equal to the record in memory. A failed write keeps the record in
// effect and is written down in the failure log (note_failure).
void save_settings(AppState& state, Settings s);

// Puts the settings of settings.json in effect when the file is not the one
// this process last read (its size, modification time or identity differ):
// another copy of the program on the same data folder has saved it since.
// A missing or invalid file changes nothing. Costs one look at the file's
// attributes when nothing changed. Called before each scan and upload, so
// that every copy acts on the last saved settings.
void reload_settings_if_changed(AppState& state);

// reload_settings_if_changed, then a copy of the settings in effect: what
// every scan, upload and page request that shows or uses them starts from.
Settings current_settings(AppState& state);
