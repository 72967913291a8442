// Fuzz target of the URL arithmetic of redirects (fuzz/corpus/http_url). The
// input is a base URL, a line feed and a redirect's Location. What
// http_resolve gives is a URL that parses again. The origin of a URL is lower
// case. A URL without its credentials has none left to take away, keeps its
// origin, and stays valid UTF-8 when it was.
#include <optional>
#include <string>

#include "base/text.h"
#include "fuzz.h"
#include "net/http_url.h"

namespace {

bool has_ascii_capital(std::string_view s) {
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

void check_url(std::string_view url) {
  const std::optional<std::string> origin = net::http_origin(url);
  // Not its own origin when the host holds escapes: the text is the host
  // unescaped, which is where an exchange with the URL would connect.
  if (origin) FUZZ_CHECK(!has_ascii_capital(*origin));
  const std::string shown = net::http_without_credentials(url);
  FUZZ_CHECK(net::http_without_credentials(shown) == shown);
  if (is_valid_utf8(url)) FUZZ_CHECK(is_valid_utf8(shown));
  if (origin) FUZZ_CHECK(net::http_origin(shown) == origin);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz_bytes(data, size);
  const size_t lf = input.find('\n');
  const std::string_view base = input.substr(0, lf);
  const std::string_view location =
      lf == std::string_view::npos ? std::string_view() : input.substr(lf + 1);
  check_url(base);
  check_url(location);
  if (std::optional<std::string> resolved = net::http_resolve(base, location)) {
    FUZZ_CHECK(net::http_origin(*resolved).has_value());
    check_url(*resolved);
  }
  return 0;
}
