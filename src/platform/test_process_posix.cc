#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/test_process.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Reads what is available on the child's standard error, waiting at most
// `ms`. Returns false at end of stream.
bool pump(Child& c, int ms) {
  if (c.stderr_fd < 0) return false;
  pollfd p{c.stderr_fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return true;
  char buf[4096];
  ssize_t n = ::read(c.stderr_fd, buf, sizeof buf);
  if (n <= 0) {
    ::close(c.stderr_fd);
    c.stderr_fd = -1;
    return false;
  }
  c.stderr_text.append(buf, static_cast<size_t>(n));
  return true;
}

bool reap(Child& c, int options) {
  if (c.exit_status) return true;
  int status = 0;
  pid_t r = ::waitpid(c.pid, &status, options);
  if (r != c.pid) return false;
  c.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

}  // namespace

Child::Child(Child&& o) noexcept
    : pid(o.pid),
      stderr_fd(o.stderr_fd),
      stderr_text(std::move(o.stderr_text)),
      exit_status(o.exit_status) {
  o.pid = -1;
  o.stderr_fd = -1;
}

Child::~Child() {
  child_kill(*this);
  if (stderr_fd >= 0) ::close(stderr_fd);
}

bool child_start(Child& child, const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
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
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return false;
  }
  child.pid = pid;
  child.stderr_fd = fds[0];
  return true;
}

std::optional<std::string> child_first_line(Child& child, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    size_t lf = child.stderr_text.find('\n');
    if (lf != std::string::npos) return child.stderr_text.substr(0, lf);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (!pump(child, static_cast<int>(left.count()))) {
      if (child.stderr_text.find('\n') == std::string::npos) return std::nullopt;
    }
  }
}

std::optional<int> child_wait(Child& child, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!reap(child, WNOHANG)) {
    if (Clock::now() >= deadline) return std::nullopt;
    if (!pump(child, 20)) ::usleep(20000);
  }
  // Whatever the child wrote before it ended.
  for (size_t before = child.stderr_text.size() + 1; before != child.stderr_text.size();) {
    before = child.stderr_text.size();
    pump(child, 0);
  }
  return child.exit_status;
}

void child_kill(Child& child) {
  if (child.pid <= 0 || child.exit_status) return;
  ::kill(child.pid, SIGKILL);
  reap(child, 0);
}
