// The history as the plain reading rules give it, for tests and benchmarks
// to hold the real reader against: the whole file read at once, every line
// through the general JSON reader, nothing remembered between calls. And
// records that look like real ones.
//
// Thread-safety: pure functions over the file; any thread.
#pragma once

#include <filesystem>
#include <ostream>
#include <vector>

#include "history/history.h"

std::vector<UploadRecord> history_read_reference(const std::filesystem::path& dir_datos,
                                                 size_t limit);
// The figures of `newest_first`, records as history_read_reference gives them.
Figures figures_reference(const std::vector<UploadRecord>& newest_first, int64_t now);

// A record of upload number `i` stamped `ts`, with a file name and a message
// of the usual lengths (about 180 bytes as a line), non-ASCII letters in some.
UploadRecord sample_record(uint64_t i, int64_t ts);

// Records, origins and outcomes in test failure messages.
void PrintTo(const UploadRecord& r, std::ostream* os);
void PrintTo(Origin o, std::ostream* os);
void PrintTo(Outcome o, std::ostream* os);
