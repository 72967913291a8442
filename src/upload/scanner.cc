#include "upload/scanner.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "base/text.h"
#include "base/unicode_lower.h"
#include "core/app_state.h"
#include "core/settings.h"
#include "history/failure_log.h"
#include "platform/file_range.h"
#include "platform/platform.h"
#include "upload/disposal.h"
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

// `full_path` without the leading components of `base`, which it lies below.
fs::path relative_below(const fs::path& full_path, const fs::path& base) {
  const std::vector<fs::path> parts = components(full_path);
  fs::path rest;
  for (size_t i = components(base).size(); i < parts.size(); ++i) rest /= parts[i];
  return rest;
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

// Whether a file modified at `mtime` may still be being written: changed in
// the last 2 s before the listing, or since (uploads can take minutes). Times
// are whole seconds, so "2 s" holds a file until its second is more than 2 s
// gone. A time beyond the clock (a file from a machine set ahead) is old.
bool too_fresh(int64_t mtime, int64_t listed_at, int64_t now) {
  return mtime >= listed_at - kMinAgeSecs && mtime <= now;
}

// Whole seconds of a time in nanoseconds, rounded down (before 1970 too).
int64_t floor_secs(int64_t ns) {
  constexpr int64_t kNs = 1000000000;
  return ns / kNs - (ns % kNs < 0 ? 1 : 0);
}

// One walk of a folder tree, depth first without recursion, so that no tree
// can exhaust the stack. Folders are entered once each, by identity, so a
// link loop ends.
struct Walk {
  struct Level {
    fs::path dir;
    bool holds_skip = false;  // the skipped entry stands in this folder
    std::vector<fs::path> names;
    size_t next = 0;
  };
  fs::path skip_name;                 // empty when nothing is skipped
  std::vector<fs::path> skip_parent;  // the folder that holds it, by components
  std::set<Identity> entered;
  std::vector<Level> stack;

  // Goes down into `dir` unless it was entered already.
  void enter(fs::path dir, const platform::FileInfo& info) {
    if (!entered.insert({info.device, info.inode}).second) return;
    Level level{std::move(dir), false, {}, 0};
    level.holds_skip = !skip_name.empty() && components(level.dir) == skip_parent;
    platform::list_dir(level.dir, &level.names);
    stack.push_back(std::move(level));
  }
};

}  // namespace

void collect_files(const fs::path& folder, const fs::path& skip, std::vector<fs::path>& list) {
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
  walk.enter(folder, *root);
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
    const fs::path& name = top.names[top.next++];
    if (top.holds_skip && platform::same_entry_name(name, walk.skip_name)) continue;
    fs::path entry = top.dir / name;
    std::optional<platform::FileInfo> info = platform::file_info(entry);
    if (!info) continue;
    if (info->is_directory) {
      walk.enter(std::move(entry), *info);  // `top` and `name` are not used past this point
    } else if (info->is_regular) {
      list.push_back(std::move(entry));
    }
  }
}

bool extension_matches(std::string_view name, std::string_view extensiones) {
  return filter_matches(make_filter(extensiones), name);
}

namespace {

// A file of the watched folder that the extension list takes.
struct Candidate {
  fs::path path;
  std::string name;
};

// The candidates below `watched` outside `watched`/"uploaded", in listing
// order: what a scan would send and the status counts as pending.
std::vector<Candidate> candidates(const fs::path& watched, std::string_view extensiones) {
  std::vector<fs::path> files;
  collect_files(watched, watched / "uploaded", files);
  const Filter filter = make_filter(extensiones);
  std::vector<Candidate> out;
  for (fs::path& file : files) {
    std::optional<std::string> name = platform::file_name_text(file);
    if (name && !name->empty() && filter_matches(filter, *name)) {
      out.push_back({std::move(file), std::move(*name)});
    }
  }
  return out;
}

// Takes the lock that keeps the scans of copies sharing the data folder
// apart. Where the lock file cannot be made (no data folder), the scan runs
// all the same, kept apart only from the scans of this process; that is
// written down, as another copy could then send a file twice.
platform::FileLock lock_scans_across_copies(const fs::path& dir_datos) {
  platform::FileLock lock;
  if (platform::Status locked = platform::lock_file(dir_datos / kScanLockName, &lock); !locked.ok) {
    note_failure(dir_datos, std::string("no se pudo tomar ") + kScanLockName, locked);
  }
  return lock;
}

// Moves a file that was sent by its outcome: uploaded below
// `watched`/"uploaded", rejected below `watched`/"uploaded"/"rechazados",
// at the same place relative to `watched`. Any other outcome leaves it for
// the next scan.
void file_away(const fs::path& dir_datos, const fs::path& watched, const Candidate& sent,
               Outcome estado) {
  const fs::path accepted_dir = watched / "uploaded";
  fs::path target;
  if (estado == Outcome::uploaded) {
    target = accepted_dir / relative_below(sent.path, watched);
  } else if (estado == Outcome::rejected) {
    target = accepted_dir / "rechazados" / relative_below(sent.path, watched);
  } else {
    return;
  }
  // A file that stays is sent again by every later scan while the move
  // fails: that is written down.
  if (platform::Status moved = move_file(sent.path, target); !moved.ok) {
    note_failure(dir_datos, "no se pudo mover " + sent.name, moved);
  }
}

}  // namespace

