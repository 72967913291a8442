// The parts of the platform layer that are the same on every OS.
#include "platform/platform.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/file_range.h"

namespace platform {

Status create_directories(const path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Status::Error(ec.message());
  return Status::Ok();
}

Status copy_replace(const path& from, const path& to) {
  // The copy goes to a name of its own beside the target and takes the
  // target's place only when whole and on disk: a copy cut short (a full
  // disk) never takes the place of the earlier file, and a power cut after
  // the rename finds the new content, not an empty file. (It also avoids
  // libstdc++'s overwrite_existing, which fails on Windows.)
  const path tmp = temporary_sibling(to);
  Status s = copy_to_new_file(from, tmp);
  if (s.ok) {
    s = rename_replace(tmp, to);
    if (!s.ok) (void)remove_file(tmp);  // the rename's failure is the one returned
  }
  return s;
}

path temporary_sibling(const path& file) {
  static std::atomic<uint64_t> counter{0};
  path tmp = file;
  tmp += ".tmp" + std::to_string(current_process_id()) + "-" + std::to_string(counter++);
  return tmp;
}

namespace {

// A temporary file beside another, as temporary_sibling names them:
// "<file>.tmp<writer>-<counter>".
struct Temporary {
  path file;
  // The writer's process id; one too large for 64 bits reads as the largest
  // (no process has that id).
  uint64_t writer = 0;
};

std::vector<Temporary> temporaries_beside(const path& file) {
  std::vector<Temporary> found;
  const std::optional<std::string> stem = file_name_text(file);
  if (!stem) return found;
  const std::string prefix = *stem + ".tmp";
  const path dir = file.has_parent_path() ? file.parent_path() : path(".");
  std::vector<path> names;
  if (!list_dir(dir, &names)) return found;
  auto digits = [](std::string_view d) {
    return !d.empty() && d.find_first_not_of("0123456789") == std::string_view::npos;
  };
  for (const path& name : names) {
    std::optional<std::string> text = file_name_text(name);
    if (!text || !text->starts_with(prefix)) continue;
    std::string_view rest = std::string_view(*text).substr(prefix.size());
    const size_t dash = rest.find('-');
    if (dash == std::string_view::npos || !digits(rest.substr(0, dash)) ||
        !digits(rest.substr(dash + 1))) {
      continue;
    }
    uint64_t writer = 0;
    if (std::from_chars(rest.data(), rest.data() + dash, writer).ec != std::errc()) {
      writer = UINT64_MAX;
    }
    found.push_back({dir / name, writer});
  }
  return found;
}

}  // namespace

void remove_stale_replacements(const path& file, int64_t min_age_secs) {
  const int64_t now = static_cast<int64_t>(wall_clock_secs());
  for (const Temporary& t : temporaries_beside(file)) {
    std::optional<FileInfo> info = file_info(t.file);
    if (!info || !info->is_regular) continue;
    // A writer that is gone never finishes its save, and a crash loop makes
    // such files faster than any age rule lets them go. One that cannot be
    // removed is tried again at the next start.
    if (process_gone(t.writer) || now - info->mtime_secs >= min_age_secs) {
      (void)remove_file(t.file);
    }
  }
}

void remove_unheld_temporaries(const path& file) {
  // Neither the process id in their names nor their age tells a live one:
  // the id may have gone to another process since, and an upload may take
  // hours. Only the hold does.
  for (const Temporary& t : temporaries_beside(file)) remove_file_unless_held(t.file);
}

bool list_dir(const path& dir, std::vector<path>* names) {
  return list_dir_each(dir, [&](NameView name) { names->emplace_back(name); });
}

void sleep_ms(int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void exit_process(int status) {
  // No atexit handlers or static destructors while other threads still run;
  // nothing of ours waits in a buffer (write_stderr_at_once).
  std::_Exit(status);
}

uint64_t wall_clock_secs() {
  using namespace std::chrono;
  const int64_t secs = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

Status RangeFile::read(uint64_t offset, size_t size, std::string* out) const {
  if (!ok_) {
    out->clear();
    return Status::Error("not open: " + path_text(path_));
  }
  out->resize(size);
  size_t got = 0;
  Status s = read_at(offset, out->data(), size, &got);
  if (!s.ok) {
    out->clear();
    return s;
  }
  out->resize(got);
  return s;
}

}  // namespace platform
