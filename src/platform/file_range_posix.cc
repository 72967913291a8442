// Reading a file by ranges on Linux.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_range.h"
#include "platform/platform_posix.h"

namespace platform {

namespace {

// Whether another open holds a write lock on the file, or flock(LOCK_EX);
// if not, `fd` holds flock(LOCK_SH) from here on. A call that fails for
// another reason (a file system without locks, a kernel without OFD locks)
// tells of no writer: the file is not refused for what we could not learn.
bool written_elsewhere_else_share(int fd) {
  // F_OFD_GETLK, not F_GETLK: it also sees the locks of this process's own
  // other opens, as it sees another program's, and its probe takes nothing.
  // Asking for a read lock finds exactly the locks a writer takes.
  struct flock probe = {};
  probe.l_type = F_RDLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = 0;
  probe.l_len = 0;  // to the end of the file, however far it grows
  if (retry_eintr([&] { return ::fcntl(fd, F_OFD_GETLK, &probe); }) == 0 &&
      probe.l_type != F_UNLCK) {
    return true;
  }
  return retry_eintr([&] { return ::flock(fd, LOCK_SH | LOCK_NB); }) != 0 && errno == EWOULDBLOCK;
}

}  // namespace

RangeFile::RangeFile(const path& file, Sharing sharing) : path_(file) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; regular files ignore it.
  const int fd =
      retry_eintr([&] { return ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); });
  if (fd < 0) return;
  handle_.reset(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (sharing == Sharing::no_writers) {
    if (written_elsewhere_else_share(fd)) {
      written_elsewhere_ = true;
      handle_.reset();
      return;
    }
    // Again under the shared lock: a cooperating writer may have finished
    // a write since the first look, and none writes from here on.
    if (::fstat(fd, &st) != 0) return;
  }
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
