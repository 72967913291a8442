// Lower-casing of Unicode text with the full default mapping, for comparing
// names without regard to case (the scanner's extension filter). The tables
// are generated at build time from the Unicode character database, so the
// result is the same on every OS and needs no library or locale.
//
// Thread-safety: pure functions over constant tables; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// `utf8` (valid UTF-8) lowered with the full lower-case mapping of Unicode:
// the simple mappings, the unconditional multi-character ones (U+0130 İ
// becomes "i̇") and the Final_Sigma rule (Σ ends a word as ς), with no
// language-specific rule. Text may change length. Bytes that are not valid
// UTF-8 are copied as they are.
std::string unicode_lower(std::string_view utf8);

// The tables behind unicode_lower(), written by cmake/unicode_lower.awk.
namespace unicode_lower_tables {

// Code points `first`, `first + step`, ... (`count` of them) whose lower case
// is the code point plus `delta`: one entry covers a whole alphabet, or the
// alternating capitals and small letters of a Latin or Cyrillic block.
struct LowerRun {
  uint32_t key;  // pack_run()
  int32_t delta;
};
// Evaluated by the compiler only, which rejects a run the key cannot hold.
consteval uint32_t pack_run(char32_t first, uint32_t step, uint32_t count) {
  if (first > 0x10FFFF || step < 1 || step > 2 || count < 1 || count > 1024) throw "bad run";
  return first << 11 | (step - 1) << 10 | (count - 1);
}

// A code point whose lower case is two or three code points.
struct Expansion {
  char32_t from;
  char32_t to[3];  // unused places are 0
};

// A range of code points with a property, ordered by its first code point.
consteval uint32_t pack_range(char32_t first, uint32_t count) {
  if (first > 0x10FFFF || count < 1 || count > 2048) throw "bad range";
  return first << 11 | (count - 1);
}

extern const std::span<const LowerRun> kLowerRuns;      // ordered by key
extern const std::span<const Expansion> kExpansions;    // ordered by `from`
extern const std::span<const uint32_t> kCased;          // pack_range()
extern const std::span<const uint32_t> kCaseIgnorable;  // pack_range()

}  // namespace unicode_lower_tables
