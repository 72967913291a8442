// Fuzz target of the settings file's reader and writer (fuzz/corpus/settings).
// A record that parse_settings accepts is written as eight lines of valid
// UTF-8 that parse back to the same record. Every record whose texts are
// valid UTF-8 survives its file the same way: the input's pieces between NUL
// bytes, as the four texts of a record, test the writer with texts no JSON
// reader would hand it.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "core/settings.h"
#include "fuzz.h"

namespace {

void check_file_text(const Settings& s) {
  const std::string text = settings_text(s);
  FUZZ_CHECK(is_valid_utf8(text));
  FUZZ_CHECK(std::count(text.begin(), text.end(), '\n') == 7 && text.back() == '}');
  std::optional<Settings> back = parse_settings(text);
  FUZZ_CHECK(back && *back == s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz_bytes(data, size);
  if (std::optional<Settings> s = parse_settings(input)) check_file_text(*s);

  std::vector<std::string_view> texts = fuzz_split(input, '\0');
  texts.resize(4);
  Settings s;
  s.api_url = to_valid_utf8(texts[0]);
  s.api_key = to_valid_utf8(texts[1]);
  s.carpeta = to_valid_utf8(texts[2]);
  s.extensiones = to_valid_utf8(texts[3]);
  s.intervalo_seg = 0;
  for (size_t i = 0; i < std::min<size_t>(size, 8); ++i) {
    s.intervalo_seg = s.intervalo_seg << 8 | data[i];
  }
  s.vigilar_auto = size % 2 == 0;
  check_file_text(s);
  return 0;
}
