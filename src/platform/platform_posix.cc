// The platform layer on Linux.
#include "platform/platform_posix.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "base/text.h"
#include "platform/pages.h"
#include "platform/platform.h"

namespace platform {

Status errno_status(std::string_view what, const path& p) {
  int err = errno;
  return Status::Error(std::string(what) + " " + p.string() + ": " + strerror(err));
}

namespace {

Status write_all(int fd, std::string_view data, const path& p) {
  while (!data.empty()) {
    ssize_t n = retry_eintr([&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0) return errno_status("write", p);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status::Ok();
}

}  // namespace

void init_process() {
  // A closed standard error or a vanished peer must not kill the program.
  ::signal(SIGPIPE, SIG_IGN);
}

bool write_stderr_at_once(std::string_view line) {
  // One writer at a time: lines never mix, and the room that poll saw is
  // still there for the write that follows (other programs on the same
  // pipe aside).
  static std::mutex mu;
  std::string piece(line.substr(0, PIPE_BUF));
  if (line.size() > PIPE_BUF && !line.empty() && line.back() == '\n') piece.back() = '\n';
  std::lock_guard lock(mu);
  pollfd out{STDERR_FILENO, POLLOUT, 0};
  int ready;
  do {
    ready = ::poll(&out, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready != 1 || (out.revents & POLLOUT) == 0 || (out.revents & (POLLERR | POLLNVAL))) {
    return false;
  }
  // A pipe with room takes up to PIPE_BUF bytes whole; a terminal or a
  // file takes what it takes.
  ssize_t n;
  do {
    n = ::write(STDERR_FILENO, piece.data(), piece.size());
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(piece.size());
}

void flush_stderr(std::chrono::milliseconds) {}

bool write_standard_stream(StandardStream stream, std::string_view text) {
  const int fd = stream == StandardStream::error ? STDERR_FILENO : STDOUT_FILENO;
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A descriptor that another program made non-blocking: wait for room.
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
    } else {
      return false;
    }
  }
  return true;
}

std::optional<path> app_data_base() {
  std::optional<std::string> home = get_env("HOME");
  if (home && home->empty()) home.reset();
  if (std::optional<std::string> xdg = get_env("XDG_CONFIG_HOME"); xdg && !xdg->empty()) {
    if (path(*xdg).is_absolute()) return path(*xdg);
  }
  if (!home) return std::nullopt;
  return path(*home) / ".config";
}

path temp_dir() {
  std::optional<std::string> t = get_env("TMPDIR");
  if (t && !t->empty()) return path(*t);
  return path("/tmp");
}

std::optional<std::string> get_env(const char* name) {
  const char* v = ::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::vector<std::string> command_line(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

// POSIX names are bytes; the program's texts are UTF-8.
std::string path_text(const path& p) { return to_valid_utf8(p.string()); }

path path_from_text(std::string_view utf8) { return path(std::string(utf8)); }

std::optional<std::string> file_name_text(const path& p) {
  std::string name = p.filename().string();
  if (!is_valid_utf8(name)) return std::nullopt;
  return name;
}

Status read_file(const path& file, std::string* content) {
  // Non-blocking open: a FIFO put in the file's place must not hang us.
  int fd = retry_eintr([&] { return ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); });
  if (fd < 0) return errno_status("open", file);
  content->clear();
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Status::Error("not a regular file: " + file.string());
  }
  if (st.st_size > 0) content->reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = retry_eintr([&] { return ::read(fd, buf, sizeof buf); });
    if (n < 0) {
      Status s = errno_status("read", file);
      ::close(fd);
      return s;
    }
    if (n == 0) break;
    content->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return Status::Ok();
}

// Takes the flock of `fd`, waiting for as long as it takes, or `within` at
// the most (flock has no time-out of its own: a bounded wait asks again and
// again). 0 when taken, else the errno: EWOULDBLOCK when another open held
// it all that while.
int flock_within(int fd, std::optional<std::chrono::milliseconds> within) {
  if (!within) return retry_eintr([&] { return ::flock(fd, LOCK_EX); }) == 0 ? 0 : errno;
  const auto until = std::chrono::steady_clock::now() + *within;
  while (retry_eintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
    if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= until) return errno;
    sleep_ms(20);
  }
  return 0;
}

Status append_file(const path& file, std::string_view data, Append mode,
                   std::optional<std::chrono::milliseconds> within) {
  const bool own_line = mode == Append::own_line;
  int fd = retry_eintr(
      [&] { return ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644); });
  if (fd < 0) return errno_status("open", file);
  // Another process may be writing its line as we look at the last byte: a
  // half-written line ends without LF, and a LF put before ours would leave
  // an empty line. Our appenders take turns (the lock goes with the close).
  // A lock that cannot be had at all: the line is written as without.
  if (own_line && flock_within(fd, within) == EWOULDBLOCK) {
    ::close(fd);
    return Status::Failed(FailureKind::held_elsewhere,
                          "append " + file.string() + ": another process holds its lock");
  }
  std::string joined;
  struct stat st;
  char last = '\n';
  if (own_line && ::fstat(fd, &st) == 0 && st.st_size > 0 &&
      ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') {
    joined = "\n";
    joined += data;
    data = joined;
  }
  // O_APPEND puts each write at the end atomically; a line is one write.
  ssize_t n = retry_eintr([&] { return ::write(fd, data.data(), data.size()); });
  Status s;
  if (n < 0) {
    s = errno_status("write", file);
  } else if (static_cast<size_t>(n) != data.size()) {
    // Short write (disk full): the rest would land apart from its start.
    s = Status::Error("short write " + file.string());
  }
  ::close(fd);
  return s;
}

Status replace_file(const path& file, std::string_view data, bool owner_only) {
  const path tmp = temporary_sibling(file);
  mode_t mode = owner_only ? 0600 : 0644;
  int fd = retry_eintr(
      [&] { return ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode); });
  if (fd < 0) return errno_status("open", tmp);
  Status s = write_all(fd, data, tmp);
  if (s.ok && ::fsync(fd) != 0) s = errno_status("fsync", tmp);
  if (::close(fd) != 0 && s.ok) s = errno_status("close", tmp);
  if (s.ok && ::rename(tmp.c_str(), file.c_str()) != 0) s = errno_status("rename", tmp);
  if (!s.ok) {
    ::unlink(tmp.c_str());
    return s;
  }
  // The rename itself reaches the disk with the folder.
  path dir = file.has_parent_path() ? file.parent_path() : path(".");
  int dfd = retry_eintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return s;
}

