// How the program reaches the service from the user's network: the proxy and
// whether the system's trusted roots count. The record, its JSON form and
// the file red.json in the data folder, kept apart from settings.json so
// that the settings' file and answers stay as they are for everyone who
// never changes the network. The defaults are a direct connection with the
// built-in roots alone.
//
// proxy_url may hold the proxy's password: like the API key it is kept in
// the owner-only file, in AppState and in the owner's own GET "/api/red",
// and shown nowhere else.
//
// Thread-safety: every function may be called from any thread. Saves and
// reloads take turns with those of settings.json (core/saved_file.h).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "platform/platform.h"

enum class ProxyMode {
  none,    // "ninguno": direct, whatever the environment says
  system,  // "sistema": the proxy the system gives for each address
  manual,  // "manual": the proxy of proxy_url
};

// The texts of red.json and "/api/red".
std::string_view proxy_mode_text(ProxyMode mode);
std::optional<ProxyMode> proxy_mode_from_text(std::string_view text);

struct NetworkSettings {
  ProxyMode proxy = ProxyMode::none;
  // "" or http[s]://[user[:password]@]host:port (net::http_proxy_address).
  std::string proxy_url;
  bool system_roots = false;  // "certificados_sistema"

  bool operator==(const NetworkSettings&) const = default;
};

std::filesystem::path network_settings_path(const std::filesystem::path& dir_datos);

// A record from JSON text: an object whose keys "proxy", "proxy_url" and
// "certificados_sistema" are each optional (absent ones take the defaults)
// and whose other keys are skipped. Nothing when the text is not valid, a
// value has the wrong type, the mode is not one of the three, proxy_url is
// neither empty nor a proxy's address, or "manual" comes without one: no
// partial results.
std::optional<NetworkSettings> parse_network_settings(std::string_view text);

// The record as a JSON object, keys in ascending order.
json network_settings_json(const NetworkSettings& n);

// The file's text: the three keys in ascending order, two-space indent, LF
// line ends, no line feed after the closing brace.
std::string network_settings_text(const NetworkSettings& n);

// The record of red.json, or the defaults when it is missing, unreadable or
// invalid. Never writes anything.
NetworkSettings load_network_settings(const std::filesystem::path& dir_datos);
