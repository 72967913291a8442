/*
 * Checks, repairs, decodes and encodes UTF-8, and builds trimming and cutting on top of that.
 * utf8_sequence is the one judge of validity: the checker, the repairer and the trimmer advance by
 * the lengths it reports, and utf8_decode relies on a length it has accepted. trim_unicode and
 * utf8_prefix return views into the caller's bytes, so those bytes must outlive the result.
 */
#include "base/text.h"

#include <cstdint>

// Reads the first byte unchecked, hence the non-empty rule. *bad_len grows with each accepted
// continuation byte: for E2 82 5F, 82 raises it to 2, then 5F fails and 0 is returned with 2 left
// in place.
size_t utf8_sequence(std::string_view s, size_t* bad_len) {
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t c = b(0);
  *bad_len = 1;
  if (c < 0x80) return 1;
  size_t need;
  // Bounds for the second byte, narrowed for four lead bytes: E0 and F0 raise the lower one to
  // shut out overlong forms, ED lowers the upper one to shut out surrogates, and F4 lowers it to
  // stop at U+10FFFF.
  uint8_t lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only encode values below 0x80, which take one byte.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t i = 1; i <= need; ++i) {
    if (i >= s.size()) return 0;
    uint8_t lo_i = i == 1 ? lo : 0x80, hi_i = i == 1 ? hi : 0xBF;
    if (b(i) < lo_i || b(i) > hi_i) return 0;
    *bad_len = i + 1;
  }
  return need + 1;
}

char32_t utf8_decode(std::string_view s, size_t len) {
  auto b = [&](size_t i) { return static_cast<char32_t>(static_cast<uint8_t>(s[i])); };
  switch (len) {
    case 1:
      return b(0);
    case 2:
      // For C3 A9: 0x03 << 6 is 0xC0, and with 0x29 that gives U+00E9.
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

void utf8_append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // For U+20AC the three bytes come out as E2, 82 and AC.
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // ASCII runs are the common case; skip them eight bytes at a time.
    while (i + 8 <= s.size()) {
      uint64_t w;
      __builtin_memcpy(&w, s.data() + i, 8);
      // The mask tests the top bit of all eight bytes at once, so byte order does not matter.
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    // The skip can land exactly on the end, and utf8_sequence must not be given an empty view.
    if (i >= s.size()) break;
    size_t bad;
    size_t n = utf8_sequence(s.substr(i), &bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t bad;
    size_t n = utf8_sequence(s.substr(i), &bad);
    if (n == 0) {
      // One invalid byte can become three here, so the result may outgrow the reserved size. `bad`
      // is at least 1, which keeps the loop moving.
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

namespace {
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower_ascii(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  // Equal sizes are also what keeps b[i] in range below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string_view trim_unicode(std::string_view s) {
  // Leading.
  while (!s.empty()) {
    size_t bad;
    size_t n = utf8_sequence(s, &bad);
    if (n == 0 || !is_white_space(utf8_decode(s, n))) break;
    s.remove_prefix(n);
  }
  // Trailing: step back to the start of the last character.
  while (!s.empty()) {
    size_t start = s.size() - 1;
    // Stops after four bytes, the longest sequence there is, so a long run of stray continuation
    // bytes is not walked through.
    while (start > 0 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) {
      --start;
    }
    std::string_view last = s.substr(start);
    size_t bad;
    size_t n = utf8_sequence(last, &bad);
    // `last` is not empty, so this also catches n == 0 before anything is decoded. With 61 E3 80
    // 80, `last` is the three bytes of U+3000 and is removed, leaving 61.
    if (n != last.size() || !is_white_space(utf8_decode(last, n))) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string_view utf8_prefix(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // s[end] is the first byte dropped, in range because s is longer than max_bytes. If it is a
  // continuation byte the cut would split a character: "a€" with a limit of 2 steps back to 1 and
  // gives "a".
  size_t end = max_bytes;
  while (end > 0 && (static_cast<uint8_t>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}
