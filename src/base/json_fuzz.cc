// Fuzz target of the strict JSON reader and the writer (fuzz/corpus/json).
// What the reader accepts is written, compact and pretty, as valid UTF-8 that
// reads back as the same value with the same number kinds; the compact text
// has no control byte (a history line stays one line) and writing it again
// gives the same text. Any bytes put in a string are written as valid UTF-8
// that reads back as those bytes repaired.
#include <cmath>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/text.h"
#include "fuzz.h"

namespace {

// Equal values of equal kinds. The library's own == holds 1 and 1.0, or a
// signed and an unsigned 0, for equal; a writer that turned one kind into
// another would pass it.
bool same(const json& a, const json& b) {
  if (a.type() != b.type() || a.size() != b.size()) return false;
  switch (a.type()) {
    case json::value_t::object:
      for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        if (i.key() != j.key() || !same(*i, *j)) return false;
      }
      return true;
    case json::value_t::array:
      for (size_t k = 0; k < a.size(); ++k) {
        if (!same(a[k], b[k])) return false;
      }
      return true;
    case json::value_t::number_float: {
      const double x = a.get<double>(), y = b.get<double>();
      return x == y && std::signbit(x) == std::signbit(y);
    }
    default:
      return a == b;
  }
}

bool has_control_byte(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz_bytes(data, size);

  if (std::optional<json> value = json_parse(input)) {
    const std::string text = json_dump(*value);
    FUZZ_CHECK(is_valid_utf8(text));
    FUZZ_CHECK(!has_control_byte(text));
    std::optional<json> again = json_parse(text);
    FUZZ_CHECK(again && same(*again, *value));
    FUZZ_CHECK(json_dump(*again) == text);

    const std::string pretty = json_dump_pretty(ordered_json(*value));
    FUZZ_CHECK(is_valid_utf8(pretty));
    std::optional<json> from_pretty = json_parse(pretty);
    FUZZ_CHECK(from_pretty && same(*from_pretty, *value));
  }

  const std::string quoted = json_dump(json(std::string(input)));
  FUZZ_CHECK(is_valid_utf8(quoted));
  FUZZ_CHECK(!has_control_byte(quoted));
  std::optional<json> read = json_parse(quoted);
  FUZZ_CHECK(read && read->is_string() && read->get<std::string>() == to_valid_utf8(input));
  return 0;
}
