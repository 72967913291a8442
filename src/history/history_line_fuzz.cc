// Fuzz target of a history line (fuzz/corpus/history_line). The fast reader
// never accepts a line that the general reader refuses, nor reads another
// record from it. A record read from a line is written as one line of valid
// UTF-8 that both readers read back equal. Every record whose texts are valid
// UTF-8 survives its line the same way: the input's pieces between NUL bytes,
// as the four texts, and its first bytes as the numbers, test the writer with
// records no reader would hand it.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "fuzz.h"
#include "history/history.h"
#include "history/history_line.h"

namespace {

void check_line(const UploadRecord& r) {
  const std::string line = history_line(r);
  FUZZ_CHECK(is_valid_utf8(line));
  FUZZ_CHECK(line.find('\n') == line.size() - 1);
  const std::string_view without_lf(line.data(), line.size() - 1);
  std::optional<UploadRecord> back = parse_history_line(without_lf);
  FUZZ_CHECK(back && *back == r);
  UploadRecord fast;
  FUZZ_CHECK(parse_history_line_canonical(without_lf, &fast) && fast == r);
  std::optional<UploadRecord> general = parse_history_line_json(without_lf);
  FUZZ_CHECK(general && *general == r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz_bytes(data, size);
  UploadRecord fast;
  if (parse_history_line_canonical(input, &fast)) {
    std::optional<UploadRecord> general = parse_history_line_json(input);
    FUZZ_CHECK(general && *general == fast);
  }
  if (std::optional<UploadRecord> r = parse_history_line(input)) check_line(*r);

  std::vector<std::string_view> texts = fuzz_split(input, '\0');
  texts.resize(4);
  UploadRecord w;
  uint64_t ts = 0;
  for (size_t i = 0; i < std::min<size_t>(size, 8); ++i) ts = ts << 8 | data[i];
  w.ts = static_cast<int64_t>(ts);
  w.http = size >= 10 ? static_cast<uint16_t>(data[8] << 8 | data[9]) : 0;
  w.fichero = to_valid_utf8(texts[0]);
  set_origen_text(to_valid_utf8(texts[1]), &w);
  set_estado_text(to_valid_utf8(texts[2]), &w);
  w.mensaje = to_valid_utf8(texts[3]);
  check_line(w);
  return 0;
}
