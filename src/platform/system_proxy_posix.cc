// The system's proxy on Linux, through libproxy. Its factory keeps the
// plugins and their settings loaded, so one serves the whole process; libproxy
// 0.4 promises no safety across threads, so the calls take turns.
#include <proxy.h>

#include <mutex>
#include <string_view>
#include <utility>

#include "platform/system_proxy.h"

namespace platform {

namespace {

SystemProxy direct(std::string detail) {
  SystemProxy out;
  out.status.message = std::move(detail);
  return out;
}

}  // namespace

SystemProxy system_proxy_for(const std::string& url) {
  static std::mutex mu;
  // Never freed: plugins may keep threads of their own until exit.
  static pxProxyFactory* factory = nullptr;

  std::lock_guard lock(mu);
  if (!factory) factory = px_proxy_factory_new();
  if (!factory) return direct("libproxy no pudo iniciarse");
  char** list = px_proxy_factory_get_proxies(factory, url.c_str());
  if (!list) return direct("libproxy no dio respuesta");

  // libproxy lists what to try in order, "direct://" among it where going
  // direct is allowed. Windows' form has no word for direct, so the list
  // ends there: what follows would only be tried after a direct attempt.
  SystemProxy out;
  for (char** p = list; *p; ++p) {
    const std::string_view entry = *p;
    if (entry == "direct://") break;
    if (!out.proxies.empty()) out.proxies += ';';
    out.proxies += entry;
  }
  px_proxy_factory_free_proxies(list);
  return out;
}

}  // namespace platform
