// Test processes on Linux.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "platform/test_process.h"

// Starts and controls the child processes that the tests run, and gives the tests POSIX answers
// about files, descriptors and locks. spawn builds the environment, arguments and descriptors,
// then leaves the pid and the read end of a stderr pipe in Child. child_read moves that pipe's
// bytes into stderr_text, and reap stores the exit status once, after which the pid is no longer
// signalled or waited for. FileWriter runs the test program itself as a second process;
// run_file_writer is the other side of that talk, reporting words on stderr and taking one line on
// standard input.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// With WNOHANG this polls, with 0 it blocks. The stored status answers later calls, because
// waitpid gives up a child's status once and the pid may then belong to another process.
bool reap(Child& c, int options) {
  if (c.exit_status) return true;
  int status = 0;
  pid_t r = ::waitpid(static_cast<pid_t>(c.process), &status, options);
  if (r != static_cast<pid_t>(c.process)) return false;
  // A death by signal is told as a shell does: SIGKILL, which is 9, gives 128 + 9 = 137.
  c.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

}  // namespace

// Returns false once the pipe is closed. True means it is still open, not that something was read:
// a time-out also gives true.
bool child_read(Child& c, int ms) {
  if (c.stderr_pipe < 0) return false;
  pollfd p{static_cast<int>(c.stderr_pipe), POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return true;
  char buf[4096];
  // One call takes at most 4096 bytes, so draining a longer output needs repeated calls.
  ssize_t n = ::read(static_cast<int>(c.stderr_pipe), buf, sizeof buf);
  if (n <= 0) {
    ::close(static_cast<int>(c.stderr_pipe));
    // The -1 makes later calls return at once and keeps the destructor from closing a descriptor
    // number that may be in use again.
    c.stderr_pipe = -1;
    return false;
  }
  c.stderr_text.append(buf, static_cast<size_t>(n));
  return true;
}

Child::~Child() {
  child_kill(*this);
  if (stderr_pipe >= 0) ::close(static_cast<int>(stderr_pipe));
}

namespace {

// As child_start; with `input` not -1, the child's standard input is that
// descriptor (else ours).
bool spawn(Child& child, const std::string& program, const std::vector<std::string>& args,
           const std::map<std::string, std::string>& env, int input,
           const std::filesystem::path& output) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // An empty value removes the variable instead of setting it empty: {"DISPLAY", ""} starts the
  // child without DISPLAY.
  for (const auto& [k, v] : env) {
    if (v.empty()) {
      vars.erase(k);
    } else {
      vars[k] = v;
    }
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers go into env_strings' own storage, so they are taken only after the last
  // push_back; growth of the vector would move the strings and leave them dangling. argv below
  // follows the same order.
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child, and out of other children started
  // meanwhile. The copy that dup2 makes at descriptor 2 lacks the flag and survives.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  if (input >= 0) posix_spawn_file_actions_adddup2(&actions, input, 0);
  if (output.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  }
  pid_t pid = -1;
  // posix_spawn takes the program as a path without searching PATH, so a child given a useless
  // PATH still starts. The parent then closes its write end, or the read end would not reach end
  // of file when the child exits.
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return false;
  }
  child.process = pid;
  child.stderr_pipe = fds[0];
  return true;
}

}  // namespace

bool child_start(Child& child, const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env,
                 const std::filesystem::path& output) {
  return spawn(child, program, args, env, -1, output);
}

// Reading while waiting keeps a talkative child from blocking on a full pipe. On time-out the
// child goes on running and the result is empty.
std::optional<int> child_wait(Child& child, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!reap(child, WNOHANG)) {
    if (Clock::now() >= deadline) return std::nullopt;
    // With the pipe closed child_read returns at once, so the sleep stands in for its 20 ms wait
    // and keeps the loop from spinning.
    if (!child_read(child, 20)) ::usleep(20000);
  }
  // Whatever the child wrote before it ended.
  for (size_t before = child.stderr_text.size() + 1; before != child.stderr_text.size();) {
    // Starting from size + 1 forces a first pass; the loop ends when a read with no wait adds
    // nothing.
    before = child.stderr_text.size();
    child_read(child, 0);
  }
  return child.exit_status;
}

