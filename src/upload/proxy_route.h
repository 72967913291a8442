// The way to the service for one request: straight, through the proxy the
// settings name, or through the one the system gives for that address
// (its fixed proxy and bypass list, or its PAC file or WPAD). The system's
// answers are kept a few minutes per scheme, host and port, so that a scan
// pays for one PAC run, not one per file.
//
// Thread-safety: every function may be called from any thread; a lookup of
// the system's proxy blocks the caller alone (seconds, for a PAC or WPAD
// that does not answer).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/network_settings.h"
#include "net/http_client.h"

// The way to the service for one request.
struct ProxyRoute {
  std::optional<net::HttpProxy> proxy;  // nothing: straight to the service
  // Not ok when no way could be found (the proxy's address is not valid,
  // the system's PAC file could not be fetched or run): then nothing may be
  // sent.
  Status failure;
};

// The way `red` gives to `url`.
ProxyRoute proxy_route(const NetworkSettings& red, const std::string& url);

// The proxy that a list of the system's proxies gives for a request of
// `scheme` ("http" or "https"): an address libcurl takes, or "" for a
// direct connection. The list is as Windows writes it ("host:port" for
// every scheme, or "http=host:port;https=host:port;socks=host:port") or as
// a PAC or the desktop gives it (entries "scheme://host:port", "DIRECT",
// "PROXY host:port", "SOCKS host:port" in order of preference, separated
// by ";" or spaces); the first entry that can carry the request wins.
std::string proxy_from_list(std::string_view list, std::string_view scheme);

// Whether `host` is on a bypass list as Windows writes it: entries
// separated by ";", "," or spaces, "*" matching any run of characters,
// case aside; "<local>" for names without a dot. The machine itself is
// always reached directly unless the list holds "<-loopback>".
bool proxy_bypassed(std::string_view bypass, std::string_view host);
