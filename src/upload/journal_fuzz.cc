// Fuzz target of a line of the journal of deliveries (fuzz/corpus/journal).
// An entry read from a line is written as one line of valid UTF-8 that
// reads back as the same entry.
#include <optional>
#include <string>

#include "base/text.h"
#include "fuzz.h"
#include "upload/journal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::optional<JournalEntry> e = parse_journal_line(fuzz_bytes(data, size));
  if (!e) return 0;
  const std::string line = journal_line(*e);
  FUZZ_CHECK(is_valid_utf8(line));
  FUZZ_CHECK(line.find('\n') == line.size() - 1);
  FUZZ_CHECK(parse_journal_line(std::string_view(line).substr(0, line.size() - 1)) == e);
  return 0;
}
