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
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"

struct AppState;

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
