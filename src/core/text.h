// Small text helpers shared by every module: UTF-8 checks and repair, and
// trimming of white space.
//
// Thread-safety: pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

// UTF-8 validity and ASCII case live with the OS layer, which needs them too.
#include "platform/text.h"

// `s` without leading and trailing Unicode white space (White_Space property,
// line breaks included). `s` must be valid UTF-8.
std::string_view trim_unicode(std::string_view s);

// Whether `s` is empty once Unicode white space is trimmed.
inline bool is_blank(std::string_view s) { return trim_unicode(s).empty(); }

// The longest prefix of valid UTF-8 `s` that is at most `max_bytes` long and
// does not cut a character.
std::string_view utf8_prefix(std::string_view s, size_t max_bytes);
