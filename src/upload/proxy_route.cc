#include "upload/proxy_route.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include "base/text.h"
#include "net/http_url.h"
#include "platform/system_proxy.h"

namespace {

std::vector<std::string_view> split_any(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> parts;
  while (!text.empty()) {
    const size_t end = std::min(text.find_first_of(separators), text.size());
    if (end > 0) parts.push_back(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return parts;
}

// Whether `text` matches `pattern`, where "*" stands for any run of
// characters, ASCII case aside.
bool wildcard_match(std::string_view pattern, std::string_view text) {
  // The classic walk that goes back to the last "*" on a mismatch: linear in
  // practice, and never exponential.
  size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  auto same = [&](size_t pi, size_t ti) {
    return ascii_iequals(pattern.substr(pi, 1), text.substr(ti, 1));
  };
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && same(p, t)) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// The host of an origin "scheme://host:port".
std::string_view origin_host(std::string_view origin) {
  origin.remove_prefix(std::min(origin.find("://") + 3, origin.size()));
  return origin.substr(0, origin.rfind(':'));
}

// The way the system gives to `url`, asked now.
ProxyRoute system_route(const std::string& url, const std::string& origin) {
  const platform::SystemProxy found = platform::system_proxy_for(url);
  if (!found.status.ok) return {std::nullopt, found.status};
  if (proxy_bypassed(found.bypass, origin_host(origin))) return {};
  const std::string address = proxy_from_list(found.proxies, origin.substr(0, origin.find("://")));
  if (address.empty()) return {};
  // A SOCKS proxy takes no sign-in from us: its address as it is.
  return {net::http_proxy_address(address).value_or(net::HttpProxy{address, "", ""}), {}};
}

// The system's answers, per origin, for a while: a PAC run or WPAD can take
// seconds, and a scan asks once per file. A failure is asked again sooner,
// for the network may have been mended.
ProxyRoute cached_system_route(const std::string& url) {
  using Clock = std::chrono::steady_clock;
  struct Kept {
    ProxyRoute route;
    Clock::time_point until;
  };
  static std::mutex mu;
  static auto* kept = new std::map<std::string, Kept>;
  const std::string origin = net::http_origin(url).value_or("");
  if (origin.empty()) return {};  // the exchange refuses the address itself
  {
    std::lock_guard lock(mu);
    auto it = kept->find(origin);
    if (it != kept->end() && Clock::now() < it->second.until) return it->second.route;
  }
  // Not under the lock: one slow lookup must not hold up the others.
  ProxyRoute route = system_route(url, origin);
  const Clock::duration keep_for = route.failure.ok ? Clock::duration(std::chrono::minutes(5))
                                                    : Clock::duration(std::chrono::seconds(30));
  std::lock_guard lock(mu);
  (*kept)[origin] = Kept{route, Clock::now() + keep_for};
  return route;
}

bool is_loopback(std::string_view host) {
  return ascii_iequals(host, "localhost") || host.starts_with("127.") || host == "::1" ||
         host == "[::1]";
}

}  // namespace

std::string proxy_from_list(std::string_view list, std::string_view scheme) {
  // Windows' per-scheme form: "http=h:p;https=h:p;socks=h:p".
  if (list.find('=') != std::string_view::npos) {
    std::string socks;
    for (std::string_view entry : split_any(list, "; ")) {
      const size_t eq = entry.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view name = entry.substr(0, eq), address = entry.substr(eq + 1);
      if (address.empty()) continue;
      if (ascii_iequals(name, scheme)) return "http://" + std::string(address);
      if (ascii_iequals(name, "socks")) socks = "socks4a://" + std::string(address);
    }
    return socks;
  }
  // The PAC form ("PROXY h:p; DIRECT") and the desktop's ("http://h:p").
  const std::vector<std::string_view> words = split_any(list, "; ");
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string_view word = words[i];
    const bool keyword_with_address =
        i + 1 < words.size() && words[i + 1].find(':') != std::string_view::npos;
    if (ascii_iequals(word, "DIRECT") || ascii_iequals(word, "direct://")) return "";
    if ((ascii_iequals(word, "PROXY") || ascii_iequals(word, "HTTP")) && keyword_with_address) {
      return "http://" + std::string(words[++i]);
    }
    if (ascii_iequals(word, "HTTPS") && keyword_with_address)
      return "https://" + std::string(words[++i]);
    if ((ascii_iequals(word, "SOCKS") || ascii_iequals(word, "SOCKS5")) && keyword_with_address) {
      return "socks5h://" + std::string(words[++i]);
    }
    if (ascii_iequals(word, "SOCKS4") && keyword_with_address)
      return "socks4a://" + std::string(words[++i]);
    const size_t slashes = word.find("://");
    if (slashes == std::string_view::npos) {
      // A bare "host:port" serves every scheme.
      if (word.find(':') != std::string_view::npos) return "http://" + std::string(word);
      continue;
    }
    const std::string_view kind = word.substr(0, slashes), address = word.substr(slashes + 3);
    if (ascii_iequals(kind, "http") || ascii_iequals(kind, "https")) return std::string(word);
    if (ascii_iequals(kind, "socks") || ascii_iequals(kind, "socks5"))
      return "socks5h://" + std::string(address);
    if (ascii_iequals(kind, "socks4")) return "socks4a://" + std::string(address);
  }
  return "";
}

bool proxy_bypassed(std::string_view bypass, std::string_view host) {
  bool loopback_direct = true;
  for (std::string_view entry : split_any(bypass, ";, \t")) {
    if (entry == "<-loopback>") loopback_direct = false;
  }
  if (loopback_direct && is_loopback(host)) return true;
  for (std::string_view entry : split_any(bypass, ";, \t")) {
    if (entry == "<local>") {
      if (host.find('.') == std::string_view::npos && host.find(':') == std::string_view::npos)
        return true;
      continue;
    }
    if (const size_t slashes = entry.find("://"); slashes != std::string_view::npos) {
      entry.remove_prefix(slashes + 3);
    }
    if (wildcard_match(entry, host)) return true;
  }
  return false;
}

ProxyRoute proxy_route(const NetworkSettings& red, const std::string& url) {
  switch (red.proxy) {
    case ProxyMode::none:
      return {};
    case ProxyMode::manual:
      if (std::optional<net::HttpProxy> proxy = net::http_proxy_address(red.proxy_url)) {
        return {std::move(proxy), {}};
      }
      return {std::nullopt,
              Status::Failed(FailureKind::proxy_address,
                             red.proxy_url.empty() ? "no proxy address" : "not a proxy address")};
    case ProxyMode::system:
      return cached_system_route(url);
  }
  return {};
}
