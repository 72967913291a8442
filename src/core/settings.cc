/*
 * Turns the settings record into JSON text and back, and reads it from its file. parse_settings
 * fills a new record, one value at a time through set_field, and gives up at the first wrong type,
 * so its caller gets a whole record or nothing. load_settings turns that nothing into the
 * defaults. The environment is read again each time default_api_url runs, so the default address
 * can change between calls.
 */
#include "core/settings.h"

#include "base/json.h"
#include "base/text.h"
#include "core/saved_file.h"
#include "platform/platform.h"

namespace {

// A key's index here is also its case in set_field and its place in the array form, so the orders
// must change together: "carpeta" is 2 in all three.
constexpr const char* kKeys[] = {"api_url",       "api_key",     "carpeta",
                                 "intervalo_seg", "extensiones", "vigilar_auto"};

// Sets field `index` of `s` from `v`; false when `v` has the wrong type.
bool set_field(Settings& s, size_t index, const json& v) {
  auto text = [&](std::string& field) {
    if (!v.is_string()) return false;
    field = v.get<std::string>();
    return true;
  };
  switch (index) {
    case 0: return text(s.api_url);
    case 1: return text(s.api_key);
    case 2: return text(s.carpeta);
    case 3:
      // Only a plain non-negative integer: no sign, fraction or exponent.
      if (!v.is_number_unsigned()) return false;
      s.intervalo_seg = v.get<uint64_t>();
      return true;
    case 4: return text(s.extensiones);
    case 5:
      if (!v.is_boolean()) return false;
      s.vigilar_auto = v.get<bool>();
      return true;
  }
  return false;
}

}  // namespace

std::string default_api_url() {
  if (std::optional<std::string> env = platform::get_env("MARBO_API_URL");
      env && is_valid_utf8(*env)) {
    std::string_view v = trim_unicode(*env);
    // Tested before the slashes are cut: blanks alone fall through to the built-in address, while
    // "///" gives an empty one.
    if (!v.empty()) {
      while (!v.empty() && v.back() == '/') v.remove_suffix(1);
      // Copied out because `v` only views the text of `env`, which ends with this block.
      return std::string(v);
    }
  }
  return BRIVOLA_SERVICE_URL;
}

std::string default_extensions() { return "edi,edifact,ediact,trad,csv,txt,xml"; }

Settings default_settings() {
  Settings s;
  s.api_url = default_api_url();
  s.extensiones = default_extensions();
  return s;
}

std::filesystem::path settings_path(const std::filesystem::path& dir_datos) {
  return dir_datos / "settings.json";
}

std::optional<Settings> parse_settings(std::string_view text) {
  std::optional<json> v = json_parse(text);
  if (!v) return std::nullopt;
  // Fields not given take their defaults; api_url's is evaluated only then.
  Settings s;
  s.extensiones = default_extensions();
  bool have_url = false;
  if (v->is_object()) {
    for (size_t i = 0; i < std::size(kKeys); ++i) {
      auto it = v->find(kKeys[i]);
      // Only known keys are looked up, so an unknown one is ignored and a missing one keeps its
      // default.
      if (it == v->end()) continue;
      if (!set_field(s, i, *it)) return std::nullopt;
      if (i == 0) have_url = true;
    }
  } else if (v->is_array()) {
    if (v->size() > std::size(kKeys)) return std::nullopt;
    for (size_t i = 0; i < v->size(); ++i) {
      if (!set_field(s, i, (*v)[i])) return std::nullopt;
    }
    // The address is item 0, so one item is enough: ["u"] keeps "u", while [] takes the default
    // address.
    have_url = !v->empty();
  } else {
    return std::nullopt;
  }
  if (!have_url) s.api_url = default_api_url();
  return s;
}

std::string settings_text(const Settings& s) {
  ordered_json o;
  o["api_url"] = s.api_url;
  o["api_key"] = s.api_key;
  o["carpeta"] = s.carpeta;
  o["intervalo_seg"] = s.intervalo_seg;
  o["extensiones"] = s.extensiones;
  o["vigilar_auto"] = s.vigilar_auto;
  return json_dump_pretty(o);
}

namespace {

// The record of the file, or nothing when it is missing, unreadable or not
// valid settings.
std::optional<Settings> read_settings_file(const std::filesystem::path& file) {
  std::optional<std::string> text = read_saved_text(file);
  return text ? parse_settings(*text) : std::nullopt;
}

}  // namespace

Settings load_settings(const std::filesystem::path& dir_datos) {
  std::optional<Settings> s = read_settings_file(settings_path(dir_datos));
  return s ? std::move(*s) : default_settings();
}