// Leaves stderr in the pipe, so a child that writes more than the pipe holds blocks and runs into
// the time-out.
std::optional<int> child_wait_unread(Child& child, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!reap(child, WNOHANG)) {
    if (Clock::now() >= deadline) return std::nullopt;
    ::usleep(20000);  // waitpid has no time-out of its own
  }
  return child.exit_status;
}

void child_kill(Child& child) {
  // The check on process matters because kill takes 0 and negative numbers as process groups, or
  // as every process it may signal.
  if (child.process <= 0 || child.exit_status) return;
  ::kill(static_cast<pid_t>(child.process), SIGKILL);
  // SIGKILL cannot be caught and ends a stopped child too, so this blocking wait comes to an end.
  reap(child, 0);
}

bool child_pause(Child& child) {
  return child.process > 0 && !child.exit_status &&
         ::kill(static_cast<pid_t>(child.process), SIGSTOP) == 0;
}

void child_resume(Child& child) {
  if (child.process > 0 && !child.exit_status) ::kill(static_cast<pid_t>(child.process), SIGCONT);
}

uint64_t child_process_id(const Child& child) { return static_cast<uint64_t>(child.process); }

std::pair<std::string, std::string> data_root_variable(const std::filesystem::path& root) {
  return {"XDG_CONFIG_HOME", root.string()};
}

// The two empty values make spawn remove the display variables, and the PATH leaves no helper
// program to be found by name.
std::map<std::string, std::string> windowless_env(const std::filesystem::path&) {
  return {{"PATH", "/nonexistent"}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
}

void wait_for_window(const std::filesystem::path&) {}

std::optional<std::string> wine_version() { return std::nullopt; }

void test_set_env(const std::string& name, const std::string& value) {
  if (value.empty()) {
    ::unsetenv(name.c_str());
  } else {
    ::setenv(name.c_str(), value.c_str(), 1);
  }
}

// The error_code overload gives an empty path on failure instead of throwing.
std::filesystem::path test_program_path() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec);
}

ReadBlock::ReadBlock(const std::filesystem::path& file) : file_(file) {
  // Root reads a file whatever its mode, so the block would have no effect; ok_ is left as it was.
  if (::geteuid() == 0) return;
  std::error_code ec;
  std::filesystem::permissions(file, std::filesystem::perms::none, ec);
  ok_ = !ec;
}

// The mode becomes 0600 whatever it was before. Clearing ok_ makes a second release do nothing.
void ReadBlock::release() {
  if (!ok_) return;
  std::error_code ec;
  std::filesystem::permissions(
      file_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
  ok_ = false;
}

std::optional<std::filesystem::path> second_volume() {
  struct stat a, b;
  const std::filesystem::path tmp = std::filesystem::temp_directory_path();
  // Different st_dev numbers mean different file systems, between which a rename fails with EXDEV.
  if (::stat(tmp.c_str(), &a) != 0 || ::stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev) {
    return std::nullopt;
  }
  return "/dev/shm";
}

// Runs body in a forked copy, so the limit does not touch the test program. The result is the low
// eight bits of body's return value, or 255 when the limit could not be set or body threw. With
// SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the copy.
std::optional<int> run_with_file_size_limit(uint64_t max_bytes, const std::function<int()>& body,
                                            std::string* why_not) {
  const pid_t pid = ::fork();
  if (pid < 0) {
    *why_not = std::string("fork: ") + strerror(errno);
    return std::nullopt;
  }
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit;
    ::getrlimit(RLIMIT_FSIZE, &limit);
    // Only the soft limit changes; asking for more than the hard limit makes setrlimit fail.
    limit.rlim_cur = static_cast<rlim_t>(max_bytes);
    int status = 255;
    if (::setrlimit(RLIMIT_FSIZE, &limit) == 0) {
      try {
        status = body();
      } catch (...) {
      }
    }
    ::_exit(status);  // no test teardown, no flush of the parent's buffers
  }
  Child child;
  child.process = pid;
  reap(child, 0);
  return child.exit_status;
}

