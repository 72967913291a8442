#include "core/network_settings.h"

#include <mutex>
#include <utility>

#include "base/enum_text.h"
#include "core/saved_file.h"
#include "net/http_url.h"

namespace {

constexpr EnumTexts<ProxyMode> kModes[] = {
    {ProxyMode::none, "ninguno"},
    {ProxyMode::system, "sistema"},
    {ProxyMode::manual, "manual"},
};

constexpr char kProxy[] = "proxy";
constexpr char kProxyUrl[] = "proxy_url";
constexpr char kSystemRoots[] = "certificados_sistema";

}  // namespace

std::string_view proxy_mode_text(ProxyMode mode) { return enum_text(kModes, mode); }

std::optional<ProxyMode> proxy_mode_from_text(std::string_view text) {
  return enum_from_text(kModes, text);
}

std::filesystem::path network_settings_path(const std::filesystem::path& dir_datos) {
  return dir_datos / "red.json";
}

std::optional<NetworkSettings> parse_network_settings(std::string_view text) {
  std::optional<json> v = json_parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  NetworkSettings n;
  if (auto it = v->find(kProxy); it != v->end()) {
    if (!it->is_string()) return std::nullopt;
    std::optional<ProxyMode> mode = proxy_mode_from_text(it->get_ref<const std::string&>());
    if (!mode) return std::nullopt;
    n.proxy = *mode;
  }
  if (auto it = v->find(kProxyUrl); it != v->end()) {
    if (!it->is_string()) return std::nullopt;
    n.proxy_url = it->get<std::string>();
    if (!n.proxy_url.empty() && !net::http_proxy_address(n.proxy_url)) return std::nullopt;
  }
  if (auto it = v->find(kSystemRoots); it != v->end()) {
    if (!it->is_boolean()) return std::nullopt;
    n.system_roots = it->get<bool>();
  }
  if (n.proxy == ProxyMode::manual && n.proxy_url.empty()) return std::nullopt;
  return n;
}

json network_settings_json(const NetworkSettings& n) {
  return {
      {kSystemRoots, n.system_roots}, {kProxy, proxy_mode_text(n.proxy)}, {kProxyUrl, n.proxy_url}};
}

std::string network_settings_text(const NetworkSettings& n) {
  // The object's own order is the keys' ascending one.
  return json_dump_pretty(ordered_json(network_settings_json(n)));
}

NetworkSettings load_network_settings(const std::filesystem::path& dir_datos) {
  std::optional<std::string> text = read_saved_text(network_settings_path(dir_datos));
  std::optional<NetworkSettings> n = text ? parse_network_settings(*text) : std::nullopt;
  return n.value_or(NetworkSettings{});
}
