// The parts of the platform layer that are the same on every OS.
#include "platform/platform.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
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
  // The copy goes to a name of its own beside the target and replaces it
  // only when whole: a copy cut short (a full disk) never takes the place of
  // the earlier file. (It also avoids libstdc++'s overwrite_existing, which
  // fails on Windows.)
  static std::atomic<uint64_t> counter{0};
  static const uint64_t salt = std::random_device{}();
  path tmp = to;
  tmp += ".tmp" + std::to_string(salt % 1000000) + "-" + std::to_string(counter++);
  std::error_code ec;
  std::filesystem::copy_file(from, tmp, ec);
  Status s = ec ? Status::Error(ec.message()) : rename_replace(tmp, to);
  if (!s.ok) std::filesystem::remove(tmp, ec);
  return s;
}

void sleep_ms(int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void exit_process(int status) {
  // No atexit handlers or static destructors while other threads still run.
  std::fflush(stderr);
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
