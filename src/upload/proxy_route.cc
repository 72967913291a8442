#include "upload/proxy_route.h"

#include <algorithm>
#include <vector>

#include "core/text.h"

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
    const bool keyword_with_address = i + 1 < words.size() && words[i + 1].find(':') != std::string_view::npos;
    if (ascii_iequals(word, "DIRECT") || ascii_iequals(word, "direct://")) return "";
    if ((ascii_iequals(word, "PROXY") || ascii_iequals(word, "HTTP")) && keyword_with_address) {
      return "http://" + std::string(words[++i]);
    }
    if (ascii_iequals(word, "HTTPS") && keyword_with_address) return "https://" + std::string(words[++i]);
    if ((ascii_iequals(word, "SOCKS") || ascii_iequals(word, "SOCKS5")) && keyword_with_address) {
      return "socks5h://" + std::string(words[++i]);
    }
    if (ascii_iequals(word, "SOCKS4") && keyword_with_address) return "socks4a://" + std::string(words[++i]);
    const size_t slashes = word.find("://");
    if (slashes == std::string_view::npos) {
      // A bare "host:port" serves every scheme.
      if (word.find(':') != std::string_view::npos) return "http://" + std::string(word);
      continue;
    }
    const std::string_view kind = word.substr(0, slashes), address = word.substr(slashes + 3);
    if (ascii_iequals(kind, "http") || ascii_iequals(kind, "https")) return std::string(word);
    if (ascii_iequals(kind, "socks") || ascii_iequals(kind, "socks5")) return "socks5h://" + std::string(address);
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
      if (host.find('.') == std::string_view::npos && host.find(':') == std::string_view::npos) return true;
      continue;
    }
    if (const size_t slashes = entry.find("://"); slashes != std::string_view::npos) {
      entry.remove_prefix(slashes + 3);
    }
    if (wildcard_match(entry, host)) return true;
  }
  return false;
}
