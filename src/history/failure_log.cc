#include "history/failure_log.h"

#include <cstdio>
#include <mutex>
#include <optional>

#include "base/utc_time.h"

namespace {

// The file turns over at this size, so the log and its older file hold
// about 2 MiB at the most.
constexpr uint64_t kTurnOverBytes = 1 << 20;

std::string utc_time_text(uint64_t secs) {
  const UtcTime t = utc_time(secs);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return buf;
}

}  // namespace

std::filesystem::path failure_log_path(const std::filesystem::path& dir_datos) {
  return dir_datos / "incidencias.log";
}

std::string failure_line(uint64_t secs, std::string_view what, const platform::Status& status) {
  std::string body(what);
  if (!status.message.empty()) body += ": " + status.message;
  for (char& c : body) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return utc_time_text(secs) + " " + body + "\n";
}

void note_failure(const std::filesystem::path& dir_datos, std::string_view what,
                  const platform::Status& status) {
  // One line at a time, so that two threads never both turn the file over
  // (the second would put a fresh file of one line over the older one).
  // Other copies of the program sharing the folder may still do that once
  // in a while; the log is for people and can lose an older file then.
  static std::mutex mu;
  const std::string line = failure_line(platform::wall_clock_secs(), what, status);
  const std::filesystem::path file = failure_log_path(dir_datos);
  std::lock_guard lock(mu);
  // Never waited for: a standard error that nobody reads loses the line,
  // which the file still has.
  (void)platform::write_stderr_at_once(line);
  // The log's own failures are dropped: there is nowhere left to tell them,
  // and the line is on standard error already.
  if (std::optional<platform::FileInfo> info = platform::file_info(file);
      info && info->size >= kTurnOverBytes) {
    std::filesystem::path older = file;
    older += ".1";
    (void)platform::rename_replace(file, older);
  }
  (void)platform::append_file(file, line, platform::Append::own_line);
}
