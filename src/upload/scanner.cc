#include "upload/scanner.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include "base/text.h"
#include "base/trouble_text.h"
#include "base/unicode_lower.h"
#include "core/app_state.h"
#include "core/settings.h"
#include "history/failure_log.h"
#include "platform/file_range.h"
#include "platform/platform.h"
#include "upload/disposal.h"
#include "upload/journal.h"
#include "upload/service_client.h"
#include "upload/upload.h"

namespace fs = std::filesystem;

namespace {

// A file modified this recently may still be being written by another
// program: sending it now could file a truncated copy away as uploaded.
constexpr int64_t kMinAgeSecs = 2;

// The file in the data folder whose lock a scan holds, so that copies of
// the program sharing the folder take turns.
constexpr char kScanLockName[] = "escaneo.lock";

// The full Unicode lower-case mapping of valid UTF-8 text.
std::string lower(std::string_view text) { return unicode_lower(text); }

// The extension list, trimmed, split and lowered once for many names.
struct Filter {
  bool all = false;
  std::vector<std::string> extensions;  // non-empty pieces only
};

Filter make_filter(std::string_view extensiones) {
  Filter filter;
  std::string valid = to_valid_utf8(extensiones);
  std::string_view list = trim_unicode(valid);
  if (list.empty() || list == "*") {
    filter.all = true;
    return filter;
  }
  for (;;) {
    size_t comma = list.find(',');
    std::string piece = lower(trim_unicode(list.substr(0, comma)));
    if (!piece.empty()) filter.extensions.push_back(std::move(piece));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return filter;
}

bool filter_matches(const Filter& filter, std::string_view name) {
  if (!is_valid_utf8(name)) return false;
  if (filter.all) return true;
  size_t dot = name.rfind('.');
  // No dot, or only a leading one (".csv"): no extension.
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view extension = name.substr(dot + 1);
  if (extension.empty()) return false;
  const std::string lowered = lower(extension);
  for (const std::string& wanted : filter.extensions) {
    if (wanted == lowered) return true;
  }
  return false;
}

// The components of `full_path`, without the empty one of a trailing separator.
std::vector<fs::path> components(const fs::path& full_path) {
  std::vector<fs::path> out;
  for (const fs::path& component : full_path) {
    if (!component.empty()) out.push_back(component);
  }
  return out;
}

// Whether `full_path` is `base` or lies below it, component by component.
bool at_or_below(const fs::path& full_path, const std::vector<fs::path>& base) {
  const std::vector<fs::path> parts = components(full_path);
  return parts.size() >= base.size() && std::equal(base.begin(), base.end(), parts.begin());
}

using Identity = std::pair<uint64_t, uint64_t>;  // device, inode

// The watched folder, when the settings name one that exists.
std::optional<fs::path> watched_folder(const Settings& ajustes) {
  if (is_blank(ajustes.carpeta)) return std::nullopt;
  fs::path watched = platform::path_from_text(ajustes.carpeta);
  std::optional<platform::FileInfo> info = platform::file_info(watched);
  if (!info || !info->is_directory) return std::nullopt;
  return watched;
}

// Whether a file modified at `mtime_ms` may still be being written: changed
// in the last 2 s before `now_ms`. A time beyond the clock (a file from a
// machine set ahead) is old.
bool too_fresh(int64_t mtime_ms, int64_t now_ms) {
  return mtime_ms >= now_ms - kMinAgeSecs * 1000 && mtime_ms <= now_ms;
}

// Whole milliseconds of a time in nanoseconds, rounded down (before 1970 too).
int64_t floor_ms_of_ns(int64_t ns) {
  constexpr int64_t kNsPerMs = 1000000;
  return ns / kNsPerMs - (ns % kNsPerMs < 0 ? 1 : 0);
}

// One walk of a folder tree, depth first without recursion, so that no tree
// can exhaust the stack. Folders are entered once each, by identity, so a
// link loop ends.
struct Walk {
  struct Level {
    fs::path dir;
    fs::path below;           // `dir` below the folder walked
    bool holds_skip = false;  // the skipped entry stands in this folder
    // The names of the folder's entries, each ended by a NUL (no name holds
    // one): a folder of many files costs their names, not a path each.
    ScanMemory::Paths names;
    size_t next = 0;  // where the next name starts
  };
  fs::path skip_name;                 // empty when nothing is skipped
  std::vector<fs::path> skip_parent;  // the folder that holds it, by components
  std::set<Identity> entered;
  std::vector<Level> stack;

  // Goes down into `dir` unless it was entered already.
  void enter(fs::path dir, fs::path below, const platform::FileInfo& info) {
    if (!entered.insert({info.device, info.inode}).second) return;
    Level level{std::move(dir), std::move(below), false, {}, 0};
    level.holds_skip = !skip_name.empty() && components(level.dir) == skip_parent;
    platform::list_dir_each(level.dir, [&](platform::NameView name) {
      level.names.append(name);
      level.names.push_back(0);
    });
    stack.push_back(std::move(level));
  }
};

// What the walk hands on of each regular file: its path, the same path
// below the folder walked, and its attributes.
using FoundFile = std::function<void(const fs::path& file, const fs::path& below,
                                     const platform::FileInfo& info)>;

// Hands every regular file below `folder` outside `skip` to `found`: the
// walk of collect_files.
void walk_files(const fs::path& folder, const fs::path& skip, const FoundFile& found) {
  // Only `skip` itself is ever met as an entry, in its parent folder: the
  // walk never goes below it. So each folder is compared once, not each file.
  Walk walk;
  walk.skip_parent = components(skip);
  if (!walk.skip_parent.empty() && at_or_below(folder, walk.skip_parent)) return;
  if (!walk.skip_parent.empty()) {
    walk.skip_name = walk.skip_parent.back();
    walk.skip_parent.pop_back();
  }

  std::optional<platform::FileInfo> root = platform::file_info(folder);
  if (!root || !root->is_directory) return;
  walk.enter(folder, fs::path(), *root);
  // A link elsewhere in the tree may lead into `skip`; it is never walked.
  if (std::optional<platform::FileInfo> skipped = platform::file_info(skip);
      skipped && skipped->is_directory) {
    walk.entered.insert({skipped->device, skipped->inode});
  }

  while (!walk.stack.empty()) {
    Walk::Level& top = walk.stack.back();
    if (top.next == top.names.size()) {
      walk.stack.pop_back();
      continue;
    }
    const size_t end = top.names.find(fs::path::value_type{0}, top.next);
    const fs::path name(platform::NameView(top.names).substr(top.next, end - top.next));
    top.next = end + 1;
    if (top.holds_skip && platform::same_entry_name(name, walk.skip_name)) continue;
    fs::path entry = top.dir / name;
    std::optional<platform::FileInfo> info = platform::file_info(entry);
    if (!info) continue;
    if (info->is_directory) {
      walk.enter(std::move(entry), top.below / name, *info);  // `top` is not used past this point
    } else if (info->is_regular) {
      found(entry, top.below / name, *info);
    }
  }
}

}  // namespace

void collect_files(const fs::path& folder, const fs::path& skip, std::vector<fs::path>& list) {
  walk_files(folder, skip, [&](const fs::path& file, const fs::path&, const platform::FileInfo&) {
    list.push_back(file);
  });
}

bool extension_matches(std::string_view name, std::string_view extensiones) {
  return filter_matches(make_filter(extensiones), name);
}

namespace {

// Hands each file below `watched` outside `watched`/"uploaded" that the
// extension list takes to `found`, in listing order: what a scan would send
// and the status counts as pending.
void walk_candidates(const fs::path& watched, std::string_view extensiones,
                     const FoundFile& found) {
  const Filter filter = make_filter(extensiones);
  walk_files(watched, watched / "uploaded",
             [&](const fs::path& file, const fs::path& below, const platform::FileInfo& info) {
               std::optional<std::string> name = platform::file_name_text(file);
               if (name && !name->empty() && filter_matches(filter, *name)) {
                 found(file, below, info);
               }
             });
}

// The path of the memory's file `i` below the watched folder.
platform::NameView path_below(const ScanMemory& memory, size_t i) {
  const size_t from = i == 0 ? 0 : memory.files[i - 1].path_end;
  return platform::NameView(memory.paths).substr(from, memory.files[i].path_end - from);
}

// Sets `memory.by_path` to the places of its files in the order of their
// paths.
void index_by_path(ScanMemory& memory) {
  memory.by_path.resize(memory.files.size());
  std::iota(memory.by_path.begin(), memory.by_path.end(), size_t{0});
  std::sort(memory.by_path.begin(), memory.by_path.end(),
            [&](size_t a, size_t b) { return path_below(memory, a) < path_below(memory, b); });
}

// The place in `memory.files` of the file at `below`, when it has one.
std::optional<size_t> find_file(const ScanMemory& memory, platform::NameView below) {
  auto it = std::lower_bound(
      memory.by_path.begin(), memory.by_path.end(), below,
      [&](size_t i, platform::NameView wanted) { return path_below(memory, i) < wanted; });
  if (it == memory.by_path.end() || path_below(memory, *it) != below) return std::nullopt;
  return *it;
}

// Whether two spellings of a folder name the same path, component by
// component (a trailing separator aside).
bool same_folder(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

// Lists the candidates of `watched` into the memory, as the files of its
// new listing, each with the look a scan took of it before when it still
// looks so, else with a first look, taken as the listing read its
// attributes. What the memory held of files no longer listed is
// forgotten, their failures included; so is all of it when the watched
// folder is another.
void list_candidates(ScanMemory& memory, const fs::path& watched, std::string_view extensiones,
                     const ScanClock& clock) {
  if (!same_folder(memory.folder, watched)) {
    ScanMemory afresh;
    afresh.deliveries = memory.deliveries;
    std::swap(memory, afresh);  // as below
  }
  ScanMemory listed;
  listed.folder = watched;
  listed.deliveries = memory.deliveries;
  // As many as last time, most often: no growth to pay for.
  listed.paths.reserve(memory.paths.size());
  listed.files.reserve(memory.files.size());
  walk_candidates(watched, extensiones,
                  [&](const fs::path&, const fs::path& below, const platform::FileInfo& info) {
                    const platform::FileStamp stamp = platform::stamp_of(info);
                    const std::optional<size_t> before = find_file(memory, below.native());
                    const ScanMemory::Look look =
                        before && memory.files[*before].look.stamp == stamp
                            ? memory.files[*before].look
                            : ScanMemory::Look{stamp, clock.now_ms()};
                    listed.paths += below.native();
                    listed.files.push_back({listed.paths.size(), look});
                  });
  index_by_path(listed);
  listed.strikes = std::move(memory.strikes);
  std::erase_if(listed.strikes, [&](const auto& e) { return !find_file(listed, e.first); });
  // Swapped, not assigned: a string assigned a short one keeps its own
  // buffer, and the old listing's would stay.
  std::swap(memory, listed);
}

// Forgets the files marked in `filed`: they are no longer where the memory
// has them.
void forget_filed(ScanMemory& memory, const std::vector<bool>& filed) {
  const size_t kept_count = static_cast<size_t>(std::count(filed.begin(), filed.end(), false));
  if (kept_count == memory.files.size()) return;
  ScanMemory kept;
  kept.folder = std::move(memory.folder);
  kept.strikes = std::move(memory.strikes);
  kept.deliveries = memory.deliveries;
  kept.files.reserve(kept_count);
  for (size_t i = 0; i < memory.files.size(); ++i) {
    if (filed[i]) continue;
    kept.paths += path_below(memory, i);
    kept.files.push_back({kept.paths.size(), memory.files[i].look});
  }
  index_by_path(kept);
  std::swap(memory, kept);  // as in list_candidates
}

// A file of the listing as a scan handles it: its place in the memory, its
// path below the watched folder and in full, and its name as text.
struct Candidate {
  size_t index = 0;
  fs::path below;
  fs::path path;
  std::string name;
};

// Takes the lock that keeps the scans of copies sharing the data folder
// apart. Where the lock file cannot be made (no data folder), the scan runs
// all the same, kept apart only from the scans of this process; that is
// written down, as another copy could then send a file twice. Nothing when
// another copy holds it for longer than the state allows (stopped in a
// debugger, or suspended): this scan is skipped, which is written down
// once, until a scan takes the lock again.
std::optional<platform::FileLock> lock_scans_across_copies(AppState& state) {
  platform::FileLock lock;
  const platform::Status locked = platform::lock_file(
      state.dir_datos / kScanLockName, &lock, std::chrono::milliseconds(state.scan_lock_wait_ms));
  if (locked.kind == FailureKind::held_elsewhere) {
    if (!state.scan_held_elsewhere.exchange(true)) {
      note_failure(state.dir_datos,
                   std::string("no se escanea mientras otra copia del programa tiene ") +
                       kScanLockName + " (se intenta en cada intervalo)",
                   locked);
    }
    return std::nullopt;
  }
  state.scan_held_elsewhere = false;
  if (!locked.ok) {
    note_failure(state.dir_datos, std::string("no se pudo tomar ") + kScanLockName, locked);
  }
  return lock;
}

// The longest wait a Retry-After may ask for.
constexpr int64_t kMostRetryAfterMs = 3600 * 1000;
// A file the service keeps failing on is set aside after this many
// attempts, once it has taken other files meanwhile.
constexpr uint32_t kStrikesToSetAside = 5;
// A file that has looked the same this long has stopped changing.
constexpr int64_t kSettleMs = kMinAgeSecs * 1000;

// The wait's reason as the page tells it apart, and in the words of its
// record (without the status, which the wait keeps apart).
std::pair<std::string, std::string> wait_cause(const Attempt& a, const std::string& fichero,
                                               bool system_roots) {
  const TroubleFacts facts{.host = url_host(a.url), .file = fichero};
  switch (a.verdict) {
    case Verdict::busy:
      return {"ocupado",
              trouble_text(a.http == 503 ? Trouble::unavailable : Trouble::busy, facts).what};
    case Verdict::key_refused:
      return {"clave", trouble_text(Trouble::key_refused, facts).what};
    case Verdict::wrong_address:
      return {"direccion", trouble_text(Trouble::wrong_address, facts).what};
    case Verdict::diverted:
      return {"desvio", trouble_text(Trouble::diverted, facts).what};
    case Verdict::file_fault:
      return {"fallo", trouble_text(Trouble::service_fault, facts).what};
    default:
      break;
  }
  const TroubleFacts said = failure_facts(a.url, a.failure, system_roots);
  return {"sin-respuesta", trouble_text(trouble_of(a.failure.kind), said).what};
}

// How the scan of one folder goes: what it met, and where it stopped.
struct Pass {
  AppState& state;
  const Uploader& upload;
  const ScanClock& clock;
  fs::path watched;
  bool after_wait = false;  // the files waited for the service before this scan
  bool verdict = false;     // some file got a verdict from the service
  bool attempted = false;   // some file was sent
  uint32_t faults_in_a_row = 0;
  std::optional<Attempt> stop = std::nullopt;  // why the scan stopped before its end
  std::string stop_name = {};                  // the file it stopped on
  // Verdicts still to be filed, from the journal and this scan.
  std::vector<JournalEntry> unfiled = {};
  bool noted = false;  // the journal has steps of this scan
  // By place in the memory: the files filed away by this scan, and those
  // the journal had judged, which are not sent again.
  std::vector<bool> filed = {};
  std::vector<bool> judged = {};
};

// The memory's file `i` as a scan handles it.
Candidate candidate_at(const Pass& pass, size_t i) {
  Candidate c{i, fs::path(path_below(pass.state.scan_memory, i)), {}, {}};
  c.path = pass.watched / c.below;
  // The listing took only names that are text.
  c.name = platform::file_name_text(c.path).value_or(std::string());
  return c;
}

// Writes a step of this scan in the journal.
void note_step(Pass& pass, const JournalEntry& step) {
  (void)journal_note(pass.state.dir_datos, step);
  pass.noted = true;
}

// The journal's verdict on the version `stamp` of `file`, when it has one
// that was not filed.
const JournalEntry* unfiled_of(const Pass& pass, const fs::path& file,
                               const platform::FileStamp& stamp) {
  for (const JournalEntry& e : pass.unfiled) {
    if (e.stamp == stamp && e.file == file) return &e;
  }
  return nullptr;
}

// Files `file` where `filing` says, and keeps the journal's word of it: a
// verdict not filed stays in the journal, so that the file is filed later
// and never sent again. The failure is written down once, when it is new.
void file_away(Pass& pass, const Candidate& c, const platform::FileStamp& stamp, Filing filing) {
  const fs::path& dir_datos = pass.state.dir_datos;
  const bool known = unfiled_of(pass, c.path, stamp) != nullptr;
  const JournalEntry verdict{
      filing == Filing::accepted ? JournalStep::delivered : JournalStep::refused, c.path, stamp};
  if (!known) note_step(pass, verdict);
  const fs::path target = filing_target(pass.watched, c.below, filing);
  if (platform::Status moved = move_file(c.path, target); !moved.ok) {
    if (!known) {
      pass.unfiled.push_back(verdict);
      note_failure(
          dir_datos,
          trouble_message(Trouble::not_moved, {.file = c.name,
                                               .folder = platform::path_text(target.parent_path()),
                                               .detail = moved.message}),
          platform::Status::Error({}));
    }
    return;
  }
  pass.filed[c.index] = true;
  std::erase_if(pass.unfiled, [&](const JournalEntry& e) { return e.file == c.path; });
  note_step(pass, {JournalStep::filed, c.path, stamp});
}

// Takes a look at the memory's file `i` as it is (`stamp`) at `now`: the
// look since which it has looked so.
const ScanMemory::Look& look_at(ScanMemory& memory, size_t i, const platform::FileStamp& stamp,
                                int64_t now) {
  ScanMemory::Look& look = memory.files[i].look;
  if (look.stamp != stamp) look = {stamp, now};
  return look;
}

// Whether `c` has looked as it does now for long enough to be sent.
bool settled(Pass& pass, const Candidate& c, const platform::FileStamp& stamp) {
  const int64_t now = pass.clock.now_ms();
  const ScanMemory::Look& look = look_at(pass.state.scan_memory, c.index, stamp, now);
  return now - look.since_ms >= kSettleMs && !too_fresh(floor_ms_of_ns(stamp.mtime_ns), now);
}

// One file sent: what came of it, for which version, and whether it is set
// aside.
struct Sent {
  Attempt attempt;
  platform::FileStamp stamp;
  bool set_aside = false;
};

// Counts a failure of the service on this version of the file (`below` the
// watched folder), or clears the count: true when it is set aside now.
bool set_aside_now(ScanMemory& memory, const fs::path& below, const Sent& sent) {
  if (sent.attempt.verdict != Verdict::file_fault) {
    memory.strikes.erase(below.native());
    return false;
  }
  auto [it, first] = memory.strikes.try_emplace(below.native());
  ScanMemory::Strikes& strikes = it->second;
  if (first || strikes.stamp != sent.stamp) strikes = {sent.stamp, 0, memory.deliveries};
  ++strikes.count;
  // Only while the service takes other files is the fault this file's.
  if (strikes.count < kStrikesToSetAside || memory.deliveries == strikes.deliveries_before) {
    return false;
  }
  memory.strikes.erase(it);
  return true;
}

// Sends `c` when it has stopped changing and no other program writes it,
// and records the attempt; nothing when it was not sent. The file is closed
// again on return, so that it can be moved (Windows moves no open file).
std::optional<Sent> send_when_settled(Pass& pass, const Candidate& c) {
  // Held open while it travels, so that every base address reads the same
  // file, and so that no other program opens it for writing meanwhile.
  const platform::RangeFile open(c.path, platform::Sharing::no_writers);
  if (!open.ok() || !settled(pass, c, open.stamp())) return std::nullopt;
  // The settings of this moment: a setting saved during a scan counts from
  // the next file on.
  const UploadContext ctx = upload_context(pass.state);
  Sent sent{{}, open.stamp(), false};
  note_step(pass, {JournalStep::sending, c.path, sent.stamp});
  sent.attempt = pass.upload(c.name, open, ctx);
  if (sent.attempt.verdict == Verdict::unread) return std::nullopt;
  ScanMemory& memory = pass.state.scan_memory;
  sent.set_aside = set_aside_now(memory, c.below, sent);
  if (sent.attempt.verdict == Verdict::delivered) ++memory.deliveries;
  record_attempt(ctx, sent.attempt, c.name, Origin::automatic, sent.set_aside);
  return sent;
}

// Files what the service has judged already and is still where it was
// (its move failed, or the program ended before it), before anything is
// sent; those files are marked judged. Their stamps are the listing's: no
// look has been taken since.
void file_judged(Pass& pass) {
  if (pass.unfiled.empty()) return;
  const ScanMemory& memory = pass.state.scan_memory;
  // The journal's verdict on each file as listed; a path is made only for a
  // file whose stamp the journal has.
  std::vector<std::pair<size_t, JournalEntry>> found;
  for (size_t i = 0; i < memory.files.size(); ++i) {
    const platform::FileStamp& listed = memory.files[i].look.stamp;
    const bool maybe = std::any_of(pass.unfiled.begin(), pass.unfiled.end(),
                                   [&](const JournalEntry& e) { return e.stamp == listed; });
    if (!maybe) continue;
    if (const JournalEntry* judged =
            unfiled_of(pass, pass.watched / path_below(memory, i), listed)) {
      found.emplace_back(i, *judged);
    }
  }
  // A version that is no longer there (deleted, or changed since) has
  // nothing left to file: the journal forgets it.
  std::erase_if(pass.unfiled, [&](const JournalEntry& e) {
    return std::none_of(found.begin(), found.end(), [&](const auto& f) { return f.second == e; });
  });
  for (const auto& [i, judged] : found) {
    pass.judged[i] = true;
    file_away(pass, candidate_at(pass, i), judged.stamp,
              judged.paso == JournalStep::delivered ? Filing::accepted : Filing::refused);
  }
}

// Handles one candidate; false when the scan stops here.
bool handle(Pass& pass, const Candidate& c) {
  const std::optional<Sent> sent = send_when_settled(pass, c);
  if (!sent) return true;
  pass.attempted = true;
  const Verdict verdict = sent->attempt.verdict;
  if (const Filing filing = filing_of(verdict, sent->set_aside); filing != Filing::stays) {
    pass.verdict = true;
    pass.faults_in_a_row = 0;
    judged_note(pass.state.juzgados, filing == Filing::accepted, c.name);
    // Bytes that arrived while the file travelled were not sent, nor was a
    // file put in its place (even of the same size, within the same
    // second): filing it away would lose them, so it stays, a new version
    // for a later scan.
    std::optional<platform::FileInfo> after = platform::file_info(c.path);
    if (after && after->is_regular && platform::stamp_of(*after) == sent->stamp) {
      file_away(pass, c, sent->stamp, filing);
    }
    return true;
  }
  // No verdict. Either no file can go now, or the service fails on more
  // than this one: a second failure in a row, or the first try after a wait.
  const bool faults = verdict == Verdict::file_fault &&
                      (++pass.faults_in_a_row >= 2 || (pass.after_wait && !pass.verdict));
  if (concerns_service(verdict) || faults) {
    pass.stop = sent->attempt;
    pass.stop_name = c.name;
    return false;
  }
  return true;
}

// What the scan leaves for the next: the files wait for the service when
// it stopped on it, and no longer once a verdict came or nothing was tried.
void settle_wait(Pass& pass, const Settings& ajustes) {
  ServiceWait& espera = pass.state.espera;
  if (!pass.stop) {
    if (pass.verdict || !pass.attempted) wait_end(espera);
    return;
  }
  const std::optional<Wait> before = wait_view(espera);
  Wait w;
  std::tie(w.motivo, w.causa) =
      wait_cause(*pass.stop, pass.stop_name, current_network(pass.state).system_roots);
  w.http = pass.stop->http;
  w.fallos = (before ? before->fallos : 0) + 1;
  const int64_t interval_ms =
      static_cast<int64_t>(std::clamp<uint64_t>(ajustes.intervalo_seg, 5, 3600)) * 1000;
  w.hasta_ms = pass.clock.now_ms() +
               wait_length_ms(*pass.stop, w.fallos, interval_ms, pass.state.wait_cap_ms);
  wait_start(espera, std::move(w));
}

// The places of the files to send, in listing order, but those that the
// service failed on after the others, so that one file it cannot take holds
// none of the rest up.
ScanMemory::Paged<size_t> sending_order(const Pass& pass) {
  const ScanMemory& memory = pass.state.scan_memory;
  ScanMemory::Paged<size_t> order;
  for (const bool struck : {false, true}) {
    for (size_t i = 0; i < memory.files.size(); ++i) {
      if (!pass.judged[i] && memory.strikes.contains(path_below(memory, i)) == struck) {
        order.push_back(i);
      }
    }
  }
  return order;
}

// Pauses the scan once, until the files it has just seen for the first time
// (or seen changed) have looked the same, and stayed unmodified, for long
// enough, so that a new file goes in this scan rather than an interval later.
void let_new_files_settle(Pass& pass, const ScanMemory::Paged<size_t>& order) {
  const int64_t now = pass.clock.now_ms();
  int64_t until = now;
  for (const size_t i : order) {
    const ScanMemory::Look& look = pass.state.scan_memory.files[i].look;
    const int64_t modified = floor_ms_of_ns(look.stamp.mtime_ns);
    // A time beyond the clock is old: it holds nothing up.
    const int64_t unmodified_since =
        modified <= now ? std::max(look.since_ms, modified + 1) : look.since_ms;
    until = std::max(until, unmodified_since + kSettleMs);
  }
  if (until > now) pass.clock.sleep_ms(until - now);
}

}  // namespace

uint64_t count_pending(const Settings& ajustes) {
  std::optional<fs::path> watched = watched_folder(ajustes);
  if (!watched) return 0;
  uint64_t count = 0;
  walk_candidates(*watched, ajustes.extensiones,
                  [&](const fs::path&, const fs::path&, const platform::FileInfo&) { ++count; });
  return count;
}

std::string watched_folder_problem(const Settings& ajustes) {
  const std::string& carpeta = ajustes.carpeta;
  if (is_blank(carpeta)) return {};
  const fs::path folder = platform::path_from_text(carpeta);
  const std::optional<platform::FileInfo> info = platform::file_info(folder);
  TroubleFacts facts{.folder = carpeta};
  if (!info) return trouble_phrase(Trouble::folder_missing, facts);
  if (!info->is_directory) return trouble_phrase(Trouble::folder_not_folder, facts);
  std::error_code ec;
  fs::directory_iterator listing(folder, ec);
  if (ec) {
    facts.detail = ec.message();
    return trouble_phrase(Trouble::folder_unreadable, facts);
  }
  // Files are filed into these two; a file of the same name stops that.
  for (const fs::path& filed : {folder / "uploaded", folder / "uploaded" / "rechazados"}) {
    const std::optional<platform::FileInfo> held = platform::file_info(filed);
    if (held && !held->is_directory) {
      facts.file = platform::path_text(filed);
      return trouble_phrase(Trouble::folder_blocked, facts);
    }
  }
  return {};
}

std::string check_folder_to_watch(const Settings& ajustes) {
  std::string problem = watched_folder_problem(ajustes);
  if (!problem.empty() || is_blank(ajustes.carpeta)) return problem;
  // The first file sent would make it; making it now is the one test that
  // holds on every system (access lists, read-only mounts, and root, for
  // whom permission bits say nothing).
  const fs::path folder = platform::path_from_text(ajustes.carpeta);
  const fs::path uploaded = folder / "uploaded";
  if (platform::file_info(uploaded)) return {};
  if (const platform::Status made = platform::create_directories(uploaded); !made.ok) {
    return trouble_phrase(
        Trouble::folder_not_filing,
        {.file = platform::path_text(uploaded), .folder = ajustes.carpeta, .detail = made.message});
  }
  return {};
}

void scan_folder_with(AppState& state, const Uploader& upload, const ScanClock& clock,
                      ScanAsk ask) {
  // One scan at a time: in this process, and across copies of the program
  // that share the data folder. Scans that overlapped would each send the
  // files that the other has listed but not yet filed away. A scan waits
  // for the running one to end and then lists the folder afresh, finding
  // its files filed. The system drops the lock of a copy that dies.
  std::lock_guard<std::mutex> one_scan(state.scan_mu);
  const std::optional<platform::FileLock> one_scan_across_copies = lock_scans_across_copies(state);
  if (!one_scan_across_copies) return;

  // A person asking ends the wait; the watch loop keeps to it, also when
  // another scan started one while this one waited for its turn.
  if (ask == ScanAsk::person) wait_retry_now(state.espera);
  const std::optional<Wait> waiting = wait_view(state.espera);
  if (waiting && clock.now_ms() < waiting->hasta_ms) return;

  const Settings ajustes = current_settings(state);
  if (is_blank(ajustes.api_key)) return;
  std::optional<fs::path> watched = watched_folder(ajustes);
  if (!watched) return;

  ScanMemory& memory = state.scan_memory;
  list_candidates(memory, *watched, ajustes.extensiones, clock);

  const std::vector<JournalEntry> journal = journal_read(state.dir_datos);
  Pass pass{.state = state,
            .upload = upload,
            .clock = clock,
            .watched = *watched,
            .after_wait = waiting.has_value(),
            .unfiled = unfiled_verdicts(journal),
            .filed = std::vector<bool>(memory.files.size()),
            .judged = std::vector<bool>(memory.files.size())};
  file_judged(pass);
  const ScanMemory::Paged<size_t> order = sending_order(pass);
  let_new_files_settle(pass, order);

  // The page tells "Subiendo N de M…" from here while the scan sends.
  struct CountShown {
    Progress& progress;
    ~CountShown() { progress_scan(progress, std::nullopt); }
  } count_shown{state.progreso};
  for (size_t n = 0; n < order.size(); ++n) {
    progress_scan(state.progreso, ScanCount{n + 1, order.size()});
    if (!handle(pass, candidate_at(pass, order[n]))) break;
  }
  settle_wait(pass, ajustes);
  forget_filed(memory, pass.filed);
  // The journal keeps what is still to be filed, and nothing else: it is
  // written again only when it holds more than that.
  if (pass.noted || journal.size() != pass.unfiled.size()) {
    if (Status kept = journal_keep(state.dir_datos, pass.unfiled); !kept.ok) {
      note_failure(state.dir_datos, "no se pudo reescribir envios.jsonl", kept);
    }
  }
}

const ScanClock& system_scan_clock() {
  static const ScanClock clock{[] { return now_ms(); }, [](int64_t ms) { platform::sleep_ms(ms); }};
  return clock;
}

void scan_folder(AppState& state, ScanAsk ask) {
  scan_folder_with(
      state,
      [](const std::string& fichero, const platform::RangeFile& file, const UploadContext& ctx) {
        return send_open_file(ctx, fichero, Origin::automatic, file);
      },
      system_scan_clock(), ask);
}

bool scan_due(int64_t now, int64_t last, bool vigilando, uint64_t intervalo_seg) {
  if (!vigilando) return false;
  const int64_t interval = static_cast<int64_t>(std::clamp<uint64_t>(intervalo_seg, 5, 3600));
  return now - last >= interval;
}

int64_t wait_length_ms(const Attempt& stop, uint32_t fallos, int64_t interval_ms, int64_t cap_ms) {
  // The service knows best when it will be back, even beyond our cap.
  if (stop.retry_after_ms)
    return std::clamp<int64_t>(*stop.retry_after_ms, 1000, kMostRetryAfterMs);
  // A refused key is mended by a person: until the settings are saved, at
  // most the cap.
  if (stop.verdict == Verdict::key_refused) return cap_ms;
  int64_t length = std::min(interval_ms, cap_ms);
  for (uint32_t i = 1; i < fallos && length < cap_ms; ++i) length *= 2;
  return std::min(length, cap_ms);
}

void watch_tick(AppState& state, const Uploader& upload, const ScanClock& clock, int64_t* last_ms) {
  // Records the history could not take yet go as soon as it takes them,
  // whether or not anything is watched.
  history_append_waiting(state.dir_datos);
  const uint64_t intervalo_seg = current_settings(state).intervalo_seg;
  if (!state.vigilando.load()) return;
  const int64_t now = clock.now_ms();
  const std::optional<Wait> waiting = wait_view(state.espera);
  // While the files wait, the wait says when to try again, not the interval.
  const bool due = waiting ? now >= waiting->hasta_ms
                           : scan_due(now / 1000, *last_ms / 1000, true, intervalo_seg);
  if (!due) return;
  scan_folder_with(state, upload, clock);
  *last_ms = clock.now_ms();
}

void watch_loop(std::shared_ptr<AppState> state) {
  int64_t last_ms = 0;  // end of the last scan this loop ran
  const Uploader upload = [](const std::string& fichero, const platform::RangeFile& file,
                             const UploadContext& ctx) {
    return send_open_file(ctx, fichero, Origin::automatic, file);
  };
  for (;;) {
    platform::sleep_ms(2000);
    watch_tick(*state, upload, system_scan_clock(), &last_ms);
  }
}
