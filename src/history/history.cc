// The history log. Appends are one write each. Reads keep, per data
// directory, a summary of the file up to its last complete line, and
// afterwards read only what was appended since; the answers stay exactly
// those of reading the whole file each time.
#include "history/history.h"

#include <chrono>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "base/text.h"
#include "history/failure_log.h"
#include "history/history_line.h"
#include "platform/file_range.h"
#include "platform/platform.h"

namespace {

constexpr size_t kFigureWindow = 100000;   // the figures look at this many newest records
constexpr size_t kCheckBytes = 4096;       // kept before `lines_end`, to tell appends from edits
constexpr size_t kChunk = 1 << 20;         // read size when scanning from the end
constexpr uint64_t kMaxCatchUp = 8 << 20;  // more appended than this: summarize from scratch
constexpr size_t kMaxCached = 4;           // data directories cached at once

// The upload day of a record whose file the service did not take.
constexpr int64_t kNotUploaded = INT64_MIN;

int64_t utc_day(int64_t secs) {
  int64_t day = secs / 86400;
  return secs % 86400 < 0 ? day - 1 : day;  // rounded down, also before 1970
}

// What the figures need of a record: its UTC day when it was uploaded.
int64_t upload_day(const UploadRecord& r) {
  return r.estado == Outcome::uploaded ? utc_day(r.ts) : kNotUploaded;
}

// What the file held when last read. `lines_end` is the end of its last
// complete line; the records of the lines before it are summed up in
// `upload_days` and `recent`, and the piece after it (a line still being
// written, or a last line without LF) is read again on every call. Unless
// that piece is already longer than any record (`in_long_line`): then
// `lines_end` is where the file ended, and what follows it up to the next
// LF is passed over unread.
struct Summary {
  platform::FileStamp stamp;
  uint64_t lines_end = 0;
  bool in_long_line = false;
  // The last kCheckBytes (or fewer, from the start) before `lines_end`.
  std::string bytes_before_end;
  // Ring of the upload days of the newest kFigureWindow records; once full,
  // the oldest is at `oldest_day`.
  std::vector<int64_t> upload_days;
  size_t oldest_day = 0;
  std::deque<UploadRecord> recent;  // the newest kMostRecordsRead records, oldest first
  // The record of the piece after `lines_end`, when it is one.
  std::optional<UploadRecord> unterminated;
};

void add_record(Summary* s, UploadRecord&& r) {
  if (s->upload_days.size() < kFigureWindow) {
    s->upload_days.push_back(upload_day(r));
  } else {
    s->upload_days[s->oldest_day] = upload_day(r);
    s->oldest_day = (s->oldest_day + 1) % kFigureWindow;
  }
  s->recent.push_back(std::move(r));
  if (s->recent.size() > kMostRecordsRead) s->recent.pop_front();
}

// Where the last LF of s[0, end) is, or npos. Eight bytes a step: the line
// before it may be a gigabyte of NUL bytes.
size_t last_lf(const char* s, size_t end) {
  constexpr uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
  for (uint64_t w; end >= 8; end -= 8) {
    std::memcpy(&w, s + end - 8, 8);
    w ^= kOnes * '\n';  // an LF is now a zero byte
    if ((w - kOnes) & ~w & kHigh) break;
  }
  while (end > 0) {
    if (s[--end] == '\n') return end;
  }
  return std::string::npos;
}

// One line as scan_from_end hands it over.
struct Line {
  std::string_view text;  // without its LF; empty when `too_long`
  bool terminated;        // false only for a last line without LF
  bool too_long;          // longer than kMostLineBytes: no record, and none of it kept
};

// Hands the lines of the first `end` bytes of the file to `visit(line)`, the
// last line first, until `visit` returns false. Holds a chunk and at most
// kMostLineBytes of the line being gathered: a longer one is passed over as
// it is read. False when the file could not be read as far as its stamp said.
template <typename Visit>
bool scan_from_end(const platform::RangeFile& f, uint64_t end, Visit visit) {
  std::string chunk;
  std::string gathered;  // the line being gathered: its bytes after the chunk
  bool terminated = true, too_long = false;
  for (uint64_t pos = end; pos > 0;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(pos, kChunk));
    if (!f.read(pos - want, want, &chunk).ok || chunk.size() != want) return false;
    size_t stop = want;  // chunk[0, stop) is still to be handed over
    if (pos == end) {
      terminated = chunk.back() == '\n';
      if (terminated) --stop;
    }
    pos -= want;
    for (;;) {
      const size_t lf = last_lf(chunk.data(), stop);
      const size_t from = lf == std::string::npos ? 0 : lf + 1;
      const std::string_view piece(chunk.data() + from, stop - from);
      if (!too_long && gathered.size() + piece.size() > kMostLineBytes) {
        too_long = true;
        gathered.clear();
      }
      if (lf == std::string::npos) {  // the line goes on before this chunk
        if (!too_long) gathered.insert(0, piece);
        break;
      }
      std::string_view text;  // a line within the chunk is not copied
      if (!too_long && gathered.empty()) {
        text = piece;
      } else if (!too_long) {
        text = gathered.insert(0, piece);
      }
      if (!visit(Line{text, terminated, too_long})) return true;
      gathered.clear();
      terminated = true;
      too_long = false;
      stop = lf;
    }
  }
  if (end > 0) visit(Line{gathered, terminated, too_long});
  return true;
}

