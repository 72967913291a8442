// The journal of deliveries, "envios.jsonl" in the data folder: what a scan
// sent and what the service said, so that a file the service has is never
// sent again when it could not be filed away at once (a full disk, a
// folder another program holds) or when the program ended between the
// answer and the move. One JSON line per step; a scan reads it first and,
// once done, keeps only the verdicts still to be filed, or removes it.
//
// A send cut with no answer has no verdict here: that file is sent again,
// as the service may or may not have it.
//
// Thread-safety: any thread; the scans that use it take turns (the scan
// lock), also across copies of the program on one data folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "platform/file_range.h"

enum class JournalStep {
  sending,    // the file is going out
  delivered,  // the service has it: it goes to "uploaded"
  refused,    // the service will not take it: it goes to "rechazados"
  filed,      // it is where its verdict says
};

struct JournalEntry {
  JournalStep paso = JournalStep::sending;
  std::filesystem::path file;
  platform::FileStamp stamp;  // the version of the file the step is about

  bool operator==(const JournalEntry&) const = default;
};

std::filesystem::path journal_path(const std::filesystem::path& dir_datos);

// One entry as its line: compact JSON with the keys "disp", "inodo",
// "mtime_ns", "paso", "ruta" and "tam", and a line feed.
std::string journal_line(const JournalEntry& entry);
// The entry of a line (without its line feed); nothing for anything else.
std::optional<JournalEntry> parse_journal_line(std::string_view line);

// Appends one step, in one write: a line cut by a full disk or a crash
// never joins the next one.
Status journal_note(const std::filesystem::path& dir_datos, const JournalEntry& entry);

// What the journal holds, line by line; lines that are not entries are
// passed over. Empty when there is no journal.
std::vector<JournalEntry> journal_read(const std::filesystem::path& dir_datos);

// The last step of each file that is a verdict not yet filed, in journal
// order, out of `entries`.
std::vector<JournalEntry> unfiled_verdicts(const std::vector<JournalEntry>& entries);

// Rewrites the journal to hold `entries` alone, atomically; removes it when
// there are none.
Status journal_keep(const std::filesystem::path& dir_datos,
                    const std::vector<JournalEntry>& entries);
