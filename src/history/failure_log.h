// The failure log: the failures that the program goes on past but that a
// user or a support person should be able to see later (a history line not
// written, a file not moved, a window not opened, a scan lock not taken,
// settings not saved). Each is one line, on standard error and appended to
// incidencias.log in the data folder. The file is kept to about 1 MiB: once
// it reaches that, it becomes incidencias.log.1 (replacing the one before)
// and a new file starts.
//
// Thread-safety: any thread. The lines of this process are written one at a
// time, so a turnover of the file never comes between two of them; lines
// of other copies of the program on the same folder never mix with ours.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/platform.h"

std::filesystem::path failure_log_path(const std::filesystem::path& dir_datos);

// The line of a failure at Unix second `secs`:
// "<UTC yyyy-mm-ddThh:mm:ssZ> <what>: <message>" and LF (without ": " when
// the message is empty: `what` says it all). A CR or LF inside
// `what` or the message (a file name may hold one) becomes a space, so that
// each failure stays one line.
std::string failure_line(uint64_t secs, std::string_view what, const platform::Status& status);

// Writes the line of `status`, timed now, to standard error (when it takes
// the line at once: it is never waited for) and to the failure log of
// `dir_datos`. A failure to write it down goes nowhere.
void note_failure(const std::filesystem::path& dir_datos, std::string_view what,
                  const platform::Status& status);
