// The user's six settings: the record, its defaults, its JSON form and the
// file settings.json in the data directory.
//
// Thread-safety: every function may be called from any thread; they are
// pure or read only. Saving and picking up the file again belong to the
// shared state (core/app_state.h), beside the locks they take.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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
