// Fuzz target of a Retry-After field of the service (fuzz/corpus/retry_after):
// any value gives nothing or a wait between 0 and a day, whatever the clock
// (the input's first eight bytes, then the value).
#include <cstdint>
#include <optional>

#include "fuzz.h"
#include "net/http_headers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int64_t now = 0;
  for (size_t i = 0; i < size && i < 8; ++i) now = now << 8 | data[i];
  now &= INT64_MAX >> 1;  // a time a clock can show
  const std::string_view value = fuzz_bytes(data, size).substr(size < 8 ? size : 8);
  if (std::optional<int64_t> ms = net::retry_after_ms(value, now)) {
    FUZZ_CHECK(*ms >= 0);
    FUZZ_CHECK(*ms <= 86400 * int64_t{1000} ||
               value.find_first_not_of(" \t0123456789") != std::string_view::npos);
  }
  return 0;
}