bool owner_only_file(const std::filesystem::path& file) {
  struct stat st;
  // The mode must be exactly 0600: 0400 fails as well as 0644.
  return ::stat(file.c_str(), &st) == 0 && (st.st_mode & 0777) == 0600;
}

InheritableHandle make_inheritable_handle(const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / "inheritable";
  // Opened without O_CLOEXEC, so that the descriptor outlives an exec. The path serves as the id
  // that handle_refers_to compares.
  return {::open(file.c_str(), O_RDWR | O_CREAT, 0600), file.string()};
}

bool handle_refers_to(ChildHandle handle, const std::string& id) {
  struct stat a, b;
  // Device and inode together identify a file, whatever descriptor number or path leads to it.
  return ::fstat(static_cast<int>(handle), &a) == 0 && ::stat(id.c_str(), &b) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void close_handle(ChildHandle handle) { ::close(static_cast<int>(handle)); }

std::vector<WriterKind> detectable_writer_kinds() { return {WriterKind::flock, WriterKind::fcntl}; }

namespace {

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

int cannot_write(const char* what) {
  say(std::string("sin escribir: ") + what + ": " + strerror(errno));
  return 1;
}

// Takes the lock of `kind` on `fd`; false (errno set) when it cannot.
bool lock_as(int fd, const std::string& kind) {
  if (kind == "open") return true;
  if (kind == "flock") {
    // Trying without blocking first lets the writer say that it is waiting before it blocks.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK) return false;
    say("esperando");
    int r;
    do {
      r = ::flock(fd, LOCK_EX);
    } while (r != 0 && errno == EINTR);
    return r == 0;
  }
  if (kind == "fcntl") {
    // The zeroed l_start and l_len cover the file from its start to its end, however far it grows.
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    return ::fcntl(fd, F_SETLK, &whole) == 0;
  }
  errno = EINVAL;
  return false;
}

}  // namespace

// Holds the file, and its lock, from "escribiendo" until a line arrives. "ab" and a newline append
// "ab"; end of input before a newline appends nothing, yet still ends with status 0.
int run_file_writer(const std::string& file, const std::string& kind) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return cannot_write("open");
  if (!lock_as(fd, kind)) return cannot_write(kind.c_str());
  say("escribiendo");
  std::string more;
  bool whole_line = false;
  for (char c; !whole_line;) {
    const ssize_t n = ::read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (c == '\n') {
      whole_line = true;
    } else {
      more += c;
    }
  }
  for (size_t done = 0; whole_line && done < more.size();) {
    const ssize_t n = ::write(fd, more.data() + done, more.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return cannot_write("write");
    done += static_cast<size_t>(n);
  }
  ::close(fd);  // which ends its locks
  say("soltado");
  return 0;
}

FileWriter::~FileWriter() {
  if (input_ >= 0) ::close(static_cast<int>(input_));
}

bool FileWriter::start(const std::filesystem::path& file, WriterKind kind) {
  // A socket rather than a pipe: a word to a writer that has died must fail,
  // not end the test program with SIGPIPE (MSG_NOSIGNAL).
  int ends[2];
  // Close-on-exec matters for our end: a writer that inherited it would hold its own input open
  // and miss the end of file.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
  const bool started = spawn(child_, test_program_path().string(), {writer_kind_name(kind)},
                             {{"BRIVOLA_WRITE_FILE", file.string()}}, ends[1], {});
  ::close(ends[1]);
  if (!started) {
    ::close(ends[0]);
    return false;
  }
  input_ = ends[0];
  return child_first_line(child_, std::chrono::minutes(1)) == "escribiendo";
}

// `more` must hold no newline, since the writer stops at the first one.
bool FileWriter::finish(std::string_view more) {
  if (input_ < 0) return false;
  const std::string line = std::string(more) + "\n";
  for (size_t done = 0; done < line.size();) {
    const ssize_t n =
        ::send(static_cast<int>(input_), line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += static_cast<size_t>(n);
  }
  // A time-out gives an empty optional, which does not equal 0, so it counts as failure.
  return child_wait(child_, std::chrono::minutes(1)) == 0;
}
