// Where the program keeps its data on Linux and macOS, seen from outside.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <thread>

#include "api/test_http.h"
#include "platform/test_process.h"
#include "platform/test_temp_dir.h"

namespace {

using namespace std::chrono_literals;

TEST(Startup, DataDirectoryFollowsTheUsersConfigFolder) {
  TempDir root;
  const std::string r = root.path().string();
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {{{"XDG_CONFIG_HOME", r + "/conf"}, {"HOME", r + "/home"}}, r + "/conf/Brivola Dorarodu"},
      {{{"XDG_CONFIG_HOME", "relativa"}, {"HOME", r + "/home"}},
       r + "/home/.config/Brivola Dorarodu"},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", r + "/home"}}, r + "/home/.config/Brivola Dorarodu"},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", ""}, {"TMPDIR", r + "/tmp"}},
       r + "/tmp/Brivola Dorarodu"},
  };
  for (const Case& c : cases) {
    // The banner shows the data directory the program chose, and it exists.
    Child child;
    ASSERT_TRUE(child_start(child, BRIVOLA_EXE, {"--fondo"}, c.env));
    std::string banner = child_first_line(child, 10s).value_or("");
    EXPECT_TRUE(banner.ends_with(" datos en " + c.want)) << banner;
    EXPECT_TRUE(std::filesystem::is_directory(c.want));
  }
}

// The threads of process `pid`, from /proc; 0 when unknown.
int thread_count(ChildHandle pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return 0;
}

TEST(Program, ManyIdleConnectionsDoNotStopItAnswering) {
  // Room for our own ends of the connections; the program gets the usual
  // 1,024 descriptors.
  constexpr int kIdle = 1100;
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_max < 2 * kIdle) GTEST_SKIP() << "needs 2,200 descriptors of our own";
  files.rlim_cur = files.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);

  TempDir root;
  Child child;
  ASSERT_TRUE(
      child_start(child, "/bin/sh", {"-c", "ulimit -n 1024 && exec \"$0\" --fondo", BRIVOLA_EXE},
                  {data_root_variable(root.path()), {"MARBO_API_URL", "http://127.0.0.1:9"}}));
  std::string banner = child_first_line(child, 10s).value_or("");
  size_t at = banner.find("http://127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << banner;
  const unsigned port = static_cast<unsigned>(std::stoul(banner.substr(at + 17)));

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<pollfd> idle;
  for (int i = 0; i < kIdle; ++i) {
    // Paced so that the listen queue (128) never overflows: a connection the
    // kernel drops there never reaches the program.
    if (i % 32 == 0) std::this_thread::sleep_for(20ms);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);  // completes on its own
    idle.push_back({fd, POLLIN, 0});
  }

  const auto asked = std::chrono::steady_clock::now();
  HttpReply r = http_raw(port,
                         "GET /api/estado HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nConnection: close\r\n\r\n",
                         1s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - asked);
  EXPECT_EQ(r.status, 200) << "answered in " << took.count() << " ms";
  const int threads = thread_count(child.process);
  EXPECT_GT(threads, 0);
  EXPECT_LE(threads, 64 + 8);

  // Each idle connection is closed by the program: pushed out by a newer
  // one, or at the end of the time it has to send a request head.
  int open = kIdle;
  for (const auto until = std::chrono::steady_clock::now() + 60s;
       open > 0 && std::chrono::steady_clock::now() < until;) {
    poll(idle.data(), idle.size(), 500);
    open = 0;
    for (pollfd& p : idle) {
      if (p.fd < 0) continue;
      char byte;
      if ((p.revents & (POLLIN | POLLHUP | POLLERR)) && recv(p.fd, &byte, 1, 0) <= 0) {
        close(p.fd);
        p.fd = -1;
      } else {
        ++open;
      }
    }
  }
  EXPECT_EQ(open, 0) << "connections still open after a minute";
  for (pollfd& p : idle) {
    if (p.fd >= 0) close(p.fd);
  }
  EXPECT_EQ(http_request(port, "GET", "/api/estado").status, 200);
}

}  // namespace
