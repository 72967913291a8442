#include "base/unicode_lower.h"

#include <algorithm>

#include "base/text.h"

namespace {

using unicode_lower_tables::Expansion;
using unicode_lower_tables::LowerRun;

constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kFinalSigma = 0x03C2;

// The code point of bytes that are not valid UTF-8.
constexpr char32_t kInvalid = 0xFFFFFFFF;

struct Char {
  char32_t cp;
  size_t len;  // in bytes; 1 for an invalid byte
};

// The character at the start of non-empty `s`.
Char decode(std::string_view s) {
  size_t bad;
  const size_t len = utf8_sequence(s, &bad);
  if (len == 0) return {kInvalid, 1};
  return {utf8_decode(s, len), len};
}

// The character that ends at byte `end` (> 0) of `s`.
Char decode_before(std::string_view s, size_t end) {
  size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
    --start;
  }
  const Char c = decode(s.substr(start, end - start));
  // A stray continuation byte, or a sequence cut short by `end`.
  if (c.len != end - start) return {kInvalid, 1};
  return c;
}

// Whether `c` lies in one of `ranges` (see pack_range()).
bool in_ranges(std::span<const uint32_t> ranges, char32_t c) {
  // The last range that starts at or before `c`.
  auto it = std::upper_bound(ranges.begin(), ranges.end(), c << 11 | 0x7FF);
  if (it == ranges.begin()) return false;
  --it;
  return c - (*it >> 11) <= (*it & 0x7FF);
}

// Whether a simple lower-case mapping of `c` exists, and then sets `*lower`.
bool simple_lower(char32_t c, char32_t* lower) {
  const std::span<const LowerRun> runs = unicode_lower_tables::kLowerRuns;
  auto it = std::upper_bound(runs.begin(), runs.end(), c << 11 | 0x7FF,
                             [](uint32_t key, const LowerRun& r) { return key < r.key; });
  if (it == runs.begin()) return false;
  --it;
  const char32_t offset = c - (it->key >> 11);
  const char32_t step = (it->key >> 10 & 1) + 1;
  const char32_t count = (it->key & 0x3FF) + 1;
  if (offset % step != 0 || offset / step >= count) return false;
  *lower = static_cast<char32_t>(static_cast<int32_t>(c) + it->delta);
  return true;
}

const Expansion* find_expansion(char32_t c) {
  const std::span<const Expansion> all = unicode_lower_tables::kExpansions;
  auto it = std::lower_bound(all.begin(), all.end(), c,
                             [](const Expansion& e, char32_t x) { return e.from < x; });
  return it != all.end() && it->from == c ? &*it : nullptr;
}

enum class Casing { kIgnorable, kCased, kOther };

// A character both Cased and Case_Ignorable (modifier letters such as ʰ) is
// skipped like the other ignorable ones rather than taken as the cased
// letter: so did ICU, which this module replaces, and names must keep
// lowering as they did.
Casing casing(char32_t c) {
  if (c == kInvalid) return Casing::kOther;
  if (in_ranges(unicode_lower_tables::kCaseIgnorable, c)) return Casing::kIgnorable;
  if (in_ranges(unicode_lower_tables::kCased, c)) return Casing::kCased;
  return Casing::kOther;
}

// Whether the sigma at bytes [at, end) of `s` ends a word: a cased letter
// comes before it and none after, case-ignorable characters between not
// counting.
bool is_final_sigma(std::string_view s, size_t at, size_t end) {
  bool cased_before = false;
  for (size_t i = at; i > 0;) {
    const Char c = decode_before(s, i);
    const Casing k = casing(c.cp);
    if (k != Casing::kIgnorable) {
      cased_before = k == Casing::kCased;
      break;
    }
    i -= c.len;
  }
  if (!cased_before) return false;
  for (size_t i = end; i < s.size();) {
    const Char c = decode(s.substr(i));
    const Casing k = casing(c.cp);
    if (k != Casing::kIgnorable) return k != Casing::kCased;
    i += c.len;
  }
  return true;
}

}  // namespace

std::string unicode_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // ASCII, most of any file name, needs no table.
    const char b = s[i];
    if (b >= 'A' && b <= 'Z') {
      out += static_cast<char>(b - 'A' + 'a');
      ++i;
      continue;
    }
    if (static_cast<unsigned char>(b) < 0x80) {
      out += b;
      ++i;
      continue;
    }
    const Char c = decode(s.substr(i));
    char32_t lower;
    if (c.cp == kCapitalSigma && is_final_sigma(s, i, i + c.len)) {
      utf8_append(out, kFinalSigma);
    } else if (c.cp != kInvalid && simple_lower(c.cp, &lower)) {
      utf8_append(out, lower);
    } else if (const Expansion* e = c.cp != kInvalid ? find_expansion(c.cp) : nullptr) {
      for (char32_t x : e->to) {
        if (x != 0) utf8_append(out, x);
      }
    } else {
      out.append(s, i, c.len);
    }
    i += c.len;
  }
  return out;
}
