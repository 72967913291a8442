// Starting programs and looking at processes, the POSIX way.
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <limits>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/platform_posix.h"

extern char** environ;

namespace platform {

namespace {

// Closes every descriptor above standard error; runs in a forked child.
void close_inherited_descriptors() {
#ifdef __linux__
  if (::close_range(3, ~0U, 0) == 0) return;
#endif
  long max = ::sysconf(_SC_OPEN_MAX);
  for (int fd = 3; fd < (max > 0 ? max : 1024); ++fd) ::close(fd);
}

}  // namespace

Status start_process(const path& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string prog = program.string();
  argv.push_back(prog.data());
  std::vector<std::string> copies(args);
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Double fork: the grandchild is adopted by init, so no zombie is left and
  // nothing waits for the browser.
  pid_t child = ::fork();
  if (child < 0) return errno_status("fork", program);
  if (child == 0) {
    ::setsid();
    // Our sockets and files are not the browser's: an inherited listener
    // would keep the port after we exit.
    close_inherited_descriptors();
    pid_t grandchild = -1;
    int rc = ::posix_spawnp(&grandchild, prog.c_str(), nullptr, nullptr, argv.data(), environ);
    ::_exit(rc == 0 ? 0 : 127);
  }
  int wstatus = 0;
  retry_eintr([&] { return ::waitpid(child, &wstatus, 0); });
  if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) {
    return Status::Error("cannot start " + prog);
  }
  return Status::Ok();
}

uint64_t current_process_id() { return static_cast<uint64_t>(::getpid()); }

bool process_gone(uint64_t id) {
  // 0 and ids beyond pid_t would name groups of processes to kill(), or
  // none at all. EPERM: it runs, as another user.
  if (id == 0 || id > static_cast<uint64_t>(std::numeric_limits<pid_t>::max())) return false;
  return ::kill(static_cast<pid_t>(id), 0) != 0 && errno == ESRCH;
}

}  // namespace platform
