// The history line of a record, read back two ways: a fast reader for the
// exact form that history_line writes, and the general JSON reader for every
// other line. Internal to the history log.
//
// Thread-safety: pure functions; any thread.
#pragma once

#include <optional>
#include <string_view>

#include "history/history.h"

// Sets the record's origen (estado) from its text: the value the text names,
// or ::other with the text kept in origen_other (estado_other).
void set_origen_text(std::string_view text, UploadRecord* r);
void set_estado_text(std::string_view text, UploadRecord* r);

// Reads `line` when it is exactly in the form history_line writes (JSON white
// space after it allowed) and is a valid record: true and *r set. False for
// anything else, valid or not; then only parse_history_line_json can tell,
// and *r holds nothing of use. Never accepts a line the general reader would
// refuse, and never reads a record other than the general reader would.
bool parse_history_line_canonical(std::string_view line, UploadRecord* r);

// Reads any line by the reading rules, through the general JSON reader.
std::optional<UploadRecord> parse_history_line_json(std::string_view line);

// parse_history_line into *r, reusing its storage: the fast reader, and the
// general one when the fast one declines. False when the line is no record.
bool parse_history_line_into(std::string_view line, UploadRecord* r);