Status rename_replace(const path& from, const path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errno_status("rename", from);
  return Status::Ok();
}

Status copy_to_new_file(const path& from, const path& to) {
  int in = retry_eintr([&] { return ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); });
  if (in < 0) return errno_status("open", from);
  struct stat st;
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return Status::Error("not a regular file: " + from.string());
  }
  int out = retry_eintr(
      [&] { return ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); });
  if (out < 0) {
    Status s = errno_status("create", to);
    ::close(in);
    return s;
  }
  Status s;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = retry_eintr([&] { return ::read(in, buf, sizeof buf); });
    if (n < 0) s = errno_status("read", from);
    if (n <= 0) break;
    s = write_all(out, std::string_view(buf, static_cast<size_t>(n)), to);
    if (!s.ok) break;
  }
  if (s.ok && ::fchmod(out, st.st_mode & 07777) != 0) s = errno_status("chmod", to);
  if (s.ok && ::fdatasync(out) != 0) s = errno_status("flush", to);
  if (::close(out) != 0 && s.ok) s = errno_status("close", to);
  ::close(in);
  if (!s.ok) ::unlink(to.c_str());
  return s;
}

Status remove_file(const path& file) {
  if (::unlink(file.c_str()) != 0) return errno_status("unlink", file);
  return Status::Ok();
}

FileInfo file_info_of(const struct stat& st) {
  FileInfo info;
  info.is_directory = S_ISDIR(st.st_mode);
  info.is_regular = S_ISREG(st.st_mode);
  info.size = static_cast<uint64_t>(st.st_size);
  info.mtime_secs = static_cast<int64_t>(st.st_mtime);
  const struct timespec& mtime = st.st_mtim;
  info.mtime_ns = static_cast<int64_t>(mtime.tv_sec) * 1000000000 + mtime.tv_nsec;
  info.device = static_cast<uint64_t>(st.st_dev);
  info.inode = static_cast<uint64_t>(st.st_ino);
  return info;
}

std::optional<FileInfo> file_info(const path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return file_info_of(st);
}

std::optional<FileInfo> entry_info(const path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  FileInfo info = file_info_of(st);
  info.is_link = S_ISLNK(st.st_mode);
  return info;
}

bool list_dir_each(const path& dir, const std::function<void(NameView name)>& each) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) break;  // the end, or a failure part-way: keep what was met
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    each(name);
  }
  ::closedir(d);
  return true;
}

void* map_pages(size_t bytes) {
  void* pages = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return pages == MAP_FAILED ? nullptr : pages;
}

void unmap_pages(void* pages, size_t bytes) { ::munmap(pages, bytes); }

void OsHandle::reset(intptr_t handle) {
  if (handle_ != -1) ::close(static_cast<int>(handle_));
  handle_ = handle;
}

// Closing our one descriptor of the open file ends its lock.
void FileLock::release() { handle.reset(); }

