// The history log. Appends are one write each. Reads keep, per data
// directory, what they learnt from the file up to its last complete line, and
// afterwards read only what was appended since; the answers stay exactly
// those of reading the whole file each time.
#include "history/history.h"

#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include "history/history_line.h"
#include "platform/file_range.h"
#include "platform/platform.h"

namespace {

constexpr size_t kFigureWindow = 100000;   // the figures look at this many newest records
constexpr size_t kRecentKept = 5000;       // the most records the page asks for at once
constexpr size_t kCheckBytes = 4096;       // kept from before the point, to tell appends from edits
constexpr size_t kChunk = 1 << 20;         // read size when scanning from the end
constexpr uint64_t kMaxCatchUp = 8 << 20;  // more appended than this: learn from scratch
constexpr size_t kMaxCached = 4;           // data directories remembered at once

// What the figures need of a record: its UTC day when it is "subido".
constexpr int64_t kNotSubido = INT64_MIN;

int64_t utc_day(int64_t secs) {
  int64_t day = secs / 86400;
  return secs % 86400 < 0 ? day - 1 : day;  // rounded down, also before 1970
}

int64_t figure_mark(const Reg& r) { return r.estado == "subido" ? utc_day(r.ts) : kNotSubido; }

// What the file said when last looked at. `point` is the end of its last
// complete line; the records of the lines before it are summed up in
// `marks` and `recent`, and the piece after it (a line still being
// written, or a last line without LF) is read again on every call.
struct Learnt {
  platform::FileStamp stamp;
  uint64_t point = 0;
  std::string before_point;  // the last kCheckBytes (or fewer, from the start) before `point`
  // Ring of the marks of the newest kFigureWindow records; once full, the
  // oldest is at `oldest_mark`.
  std::vector<int64_t> marks;
  size_t oldest_mark = 0;
  std::deque<Reg> recent;   // the newest kRecentKept records, oldest first
  std::optional<Reg> tail;  // the record of the piece after `point`, when it is one
};

void add_record(Learnt* l, Reg&& r) {
  if (l->marks.size() < kFigureWindow) {
    l->marks.push_back(figure_mark(r));
  } else {
    l->marks[l->oldest_mark] = figure_mark(r);
    l->oldest_mark = (l->oldest_mark + 1) % kFigureWindow;
  }
  l->recent.push_back(std::move(r));
  if (l->recent.size() > kRecentKept) l->recent.pop_front();
}

// Hands the lines of the first `end` bytes of the file to
// `visit(line, terminated)`, the last line first, until `visit` returns
// false. Only the last line may lack its LF (terminated false). False when
// the file could not be read as far as its stamp said.
template <typename Visit>
bool scan_from_end(const platform::RangeFile& f, uint64_t end, Visit visit) {
  std::string buf;    // bytes [pos, ...): a chunk and the carried start of a line
  std::string carry;  // bytes from pos up to and including the LF ending the next line to visit
  std::vector<size_t> lfs;
  uint64_t pos = end;
  size_t chunk = kChunk;
  bool last_unterminated = false;
  while (pos > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(pos, chunk));
    if (!f.read(pos - want, want, &buf).ok || buf.size() != want) return false;
    if (pos == end && buf.back() != '\n') {
      last_unterminated = true;
      buf.push_back('\n');
    }
    pos -= want;
    buf += carry;
    lfs.clear();
    for (size_t at = buf.find('\n'); at != std::string::npos; at = buf.find('\n', at + 1)) {
      lfs.push_back(at);
    }
    // Lines between two LFs are whole; the piece before the first LF is
    // whole only at the start of the file.
    for (size_t k = lfs.size() - 1; k > 0; --k) {
      std::string_view line(buf.data() + lfs[k - 1] + 1, lfs[k] - lfs[k - 1] - 1);
      if (!visit(line, !std::exchange(last_unterminated, false))) return true;
    }
    if (pos == 0) {
      visit(std::string_view(buf.data(), lfs[0]), !last_unterminated);
      return true;
    }
    carry.assign(buf, 0, lfs[0] + 1);
    // A line longer than a chunk: read more at once, so that it costs
    // linear time.
    if (lfs.size() == 1) chunk = std::max(chunk, carry.size()) * 2;
  }
  return true;
}

