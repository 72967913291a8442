/*
 * Trims and cuts UTF-8 text by narrowing views; nothing is copied, so a result lives only as long
 * as the caller's bytes.
 */
#include "core/text.h"

#include <cstdint>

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
    // Steps back over continuation bytes (10xxxxxx), to four bytes at most: for U+3000, E3 80 80,
    // it goes back two.
    while (start > 0 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) {
      --start;
    }
    std::string_view last = s.substr(start);
    size_t bad;
    size_t n = utf8_sequence(last, &bad);
    if (n != last.size() || !is_white_space(utf8_decode(last, n))) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string_view utf8_prefix(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // s[end] is the first byte dropped; a continuation byte there means a cut character. "a€" with
  // max_bytes 3 backs up from 3 to 1, giving "a".
  size_t end = max_bytes;
  while (end > 0 && (static_cast<uint8_t>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}