namespace {

// The open of a lock file that a FileLock holds. Locks are taken with
// flock, not fcntl: its lock belongs to this open, so two opens in one
// process exclude each other, and closing another descriptor of the file
// elsewhere in the process does not end it. O_CLOEXEC: a started program
// must not keep it.
int open_lock_file(const path& file) {
  return retry_eintr([&] { return ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644); });
}

}  // namespace

Status lock_file(const path& file, FileLock* lock,
                 std::optional<std::chrono::milliseconds> within) {
  lock->release();
  int fd = open_lock_file(file);
  if (fd < 0) return errno_status("open", file);
  if (const int err = flock_within(fd, within); err != 0) {
    errno = err;
    Status s = err == EWOULDBLOCK
                   ? Status::Failed(FailureKind::held_elsewhere,
                                    "lock " + file.string() + ": another process holds it")
                   : errno_status("lock", file);
    ::close(fd);
    return s;
  }
  lock->handle.reset(fd);
  return Status::Ok();
}

TryLock try_lock_file(const path& file, FileLock* lock) {
  lock->release();
  int fd = open_lock_file(file);
  if (fd < 0) return TryLock::failed;
  if (retry_eintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
    const bool busy = errno == EWOULDBLOCK;
    ::close(fd);
    return busy ? TryLock::held_elsewhere : TryLock::failed;
  }
  lock->handle.reset(fd);
  return TryLock::taken;
}

Status rewrite_locked_file(const FileLock& lock, std::string_view data, const path& file) {
  const int fd = static_cast<int>(lock.handle.get());
  if (retry_eintr([&] { return ::ftruncate(fd, 0); }) != 0) return errno_status("truncate", file);
  if (::lseek(fd, 0, SEEK_SET) != 0) return errno_status("seek", file);
  return write_all(fd, data, file);
}

namespace {

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

Status create_held_file(const path& file, OsHandle* handle, FileLock* hold) {
  hold->release();
  OsHandle made;
  if (Status s = create_owner_only_file(file, &made); !s.ok) return s;
  const int fd = static_cast<int>(made.get());
  // Another process may find the file in the moment before we hold it and
  // remove it as one nobody holds, holding it itself while it removes it.
  // So we hold it first and then look whether the name still names the file
  // we made: once the hold is ours, no remover can be midway.
  OsHandle held(
      retry_eintr([&] { return ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); }));
  if (!held) return errno_status("open", file);
  const int held_fd = static_cast<int>(held.get());
  if (retry_eintr([&] { return ::flock(held_fd, LOCK_EX); }) != 0) {
    // Not left behind unheld: the next start-up would be its only remover.
    Status s = errno_status("lock", file);
    ::unlink(file.c_str());
    return s;
  }
  struct stat ours, holding, named;
  if (::fstat(fd, &ours) != 0 || ::fstat(held_fd, &holding) != 0 ||
      ::stat(file.c_str(), &named) != 0 || !same_file(ours, holding) || !same_file(ours, named)) {
    return Status::Error("removed before it was held: " + file.string());
  }
  *handle = std::move(made);
  hold->handle = std::move(held);
  return Status::Ok();
}

bool remove_file_unless_held(const path& file) {
  // Non-blocking open: a FIFO put in the file's place must not hang us.
  int fd = retry_eintr([&] { return ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); });
  if (fd < 0) return false;
  // The file goes while we hold it, and only when the name still names the
  // file we hold: see create_held_file.
  struct stat holding, named;
  const bool removed = ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &holding) == 0 &&
                       S_ISREG(holding.st_mode) && ::stat(file.c_str(), &named) == 0 &&
                       same_file(holding, named) && ::unlink(file.c_str()) == 0;
  ::close(fd);
  return removed;
}

Status prepare_listener(intptr_t socket) {
  int on = 1;
  if (::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return Status::Error(std::string("SO_REUSEADDR: ") + strerror(errno));
  }
  return Status::Ok();
}

bool same_entry_name(const path& a, const path& b) { return a == b; }

// --- Files written piece by piece ---

Status create_owner_only_file(const path& file, OsHandle* handle) {
  int fd = retry_eintr(
      [&] { return ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); });
  if (fd < 0) return errno_status("open", file);
  handle->reset(fd);
  return Status::Ok();
}

Status write_handle(const OsHandle& handle, std::string_view data, const path& file) {
  return write_all(static_cast<int>(handle.get()), data, file);
}

std::string local_time_of_day(int64_t unix_secs) {
  const time_t t = static_cast<time_t>(unix_secs);
  struct tm local;
  if (!localtime_r(&t, &local)) return {};
  char text[8];
  std::snprintf(text, sizeof text, "%02d:%02d", local.tm_hour, local.tm_min);
  return text;
}

}  // namespace platform
