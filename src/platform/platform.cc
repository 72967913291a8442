// The parts of the platform layer that are the same on every OS.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/file_range.h"
#include "platform/platform.h"

namespace platform {

Status create_directories(const path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Status::Error(ec.message());
  return Status::Ok();
}

Status copy_replace(const path& from, const path& to) {
  std::error_code ec;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return Status::Error(ec.message());
  return Status::Ok();
}

void sleep_ms(int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void exit_process(int status) {
  // No atexit handlers or static destructors while other threads still run.
  std::fflush(stderr);
  std::_Exit(status);
}

uint64_t wall_clock_secs() {
  using namespace std::chrono;
  const int64_t secs =
      duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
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