// Summarizes the file from its end back to its kFigureWindow-th newest record.
std::optional<Summary> summarize(const platform::RangeFile& f) {
  Summary s;
  s.stamp = f.stamp();
  s.lines_end = s.stamp.size;
  std::vector<int64_t> upload_days;  // newest first
  UploadRecord r;
  bool read = scan_from_end(f, s.stamp.size, [&](const Line& line) {
    if (!line.terminated) {
      // A piece that no append can make a record is not read again.
      s.in_long_line = line.too_long;
      if (line.too_long) return true;
      s.lines_end -= line.text.size();
      if (parse_history_line_into(line.text, &r)) s.unterminated = r;
      return true;
    }
    if (line.too_long || !parse_history_line_into(line.text, &r)) return true;
    upload_days.push_back(upload_day(r));
    if (s.recent.size() < kMostRecordsRead) s.recent.push_front(r);
    return upload_days.size() < kFigureWindow;
  });
  if (!read) return std::nullopt;
  s.upload_days.assign(upload_days.rbegin(), upload_days.rend());
  size_t check = static_cast<size_t>(std::min<uint64_t>(s.lines_end, kCheckBytes));
  if (!f.read(s.lines_end - check, check, &s.bytes_before_end).ok ||
      s.bytes_before_end.size() != check) {
    return std::nullopt;
  }
  return s;
}

// Brings `s` up to the file as it is now by reading what was appended since.
// False when the file changed otherwise, or too much to read at once: then
// it must be summarized again.
//
// An edit is told from an append by the identity of the file, its size, and
// the bytes just before `lines_end`; a rewrite of the same size by its
// modification time. A change that keeps all of these (an edit in place far
// before the end, in the same call as an append) is not seen.
bool catch_up(Summary* s, const platform::RangeFile& f) {
  const platform::FileStamp& now = f.stamp();
  if (now.device != s->stamp.device || now.inode != s->stamp.inode || now.size < s->lines_end) {
    return false;
  }
  if (now.size == s->stamp.size) return now.mtime_ns == s->stamp.mtime_ns;
  if (now.size - s->lines_end > kMaxCatchUp) return false;

  uint64_t from = s->lines_end - s->bytes_before_end.size();
  std::string bytes;
  if (!f.read(from, static_cast<size_t>(now.size - from), &bytes).ok ||
      bytes.size() != now.size - from ||
      bytes.compare(0, s->bytes_before_end.size(), s->bytes_before_end) != 0) {
    return false;
  }
  std::string_view added = std::string_view(bytes).substr(s->bytes_before_end.size());
  size_t done = 0;  // up to the end of the last complete line
  if (s->in_long_line) {  // the rest of a line too long to be a record
    const size_t lf = added.find('\n');
    s->in_long_line = lf == std::string_view::npos;
    done = s->in_long_line ? added.size() : lf + 1;
  }
  UploadRecord r;
  for (size_t lf = added.find('\n', done); lf != std::string_view::npos;
       lf = added.find('\n', done)) {
    if (parse_history_line_into(added.substr(done, lf - done), &r)) add_record(s, std::move(r));
    done = lf + 1;
  }
  s->unterminated.reset();
  if (added.size() - done > kMostLineBytes) {
    s->in_long_line = true;
    done = added.size();
  } else if (done < added.size() && parse_history_line_into(added.substr(done), &r)) {
    s->unterminated = r;
  }

  s->lines_end += done;
  std::string_view upto_end(bytes.data(), s->bytes_before_end.size() + done);
  s->bytes_before_end = upto_end.substr(upto_end.size() - std::min(upto_end.size(), kCheckBytes));
  s->stamp = now;
  return true;
}

