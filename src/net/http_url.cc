// URL handling on libcurl's parser.
#include "net/http_url.h"

#include <algorithm>

#include "base/text.h"
#include "net/curl_handles.h"

namespace net {
namespace {

// `url` without what precedes the last "@" of its authority, found by text:
// an address the parser refuses still reaches messages and the history, and
// a password in it must not. The authority follows the scheme's ":" and its
// slashes (the parser takes one to three), or starts the text when there is
// no scheme and slash, as people type addresses; it ends at the first "/",
// "?" or "#".
std::string without_user_info(std::string_view url) {
  auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto in_scheme = [&](char c) {
    return is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  };
  size_t authority = 0;
  const size_t colon = url.find(':');
  const bool scheme =
      colon != std::string_view::npos && colon > 0 && is_alpha(url[0]) &&
      std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon), in_scheme);
  if (scheme && url.substr(colon + 1).starts_with('/')) {
    authority = url.find_first_not_of('/', colon + 1);
    if (authority == std::string_view::npos) return std::string(url);
  }
  const size_t end = std::min(url.find_first_of("/?#", authority), url.size());
  const size_t at = url.substr(0, end).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, authority)) + std::string(url.substr(at + 1));
}

}  // namespace

Url parse_url(std::string_view text, std::string* reason) {
  Url u(curl_url());
  if (!u) {
    *reason = "out of memory";
    return nullptr;
  }
  if (text.find('\0') != std::string_view::npos) {
    *reason = "the URL holds a NUL byte";
    return nullptr;
  }
  CURLUcode rc =
      curl_url_set(u.get(), CURLUPART_URL, std::string(text).c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    *reason = curl_url_strerror(rc);
    return nullptr;
  }
  return u;
}

std::string url_part(CURLU* u, CURLUPart part, unsigned flags) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK) return {};
  CurlText owned(out);
  return out ? std::string(out) : std::string();
}

std::optional<std::string> http_resolve(std::string_view base, std::string_view reference) {
  init_once();
  std::string reason;
  Url u = parse_url(base, &reason);
  if (!u || reference.find('\0') != std::string_view::npos) return std::nullopt;
  // Servers put spaces and raw non-ASCII bytes in Location; they are sent
  // percent-encoded, as browsers do.
  if (curl_url_set(u.get(), CURLUPART_URL, std::string(reference).c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return std::nullopt;
  }
  std::string out = url_part(u.get(), CURLUPART_URL);
  // A space in the user information stays raw, and the address is then no
  // URL that an exchange could use.
  if (out.empty() || !parse_url(out, &reason)) return std::nullopt;
  return out;
}

std::optional<std::string> http_origin(std::string_view url) {
  init_once();
  std::string reason;
  Url u = parse_url(url, &reason);
  if (!u) return std::nullopt;
  std::string scheme = ascii_lower(url_part(u.get(), CURLUPART_SCHEME));
  std::string host = ascii_lower(url_part(u.get(), CURLUPART_HOST));
  std::string port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  return scheme + "://" + host + ":" + port;
}

std::string http_without_credentials(std::string_view url) {
  init_once();
  std::string text(url);
  std::string reason;
  Url u = parse_url(text, &reason);
  // What is left once the text's user information goes may be an address
  // with user information of its own ("https:/x@/user:secret@host"): it goes
  // the same way. Each round removes an "@", so this ends.
  while (!u) {
    std::string rest = without_user_info(text);
    if (rest.size() == text.size()) return rest;
    text = std::move(rest);
    u = parse_url(text, &reason);
  }
  if (url_part(u.get(), CURLUPART_USER).empty() && url_part(u.get(), CURLUPART_PASSWORD).empty()) {
    return text;  // as written: no normalising of what needs none
  }
  curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_OPTIONS, nullptr, 0);
  std::string out = url_part(u.get(), CURLUPART_URL);
  // The parser writes an escaped host as the bytes it stands for, which need
  // not be text; then the address goes by text too.
  return out.empty() || !is_valid_utf8(out) ? without_user_info(text) : out;
}

std::optional<HttpProxy> http_proxy_address(std::string_view text) {
  init_once();
  std::string reason;
  Url u = parse_url(text, &reason);
  if (!u) return std::nullopt;
  const std::string scheme = ascii_lower(url_part(u.get(), CURLUPART_SCHEME));
  const std::string host = url_part(u.get(), CURLUPART_HOST);
  // Without CURLU_DEFAULT_PORT only a port that was written comes back: a
  // proxy has no port people can take for granted.
  const std::string port = url_part(u.get(), CURLUPART_PORT);
  const std::string path = url_part(u.get(), CURLUPART_PATH);
  // Port 0 names no port anyone can listen on (libcurl's parser takes it).
  if ((scheme != "http" && scheme != "https") || host.empty() || port.empty() ||
      port.find_first_not_of('0') == std::string::npos ||
      (path != "/" && !path.empty()) || !url_part(u.get(), CURLUPART_QUERY).empty() ||
      !url_part(u.get(), CURLUPART_FRAGMENT).empty() ||
      !url_part(u.get(), CURLUPART_OPTIONS).empty()) {
    return std::nullopt;
  }
  return HttpProxy{scheme + "://" + host + ":" + port,
                   url_part(u.get(), CURLUPART_USER, CURLU_URLDECODE),
                   url_part(u.get(), CURLUPART_PASSWORD, CURLU_URLDECODE)};
}

}  // namespace net
