// The files of the data folder that hold a record the user saves from the
// page (settings.json, red.json): how they are read, saved and picked up
// again after another copy of the program on the same folder saved them.
// Each record's own module parses and writes its text; this module owns the
// file's life, so that both files follow the same rules.
//
// Thread-safety: any thread. Saves and reloads of all such files take turns
// under `save_mu` of AppState, which also guards each file's record of what
// was seen of it; the record in effect is replaced whole under `mu`.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_state.h"
#include "platform/platform.h"

// The whole text of `file`, or nothing when it is missing, unreadable or not
// valid UTF-8.
std::optional<std::string> read_saved_text(const std::filesystem::path& file);

// Puts a record in effect (`put_in_effect`) and replaces `file` with its
// `text` atomically, readable by its owner only (it holds a secret). Saves
// run one after another, swap and write together, so the file always ends
// equal to the record in memory. A failed write keeps the record in effect
// and is returned.
platform::Status save_record_file(AppState& state, std::optional<platform::FileInfo>& seen,
                                  const std::filesystem::path& file, std::string_view text,
                                  const std::function<void()>& put_in_effect);

// Hands the text of `file` to `apply` when the file is not the one this
// process last read or wrote (its size, modification time or identity
// differ): another copy has saved it since. `apply` puts the record in
// effect when the text is valid and leaves the one in effect otherwise. A
// missing or unreadable file changes nothing. Costs one look at the file's
// attributes when nothing changed.
void reload_record_file(AppState& state, std::optional<platform::FileInfo>& seen,
                        const std::filesystem::path& file,
                        const std::function<void(std::string_view)>& apply);

// Where a record lives in AppState: the record in effect (under `mu`) and
// what was seen of its file (under `save_mu`).
template <typename Record>
struct RecordInState {
  Record AppState::*in_effect;
  std::optional<platform::FileInfo> AppState::*seen;
};

// save_record_file for a record of AppState.
template <typename Record>
platform::Status save_record(AppState& state, RecordInState<Record> where,
                             const std::filesystem::path& file, Record record,
                             std::string_view text) {
  return save_record_file(state, state.*where.seen, file, text, [&] {
    std::lock_guard<std::mutex> lock(state.mu);
    state.*where.in_effect = std::move(record);
  });
}

// reload_record_file for a record of AppState: a text that `parse` refuses
// (a hand edit gone wrong) leaves the record in effect.
template <typename Record>
void reload_record(AppState& state, RecordInState<Record> where, const std::filesystem::path& file,
                   std::optional<Record> (*parse)(std::string_view)) {
  reload_record_file(state, state.*where.seen, file, [&](std::string_view text) {
    std::optional<Record> record = parse(text);
    if (!record) return;
    std::lock_guard<std::mutex> lock(state.mu);
    state.*where.in_effect = std::move(*record);
  });
}
