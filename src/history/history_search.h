// Which records the page's history list shows: a filter by state and a
// search, both matched against what the list shows of a record (its
// name, its state's words, its origin's and its message), so that the
// words a person reads there are the words that find it.
//
// Thread-safety: pure functions over values; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "history/history.h"

enum class Shown {
  all,
  uploaded,
  failed,  // not delivered: refused, no usable answer, or a state the program never writes
  rejected,
};

// The page's names of the filters: "todos", "subido", "con-error",
// "rechazado". Nothing for any other text.
std::optional<Shown> parse_shown(std::string_view text);

struct HistoryQuery {
  Shown shown = Shown::all;
  std::string words;  // what was typed, trimmed and lowered; empty finds every record
};

HistoryQuery make_query(Shown shown, std::string_view typed);

// Whether the query keeps every record.
inline bool keeps_all(const HistoryQuery& q) { return q.shown == Shown::all && q.words.empty(); }

// The text a search looks in, lowered: the file name; the state as its
// chip and its filters read ("error-red", "error de red", "con error");
// the origin's label; and the message less the counts of nothing in a
// summary ("0 con error" says there was none: it must not find the record
// under "error"). One field per line, so that no match spans two.
std::string search_text(const UploadRecord& r);

bool matches(const UploadRecord& r, const HistoryQuery& q);