Figures figures_of(const Summary& s, int64_t now) {
  int64_t today = utc_day(now);
  Figures fig;
  for (int64_t day : s.upload_days) fig.subidos_hoy += day == today;
  fig.total_reg = s.upload_days.size();
  if (s.unterminated) {
    if (s.upload_days.size() == kFigureWindow) {  // the newest record pushes the oldest out
      fig.subidos_hoy -= s.upload_days[s.oldest_day] == today;
      --fig.total_reg;
    }
    fig.subidos_hoy += upload_day(*s.unterminated) == today;
    ++fig.total_reg;
  }
  return fig;
}

std::vector<UploadRecord> newest_of(const Summary& s, size_t limit) {
  std::vector<UploadRecord> out;
  out.reserve(std::min(limit, s.recent.size() + 1));
  if (s.unterminated && out.size() < limit) out.push_back(*s.unterminated);
  for (auto it = s.recent.rbegin(); it != s.recent.rend() && out.size() < limit; ++it) {
    out.push_back(*it);
  }
  return out;
}

// The newest `limit` records straight from the file, for more than is kept.
std::vector<UploadRecord> newest_in_file(const platform::RangeFile& f, size_t limit) {
  std::vector<UploadRecord> out;
  UploadRecord r;
  bool read = scan_from_end(f, f.stamp().size, [&](const Line& line) {
    if (!line.too_long && parse_history_line_into(line.text, &r)) out.push_back(r);
    return out.size() < limit;
  });
  if (!read) out.clear();
  return out;
}

// What is kept of one data directory's history. `mu` is held for the
// length of one read, file work included: concurrent reads of the same
// history wait for each other instead of reading the same bytes twice.
struct Cache {
  std::mutex mu;
  std::optional<Summary> summary;  // guarded by mu
};

// The caches of the data directories read lately, newest first. Never
// destroyed: detached threads may still read while the process ends.
struct Caches {
  std::mutex mu;
  std::list<std::pair<std::string, std::shared_ptr<Cache>>> list;  // guarded by mu
};

Caches& caches() {
  static Caches* all = new Caches;
  return *all;
}

std::shared_ptr<Cache> cache_of(const std::string& key) {
  Caches& all = caches();
  std::lock_guard lock(all.mu);
  auto& list = all.list;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->first == key) {
      list.splice(list.begin(), list, it);
      return list.front().second;
    }
  }
  list.emplace_front(key, std::make_shared<Cache>());
  if (list.size() > kMaxCached) list.pop_back();
  return list.front().second;
}

std::string cache_key(const std::filesystem::path& dir_datos) {
  return platform::path_text(history_path(dir_datos));
}

// Runs `use(file, summary)` with the summary of the history of `dir_datos`
// brought up to date, or `use(nullptr, nullptr)` when it cannot be read.
template <typename Use>
auto with_history(const std::filesystem::path& dir_datos, Use use) {
  std::filesystem::path file = history_path(dir_datos);
  std::shared_ptr<Cache> cache = cache_of(cache_key(dir_datos));
  std::lock_guard lock(cache->mu);
  // A file that changes while it is summarized is looked at once more.
  for (int attempt = 0; attempt < 2; ++attempt) {
    platform::RangeFile f(file);
    if (!f.ok()) break;
    if (!cache->summary || !catch_up(&*cache->summary, f)) cache->summary = summarize(f);
    if (cache->summary) return use(&f, &*cache->summary);
  }
  cache->summary.reset();
  return use(nullptr, nullptr);
}

}  // namespace

namespace {

// How long an append waits for its turn when nothing waits yet: another
// copy's append takes far less, and a stopped one must not hold a delivered
// file (or the page's answer) up.
constexpr std::chrono::milliseconds kAppendTurn{2000};

// The lines that could not be appended yet (a full disk, a lock held
// elsewhere), per data folder, oldest first: they go, in order, as soon as
// the file takes them. One append at a time in this process; the platform
// keeps appends of other processes apart (O_APPEND, or a file lock on
// Windows).
struct Unwritten {
  std::mutex mu;
  std::map<std::filesystem::path, std::deque<std::string>> lines;  // guarded by mu
};

Unwritten& unwritten() {
  static auto* all = new Unwritten;  // appends may run until the process ends
  return *all;
}

// Appends what waits in `lines`, oldest first, until one does not go; the
// first failure of a run of them is written down. `waiting_before`: lines
// already waited before this call, so their failure was written down and
// no append waits for a turn again.
void append_waiting(const std::filesystem::path& dir_datos, std::deque<std::string>& lines,
                    bool waiting_before) {
  while (!lines.empty()) {
    // A cut last line must not swallow the record: it gets a line of its own.
    const platform::Status appended =
        platform::append_file(history_path(dir_datos), lines.front(), platform::Append::own_line,
                              waiting_before ? std::chrono::milliseconds(0) : kAppendTurn);
    if (!appended.ok) {
      if (!waiting_before) {
        note_failure(dir_datos, "no se pudo anotar en history.jsonl (se anota en cuanto se pueda)",
                     appended);
      }
      return;
    }
    lines.pop_front();
  }
}

}  // namespace

