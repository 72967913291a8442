// Fuzz target of red.json's reader and writer (fuzz/corpus/network_settings).
// A record that parse_network_settings accepts names a proxy only by an
// address the client can take apart, never "manual" without one, and is
// written as five lines of valid UTF-8 that parse back to the same record.
#include <algorithm>
#include <optional>
#include <string>

#include "base/text.h"
#include "core/network_settings.h"
#include "fuzz.h"
#include "net/http_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<NetworkSettings> n = parse_network_settings(fuzz_bytes(data, size));
  if (!n) return 0;
  FUZZ_CHECK(n->proxy_url.empty() || net::http_proxy_address(n->proxy_url));
  FUZZ_CHECK(n->proxy != ProxyMode::manual || !n->proxy_url.empty());
  const std::string text = network_settings_text(*n);
  FUZZ_CHECK(is_valid_utf8(text));
  FUZZ_CHECK(std::count(text.begin(), text.end(), '\n') == 4 && text.back() == '}');
  FUZZ_CHECK(parse_network_settings(text) == n);
  return 0;
}
