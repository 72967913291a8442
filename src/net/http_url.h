// URL handling for the HTTP client: the arithmetic that following a
// redirect needs (resolving a Location, comparing origins), taking a user
// name and password out of an address before people see it, and reading a
// proxy's address as people write it. On libcurl's URL parser, as the
// exchanges themselves are, so that what passes here is what they send.
//
// Thread-safety: pure functions; any thread, many at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.h"

namespace net {

// The absolute URL that `reference` (a redirect's Location, absolute or
// relative) names from `base`; nothing when either cannot be parsed, or what
// they name cannot.
std::optional<std::string> http_resolve(std::string_view base, std::string_view reference);

// The scheme, host and port of an absolute URL as one comparable text
// (lower case, the scheme's default port filled in); nothing when it cannot
// be parsed.
std::optional<std::string> http_origin(std::string_view url);

// `url` without a user name or password written into it, for texts that
// people see and the history keeps; unchanged when it holds none. When it
// cannot be parsed, what precedes the last "@" of its authority goes by text,
// and what is left is taken the same way.
std::string http_without_credentials(std::string_view url);

// `text` as a proxy's address: "http://" or "https://", a host, an explicit
// port, optionally a user and password before "@" (decoded), and nothing
// after but "/". Nothing when it is not one.
std::optional<HttpProxy> http_proxy_address(std::string_view text);

}  // namespace net
