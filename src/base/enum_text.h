// The text of an enum's values where they are data (files on disk, JSON):
// one table of pairs per enum, read both ways, so that a value and its text
// are written down once.
//
// Thread-safety: pure functions over constant tables; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

template <typename E>
using EnumTexts = std::pair<E, std::string_view>;

// The text of `value`; the table's first text for a value it lacks, which
// no caller has (each table names every value of its enum).
template <typename E, size_t N>
constexpr std::string_view enum_text(const EnumTexts<E> (&table)[N], E value) {
  for (const auto& [v, text] : table) {
    if (v == value) return text;
  }
  return table[0].second;
}

// The value whose text is exactly `text`, or nothing.
template <typename E, size_t N>
constexpr std::optional<E> enum_from_text(const EnumTexts<E> (&table)[N], std::string_view text) {
  for (const auto& [v, t] : table) {
    if (t == text) return v;
  }
  return std::nullopt;
}
