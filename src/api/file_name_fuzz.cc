// Fuzz target of the decoding of the page's file-name header
// (fuzz/corpus/file_name). The name is valid UTF-8 whatever the header holds,
// and a name encoded as the page encodes it decodes to itself.
#include <string>

#include "api/endpoints.h"
#include "base/text.h"
#include "fuzz.h"

namespace {

// The page's encodeURIComponent: every byte but letters, digits and
// - _ . ! ~ * ' ( ) as "%" and two upper-case hex digits.
std::string page_encoded(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
        std::string_view("-_.!~*'()").find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view header = fuzz_bytes(data, size);
  FUZZ_CHECK(is_valid_utf8(decode_file_name(header)));
  const std::string name = to_valid_utf8(header);
  FUZZ_CHECK(decode_file_name(page_encoded(name)) == name);
  return 0;
}