uint64_t count_pending(const Settings& ajustes) {
  std::optional<fs::path> watched = watched_folder(ajustes);
  return watched ? candidates(*watched, ajustes.extensiones).size() : 0;
}

void scan_folder_with(AppState& state, const Uploader& upload) {
  // One scan at a time: in this process, and across copies of the program
  // that share the data folder. Scans that overlapped would each send the
  // files that the other has listed but not yet filed away. A scan waits
  // for the running one to end and then lists the folder afresh, finding
  // its files filed. The system drops the lock of a copy that dies.
  std::lock_guard<std::mutex> one_scan(state.scan_mu);
  const platform::FileLock one_scan_across_copies = lock_scans_across_copies(state.dir_datos);

  const Settings ajustes = current_settings(state);
  if (is_blank(ajustes.api_key)) return;
  std::optional<fs::path> watched = watched_folder(ajustes);
  if (!watched) return;

  const std::vector<Candidate> pending = candidates(*watched, ajustes.extensiones);
  // Taken after the listing, so that a file touched while it ran counts as
  // fresh rather than as dated in the future.
  const int64_t listed_at = static_cast<int64_t>(now_secs());

  // The page tells "Subiendo N de M…" from here while the scan sends.
  struct CountShown {
    Progress& progress;
    ~CountShown() { progress_scan(progress, std::nullopt); }
  } count_shown{state.progreso};
  for (size_t i = 0; i < pending.size(); ++i) {
    const auto& [file, name] = pending[i];
    std::optional<UploadRecord> reg;
    platform::FileStamp sent;
    {
      // Held open while it travels, so that every base address reads the
      // same file; closed before the file is moved.
      const platform::RangeFile open(file);
      if (!open.ok()) continue;
      sent = open.stamp();
      if (too_fresh(floor_secs(sent.mtime_ns), listed_at, static_cast<int64_t>(now_secs()))) {
        continue;
      }
      progress_scan(state.progreso, ScanCount{i + 1, pending.size()});
      reg = upload(name, open);
    }
    if (!reg) continue;
    // Bytes that arrived while the file travelled were not sent, nor was a
    // file put in its place (even of the same size, within the same second):
    // filing it away now would lose them, so it stays for the next scan.
    std::optional<platform::FileInfo> after = platform::file_info(file);
    if (!after || !after->is_regular || platform::stamp_of(*after) != sent) continue;
    file_away(state.dir_datos, *watched, pending[i], reg->estado);
  }
}

void scan_folder(AppState& state) {
  scan_folder_with(state, [&state](const std::string& fichero, const platform::RangeFile& file) {
    return upload_open_file(state, fichero, Origin::automatic, file, state.client);
  });
}

bool scan_due(int64_t now, int64_t last, bool vigilando, uint64_t intervalo_seg) {
  if (!vigilando) return false;
  const int64_t interval = static_cast<int64_t>(std::clamp<uint64_t>(intervalo_seg, 5, 3600));
  return now - last >= interval;
}

void watch_loop(std::shared_ptr<AppState> state) {
  int64_t last = 0;  // end of the last scan this loop ran
  for (;;) {
    platform::sleep_ms(2000);
    const uint64_t intervalo_seg = current_settings(*state).intervalo_seg;
    if (!scan_due(static_cast<int64_t>(now_secs()), last, state->vigilando.load(), intervalo_seg)) {
      continue;
    }
    scan_folder(*state);
    last = static_cast<int64_t>(now_secs());
  }
}
