// Reading a file by ranges on Linux.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_range.h"
#include "platform/platform_posix.h"

namespace platform {

RangeFile::RangeFile(const path& file) : path_(file) {
  int fd;
  // O_NONBLOCK: opening a FIFO must not wait for a writer; regular files ignore it.
  do {
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return;
  handle_.reset(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  const FileInfo info = file_info_of(st);
  stamp_ = stamp_of(info);
  ok_ = true;
}

Status RangeFile::read_at(uint64_t offset, char* buf, size_t size, size_t* got) const {
  *got = 0;
  while (*got < size) {
    ssize_t n = ::pread(static_cast<int>(handle_.get()), buf + *got, size - *got,
                        static_cast<off_t>(offset + *got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::Error("read " + path_.string() + ": " + strerror(errno));
    if (n == 0) break;  // the end of the file
    *got += static_cast<size_t>(n);
  }
  return Status::Ok();
}

}  // namespace platform