// Learns the file from its end back to its kFigureWindow-th newest record.
std::optional<Learnt> learn(const platform::RangeFile& f) {
  Learnt l;
  l.stamp = f.stamp();
  l.point = l.stamp.size;
  std::vector<int64_t> marks;  // newest first
  Reg r;
  bool read = scan_from_end(f, l.stamp.size, [&](std::string_view line, bool terminated) {
    if (!terminated) {
      l.point -= line.size();
      if (parse_history_line_into(line, &r)) l.tail = r;
      return true;
    }
    if (!parse_history_line_into(line, &r)) return true;
    marks.push_back(figure_mark(r));
    if (l.recent.size() < kRecentKept) l.recent.push_front(r);
    return marks.size() < kFigureWindow;
  });
  if (!read) return std::nullopt;
  l.marks.assign(marks.rbegin(), marks.rend());
  size_t check = static_cast<size_t>(std::min<uint64_t>(l.point, kCheckBytes));
  if (!f.read(l.point - check, check, &l.before_point).ok || l.before_point.size() != check) {
    return std::nullopt;
  }
  return l;
}

// Brings `l` up to the file as it is now by reading what was appended since.
// False when the file changed otherwise, or too much to read at once: then
// it must be learnt again.
//
// An edit is told from an append by the identity of the file, its size, and
// the bytes just before the point; a rewrite of the same size by its
// modification time. A change that keeps all of these (an edit in place far
// before the end, in the same call as an append) is not seen.
bool catch_up(Learnt* l, const platform::RangeFile& f) {
  const platform::FileStamp& now = f.stamp();
  if (now.device != l->stamp.device || now.inode != l->stamp.inode || now.size < l->point) {
    return false;
  }
  if (now.size == l->stamp.size) return now.mtime_ns == l->stamp.mtime_ns;
  if (now.size - l->point > kMaxCatchUp) return false;

  uint64_t from = l->point - l->before_point.size();
  std::string bytes;
  if (!f.read(from, static_cast<size_t>(now.size - from), &bytes).ok ||
      bytes.size() != now.size - from ||
      bytes.compare(0, l->before_point.size(), l->before_point) != 0) {
    return false;
  }
  std::string_view added = std::string_view(bytes).substr(l->before_point.size());
  size_t done = 0;  // up to the end of the last complete line
  Reg r;
  for (size_t lf = added.find('\n'); lf != std::string_view::npos; lf = added.find('\n', done)) {
    if (parse_history_line_into(added.substr(done, lf - done), &r)) add_record(l, std::move(r));
    done = lf + 1;
  }
  l->tail.reset();
  if (done < added.size() && parse_history_line_into(added.substr(done), &r)) l->tail = r;

  l->point += done;
  std::string_view upto_point(bytes.data(), l->before_point.size() + done);
  l->before_point = upto_point.substr(upto_point.size() - std::min(upto_point.size(), kCheckBytes));
  l->stamp = now;
  return true;
}

Figures figures_of(const Learnt& l, int64_t now) {
  int64_t today = utc_day(now);
  Figures fig;
  for (int64_t m : l.marks) fig.subidos_hoy += m == today;
  fig.total_reg = l.marks.size();
  if (l.tail) {
    if (l.marks.size() == kFigureWindow) {  // the newest record pushes the oldest out
      fig.subidos_hoy -= l.marks[l.oldest_mark] == today;
      --fig.total_reg;
    }
    fig.subidos_hoy += figure_mark(*l.tail) == today;
    ++fig.total_reg;
  }
  return fig;
}

std::vector<Reg> newest_of(const Learnt& l, size_t limit) {
  std::vector<Reg> out;
  out.reserve(std::min(limit, l.recent.size() + 1));
  if (l.tail && out.size() < limit) out.push_back(*l.tail);
  for (auto it = l.recent.rbegin(); it != l.recent.rend() && out.size() < limit; ++it) {
    out.push_back(*it);
  }
  return out;
}

