// Reading a file by ranges on Linux and macOS.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_range.h"

namespace platform {

RangeFile::RangeFile(const path& file) : path_(file) {
  int fd;
  // O_NONBLOCK: opening a FIFO must not wait for a writer; regular files ignore it.
  do {
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return;
  handle_ = fd;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  stamp_.device = static_cast<uint64_t>(st.st_dev);
  stamp_.inode = static_cast<uint64_t>(st.st_ino);
  stamp_.size = static_cast<uint64_t>(st.st_size);
#ifdef __APPLE__
  const struct timespec& mtime = st.st_mtimespec;
#else
  const struct timespec& mtime = st.st_mtim;
#endif
  stamp_.mtime_ns = static_cast<int64_t>(mtime.tv_sec) * 1000000000 + mtime.tv_nsec;
  ok_ = true;
}

RangeFile::~RangeFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Status RangeFile::read_at(uint64_t offset, char* buf, size_t size, size_t* got) const {
  *got = 0;
  while (*got < size) {
    ssize_t n = ::pread(static_cast<int>(handle_), buf + *got, size - *got,
                        static_cast<off_t>(offset + *got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::Error("read " + path_.string() + ": " + strerror(errno));
    if (n == 0) break;  // the end of the file
    *got += static_cast<size_t>(n);
  }
  return Status::Ok();
}

}  // namespace platform
