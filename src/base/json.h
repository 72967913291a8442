// The program's JSON: one strict reader and one compact writer, both over
// nlohmann::json, used for the settings file, the history lines, the local
// API and the service's answers.
//
// The reader takes exactly one JSON value with nothing but JSON white space
// (space, tab, LF, CR) around it: a byte-order mark, trailing content, a key
// repeated within one object or nesting deeper than 128 levels fail. Number
// kinds stay apart: a non-negative integer is number_unsigned, a negative one
// number_integer, anything with a fraction or exponent (or beyond 64 bits)
// number_float. Strings must be valid UTF-8.
//
// The writer escapes strings thus: quotation mark and backslash with a
// backslash; \b \t \n \f \r; every other byte below 0x20 as \u00XX with
// lower-case hex; everything else, the slash and non-ASCII included, as its
// own UTF-8 bytes. Objects of `nlohmann::json` keep their keys in ascending
// byte order. Invalid UTF-8 inside a string is written as U+FFFD, so writing
// never fails.
//
// Thread-safety: pure functions; any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

inline constexpr int kMaxJsonDepth = 128;

// The value of `text`, or nothing when it is not exactly one valid JSON value
// under the rules above.
std::optional<json> json_parse(std::string_view text);

// Compact text of a value (no spaces or line breaks).
std::string json_dump(const json& value);
// Pretty text with two-space indent (the settings file), no final line feed.
std::string json_dump_pretty(const ordered_json& value);