void cut_long_texts(UploadRecord* r) {
  static constexpr std::string_view kCut = "\u2026";
  for (std::string* text : {&r->fichero, &r->mensaje, &r->origen_other, &r->estado_other}) {
    if (text->size() <= kMostTextBytes) continue;
    text->resize(utf8_prefix(*text, kMostTextBytes - kCut.size()).size());
    *text += kCut;
  }
}

void history_append(const std::filesystem::path& dir_datos, const UploadRecord& r) {
  UploadRecord fitted = r;
  cut_long_texts(&fitted);
  const std::string line = history_line(fitted);
  Unwritten& u = unwritten();
  std::lock_guard lock(u.mu);
  std::deque<std::string>& lines = u.lines[dir_datos];
  const bool waiting_before = !lines.empty();
  if (lines.size() < kMostUnwritten) {
    lines.push_back(line);
  } else if (lines.size() == kMostUnwritten) {
    note_failure(dir_datos, "no caben m\u00E1s registros sin anotar: se pierden los siguientes",
                 Status::Error(std::to_string(kMostUnwritten) + " esperan ya"));
  }
  append_waiting(dir_datos, lines, waiting_before);
  if (lines.empty()) u.lines.erase(dir_datos);
}

void history_append_waiting(const std::filesystem::path& dir_datos) {
  Unwritten& u = unwritten();
  std::lock_guard lock(u.mu);
  auto it = u.lines.find(dir_datos);
  if (it == u.lines.end()) return;
  append_waiting(dir_datos, it->second, true);
  if (it->second.empty()) u.lines.erase(it);
}

size_t history_unwritten(const std::filesystem::path& dir_datos) {
  Unwritten& u = unwritten();
  std::lock_guard lock(u.mu);
  auto it = u.lines.find(dir_datos);
  return it == u.lines.end() ? 0 : it->second.size();
}

std::vector<UploadRecord> history_read(const std::filesystem::path& dir_datos, size_t limit) {
  return with_history(dir_datos, [&](const platform::RangeFile* f, const Summary* s) {
    if (!s) return std::vector<UploadRecord>();
    // `recent` holds every record of the file unless it is full.
    if (limit <= kMostRecordsRead || s->recent.size() < kMostRecordsRead)
      return newest_of(*s, limit);
    return newest_in_file(*f, limit);
  });
}

std::vector<UploadRecord> history_find(const std::filesystem::path& dir_datos, size_t limit,
                                       const std::function<bool(const UploadRecord&)>& keep) {
  return with_history(dir_datos, [&](const platform::RangeFile* f, const Summary* s) {
    std::vector<UploadRecord> out;
    if (!s || limit == 0) return out;
    size_t seen = 0;  // the newest records looked at, all from memory
    const auto look = [&](const UploadRecord& r) {
      ++seen;
      if (keep(r)) out.push_back(r);
      return out.size() < limit;
    };
    if (s->unterminated && !look(*s->unterminated)) return out;
    for (auto it = s->recent.rbegin(); it != s->recent.rend(); ++it) {
      if (!look(*it)) return out;
    }
    // `recent` holds every record of the file unless it is full.
    if (s->recent.size() < kMostRecordsRead) return out;
    // The file's records from its end; those seen in memory are skipped.
    size_t skipped = 0;
    UploadRecord r;
    const bool read = scan_from_end(*f, f->stamp().size, [&](const Line& line) {
      if (line.too_long || !parse_history_line_into(line.text, &r)) return true;
      if (skipped < seen) {
        ++skipped;
        return true;
      }
      if (keep(r)) out.push_back(r);
      return out.size() < limit;
    });
    if (!read) out.clear();
    return out;
  });
}

Figures history_figures(const std::filesystem::path& dir_datos, int64_t now) {
  return with_history(dir_datos, [&](const platform::RangeFile*, const Summary* s) {
    return s ? figures_of(*s, now) : Figures{};
  });
}

void history_forget(const std::filesystem::path& dir_datos) {
  std::string key = cache_key(dir_datos);
  Caches& all = caches();
  std::lock_guard lock(all.mu);
  all.list.remove_if([&](const auto& entry) { return entry.first == key; });
}
