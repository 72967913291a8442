#include "platform/test_bus_posix.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "platform/test_temp_dir.h"

extern char** environ;

namespace {

// The one method an item calls on its watcher, recorded.
constexpr const char* kWatcherTemplate = R"(BUS_NAME = 'org.kde.StatusNotifierWatcher'
MAIN_OBJ = '/StatusNotifierWatcher'
MAIN_IFACE = 'org.kde.StatusNotifierWatcher'
SYSTEM_BUS = False

def load(mock, parameters):
    mock.AddMethods(MAIN_IFACE, [('RegisterStatusNotifierItem', 's', '', '')])
)";

constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

}  // namespace

bool start_test_bus(TestBus& bus, const std::filesystem::path& dir) {
  const std::string socket = (dir / "bus").string();
  std::string config = kBusConfig;
  // The 8 is the length of @SOCKET@, so the two change together.
  config.replace(config.find("@SOCKET@"), 8, socket);
  write_test_file(dir / "bus.conf", config);
  // With --nofork the daemon stays the process that bus.daemon holds, so killing the Child ends
  // it; --print-address=2 sends the address to standard error, which child_read collects.
  if (!child_start(
          bus.daemon, "/usr/bin/dbus-daemon",
          {"--config-file=" + (dir / "bus.conf").string(), "--nofork", "--print-address=2"}, {})) {
    return false;
  }
  // It prints its address once it listens.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Each read waits at most 100 ms, so the deadline is checked even while the daemon is silent.
  while (bus.daemon.stderr_text.find("unix:path=" + socket) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline || !child_read(bus.daemon, 100)) return false;
  }
  bus.address = "unix:path=" + socket;
  return true;
}

bool start_bus_mock(const TestBus& bus, Child& mock, const std::string& name,
                    const std::vector<std::string>& args) {
  std::vector<std::string> argv{"-m", "dbusmock", "--session"};
  argv.insert(argv.end(), args.begin(), args.end());
  // A process that has started may not own its name yet: gdbus wait returns once it does, or fails
  // after 30 seconds.
  return child_start(mock, "/usr/bin/python3", argv, {{"DBUS_SESSION_BUS_ADDRESS", bus.address}}) &&
         run_to_end({"/usr/bin/gdbus", "wait", "--address", bus.address, "--timeout", "30", name});
}

bool start_test_watcher(const TestBus& bus, Child& watcher, const std::filesystem::path& dir) {
  write_test_file(dir / "watcher.py", kWatcherTemplate);
  return start_bus_mock(bus, watcher, "org.kde.StatusNotifierWatcher",
                        {"-t", (dir / "watcher.py").string()});
}

bool start_test_notifications(const TestBus& bus, Child& server, const std::string& capabilities) {
  // The capabilities go into the JSON unescaped, so they must hold no quote or backslash.
  return start_bus_mock(
      bus, server, "org.freedesktop.Notifications",
      {"-t", "notification_daemon", "-p", "{\"capabilities\": \"" + capabilities + "\"}"});
}

std::optional<std::string> run_to_end(const std::vector<std::string>& args) {
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so the first argument must be the program's path.
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // Our copy of the write end is closed by now, or read would never see the end. Output is drained
  // before waitpid because a child that fills the pipe would block and never exit.
  std::string text;
  if (spawned == 0) {
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  }
  ::close(out[0]);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  return text;
}

std::optional<std::string> gdbus_call(const std::string& address, const std::string& dest,
                                      const std::string& path, const std::string& method,
                                      const std::vector<std::string>& args) {
  // The closing "--" keeps an argument such as -1 from being read as an option.
  std::vector<std::string> argv{
      "/usr/bin/gdbus", "call", "--address", address, "--dest", dest, "--object-path", path,
      "--method",       method, "--timeout", "20",    "--"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_to_end(argv);
}
