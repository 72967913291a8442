// Small text helpers shared by every module: UTF-8 checks and repair, and
// trimming of white space.
//
// Thread-safety: pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

// Whether `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// `s` with each maximal invalid UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);

// `s` without leading and trailing Unicode white space (White_Space property,
// line breaks included). `s` must be valid UTF-8.
std::string_view trim_unicode(std::string_view s);

// Whether `s` is empty once Unicode white space is trimmed.
inline bool is_blank(std::string_view s) { return trim_unicode(s).empty(); }

// `s` with its ASCII capitals lowered; every other byte as it is.
std::string ascii_lower(std::string_view s);

// Whether `a` and `b` are equal ignoring ASCII letter case (header names,
// URL schemes).
bool ascii_iequals(std::string_view a, std::string_view b);

// The longest prefix of valid UTF-8 `s` that is at most `max_bytes` long and
// does not cut a character.
std::string_view utf8_prefix(std::string_view s, size_t max_bytes);
