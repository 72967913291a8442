// The text rules every layer shares, the OS layer included, which is why
// they sit below it: UTF-8 validity and repair (names the OS hands us are
// bytes or UTF-16, the program's texts are UTF-8), ASCII case (URL schemes,
// header names) and trimming of Unicode white space.
//
// Thread-safety: pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Length of the valid UTF-8 sequence at the start of non-empty `s`, or 0
// when it is not one; then *bad_len is the length of the maximal invalid
// subpart, which one U+FFFD replaces.
size_t utf8_sequence(std::string_view s, size_t* bad_len);

// The code point of a valid sequence of length `len` at the start of `s`.
char32_t utf8_decode(std::string_view s, size_t len);

// Appends code point `c` to `out` in UTF-8. `c` is at most U+10FFFF and not
// a surrogate: every caller has it from a decoder or a table that ensures so.
void utf8_append(std::string& out, char32_t c);

// Whether `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// `s` with each maximal invalid UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);

// `s` with its ASCII capitals lowered; every other byte as it is.
std::string ascii_lower(std::string_view s);

// Whether `a` and `b` are equal ignoring ASCII letter case (header names,
// URL schemes).
bool ascii_iequals(std::string_view a, std::string_view b);

// The value of hex digit `c` (0-9, a-f, A-F), or -1 when it is none.
int hex_value(char c);

// `s` without leading and trailing Unicode white space (White_Space property,
// line breaks included). `s` must be valid UTF-8.
std::string_view trim_unicode(std::string_view s);

// Whether `s` is empty once Unicode white space is trimmed.
inline bool is_blank(std::string_view s) { return trim_unicode(s).empty(); }

// The longest prefix of valid UTF-8 `s` that is at most `max_bytes` long and
// does not cut a character.
std::string_view utf8_prefix(std::string_view s, size_t max_bytes);