// The newest `limit` records straight from the file, for more than is kept.
std::vector<Reg> newest_in_file(const platform::RangeFile& f, size_t limit) {
  std::vector<Reg> out;
  Reg r;
  bool read = scan_from_end(f, f.stamp().size, [&](std::string_view line, bool) {
    if (parse_history_line_into(line, &r)) out.push_back(r);
    return out.size() < limit;
  });
  if (!read) out.clear();
  return out;
}

// What is remembered of one data directory's history. `mu` is held for the
// length of one read, file work included: concurrent reads of the same
// history wait for each other instead of reading the same bytes twice.
struct Memory {
  std::mutex mu;
  std::optional<Learnt> learnt;  // guarded by mu
};

// The memories of the data directories read lately, newest first. Never
// destroyed: detached threads may still read while the process ends.
struct Memories {
  std::mutex mu;
  std::list<std::pair<std::string, std::shared_ptr<Memory>>> list;  // guarded by mu
};

Memories& memories() {
  static Memories* all = new Memories;
  return *all;
}

std::shared_ptr<Memory> memory_of(const std::string& key) {
  Memories& all = memories();
  std::lock_guard lock(all.mu);
  auto& list = all.list;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->first == key) {
      list.splice(list.begin(), list, it);
      return list.front().second;
    }
  }
  list.emplace_front(key, std::make_shared<Memory>());
  if (list.size() > kMaxCached) list.pop_back();
  return list.front().second;
}

std::string memory_key(const std::filesystem::path& dir_datos) {
  return platform::path_text(history_path(dir_datos));
}

// Runs `use(file, learnt)` with what is known of the history of `dir_datos`
// brought up to date, or `use(nullptr, nullptr)` when it cannot be read.
template <typename Use>
auto with_history(const std::filesystem::path& dir_datos, Use use) {
  std::filesystem::path file = history_path(dir_datos);
  std::shared_ptr<Memory> m = memory_of(memory_key(dir_datos));
  std::lock_guard lock(m->mu);
  // A file that changes while it is learnt is looked at once more.
  for (int attempt = 0; attempt < 2; ++attempt) {
    platform::RangeFile f(file);
    if (!f.ok()) break;
    if (!m->learnt || !catch_up(&*m->learnt, f)) m->learnt = learn(f);
    if (m->learnt) return use(&f, &*m->learnt);
  }
  m->learnt.reset();
  return use(nullptr, nullptr);
}

}  // namespace

void history_append(const std::filesystem::path& dir_datos, const Reg& r) {
  // One append at a time in this process; the platform keeps appends of
  // other processes apart (O_APPEND, or a file lock on Windows). A cut last
  // line must not swallow the new record: it gets a line of its own.
  static std::mutex append_mu;
  const std::string line = history_line(r);
  std::lock_guard lock(append_mu);
  (void)platform::append_file(history_path(dir_datos), line, platform::Append::own_line);
}

std::vector<Reg> history_read(const std::filesystem::path& dir_datos, size_t limit) {
  return with_history(dir_datos, [&](const platform::RangeFile* f, const Learnt* l) {
    if (!l) return std::vector<Reg>();
    // `recent` holds every record of the file unless it is full.
    if (limit <= kRecentKept || l->recent.size() < kRecentKept) return newest_of(*l, limit);
    return newest_in_file(*f, limit);
  });
}

Figures history_figures(const std::filesystem::path& dir_datos, int64_t now) {
  return with_history(dir_datos, [&](const platform::RangeFile*, const Learnt* l) {
    return l ? figures_of(*l, now) : Figures{};
  });
}

void history_forget(const std::filesystem::path& dir_datos) {
  std::string key = memory_key(dir_datos);
  Memories& all = memories();
  std::lock_guard lock(all.mu);
  all.list.remove_if([&](const auto& entry) { return entry.first == key; });
}
