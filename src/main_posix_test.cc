// Where the program keeps its data on Linux, and who may use it,
// seen from outside.
#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "core/settings.h"
#include "history/history.h"
#include "net/test_http.h"
#include "platform/test_process.h"
#include "platform/test_temp_dir.h"
#include "upload/test_service.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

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

// Connections waiting in the listen queue of 127.0.0.1:`port` for the
// program to accept them, from /proc/net/tcp; -1 when it cannot be read.
int listen_queue(unsigned port) {
  std::ifstream table("/proc/net/tcp");
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  for (std::string line; std::getline(table, line);) {
    std::istringstream row(line);
    std::string slot, here, there, state, queues;
    row >> slot >> here >> there >> state >> queues;
    // LISTEN rows are state 0A; their receive queue is the accept queue.
    if (here == local && state == "0A") return std::stoi(queues.substr(queues.find(':') + 1), 0, 16);
  }
  return -1;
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
  const unsigned port = banner_port(banner).value_or(0);
  ASSERT_NE(port, 0u) << banner;

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<pollfd> idle;
  for (int i = 0; i < kIdle; ++i) {
    // Paced so that the listen queue (128) never overflows: a connection the
    // kernel drops there never reaches the program, though the client, with
    // SYN cookies, believes it connected. A slow build accepts slowly.
    if (i % 32 == 0) {
      for (auto until = std::chrono::steady_clock::now() + 10s;
           listen_queue(port) > 32 && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(5ms);
      }
    }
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

// What a client running as another user got from the program.
struct OtherClient {
  bool connected = false;
  bool ended = false;  // the program ended the connection (else the wait did)
  std::string received;
};

// Sends `request` to 127.0.0.1:`port` from a child process running as
// `uid`, and reads until the connection ends or 5 s have passed.
OtherClient send_as_user(uid_t uid, unsigned port, const std::string& request) {
  OtherClient result;
  int out[2];
  if (::pipe(out) != 0) return result;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(3);
    ::send(c, request.data(), request.size(), MSG_NOSIGNAL);  // may meet a closed connection
    std::string got;
    char ended = 't';
    for (;;) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      char buf[4096];
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) {  // an end of stream, or a reset
        ended = 'e';
        break;
      }
      got.append(buf, static_cast<size_t>(n));
    }
    const std::string report = "c" + std::string(1, ended) + got;
    ssize_t w = ::write(out[1], report.data(), report.size());
    ::_exit(w == static_cast<ssize_t>(report.size()) ? 0 : 4);
  }
  ::close(out[1]);
  std::string report;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
    report.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  if (child > 0) ::waitpid(child, nullptr, 0);
  if (report.size() >= 2) {
    result.connected = true;
    result.ended = report[1] == 'e';
    result.received = report.substr(2);
  }
  return result;
}

std::string raw_request(unsigned port, const std::string& method, const std::string& target,
                        const std::string& body) {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

// The names in a folder and everything below it.
std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(e.path().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Program, AnotherUsersConnectionsAreClosedUnreadAndChangeNothing) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: the other user's client is a child process made with setuid";
  }
  constexpr uid_t kNobody = 65534;
  TempDir root;
  const fs::path dir = root / "Brivola Dorarodu";
  const fs::path watched = root / "carpeta";
  const fs::path documents = root / "documentos";  // the owner's, never watched
  // Old enough for a scan to take them: a fresh file may still be being written.
  for (const fs::path& file : {watched / "pedido.edi", documents / "privado.edi"}) {
    write_test_file(file, "UNA:+.? '");
    fs::last_write_time(file, fs::file_time_type::clock::now() - 1h);
  }
  Settings s = default_settings();
  s.api_key = "clave-del-dueno";
  s.carpeta = watched.string();
  s.extensiones = "edi";
  s.vigilar_auto = false;
  write_test_file(dir / "settings.json", settings_text(s));
  const std::string settings_before = read_test_file(dir / "settings.json");
  const std::vector<std::string> watched_before = tree(watched);
  const std::vector<std::string> documents_before = tree(documents);

  Child program;
  ASSERT_TRUE(
      child_start(program, BRIVOLA_EXE, {"--fondo"},
                  {data_root_variable(root.path()), {"MARBO_API_URL", "http://127.0.0.1:9"}}));
  const std::string banner = child_first_line(program, 10s).value_or("");
  const unsigned port = banner_port(banner).value_or(0);
  ASSERT_NE(port, 0u) << banner;

  struct Step {
    const char* method;
    const char* target;
    std::string body;
  } steps[] = {
      {"GET", "/api/ajustes", ""},
      {"POST", "/api/ajustes",
       R"({"api_key":"otra","carpeta":")" + documents.string() + R"(","extensiones":"*"})"},
      {"POST", "/api/vigilar", R"({"on":true})"},
      {"POST", "/api/escanear", ""},
      {"POST", "/api/salir", ""},
  };
  for (const Step& step : steps) {
    OtherClient other =
        send_as_user(kNobody, port, raw_request(port, step.method, step.target, step.body));
    EXPECT_TRUE(other.connected) << step.target;
    EXPECT_TRUE(other.ended) << step.target << ": the connection was left open";
    EXPECT_EQ(other.received, "") << step.method << " " << step.target;
  }
  // Whatever a served request would have done had time to show.
  EXPECT_FALSE(child_wait(program, 1s)) << "the other user's quit was obeyed";
  EXPECT_EQ(read_test_file(dir / "settings.json"), settings_before);
  EXPECT_FALSE(fs::exists(dir / "history.jsonl"));
  EXPECT_EQ(tree(watched), watched_before);
  EXPECT_EQ(tree(documents), documents_before);

  // The same requests from the owner are served and do what they say.
  HttpReply ajustes = http_request(port, "GET", "/api/ajustes");
  EXPECT_EQ(ajustes.status, 200);
  EXPECT_NE(ajustes.body.find("\"api_key\":\"clave-del-dueno\""), std::string::npos)
      << ajustes.body;
  EXPECT_EQ(http_request(port, "POST", "/api/escanear").status, 204);
  EXPECT_TRUE(fs::exists(dir / "history.jsonl")) << "the owner's scan tried the upload";
  EXPECT_EQ(http_request(port, "POST", "/api/ajustes", {}, steps[1].body).status, 200);
  EXPECT_NE(read_test_file(dir / "settings.json"), settings_before);
  EXPECT_EQ(http_request(port, "POST", "/api/salir").status, 204);
  EXPECT_EQ(child_wait(program, 5s), 0);
}

}  // namespace

namespace {

TEST(Program, AScanSendsAFileLargerThanItsMemoryWholeAndFilesIt) {
  // The sanitizers' shadow memory alone is larger than the limit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "needs the plain allocator";
#endif
  if (!fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "needs prlimit";
  TestService service;
  service.keep_requests(false);
  std::atomic<size_t> received{0};
  service.script([&](const TestRequest& r) {
    received = r.body().size();
    return test_reply(201, R"({"status":"ok"})");
  });
  TempDir root;
  const fs::path dir = root / "Brivola Dorarodu";
  const fs::path watched = root / "vigilada";
  // The address space the program may use, far below the file's size: a
  // file read whole fails, one streamed as it is sent does not.
  const size_t limit = 256u << 20;
  const size_t size = 320u << 20;
  fs::create_directories(watched);
  {
    std::ofstream big(watched / "grande.csv", std::ios::binary);
    const std::string mib(1u << 20, 'x');
    for (size_t i = 0; i < size / mib.size(); ++i) big << mib;
  }
  fs::last_write_time(watched / "grande.csv", fs::file_time_type::clock::now() - 1h);
  Settings s = default_settings();
  s.api_url = service.url();
  s.api_key = "clave";
  s.carpeta = watched.string();
  s.vigilar_auto = false;
  write_test_file(dir / "settings.json", settings_text(s));

  Child program;
  ASSERT_TRUE(child_start(
      program, "/usr/bin/prlimit", {"--as=" + std::to_string(limit), BRIVOLA_EXE, "--fondo"},
      {data_root_variable(root.path()), one_malloc_arena(), {"MARBO_API_URL", service.url()}}));
  const std::string banner = child_first_line(program, 10s).value_or("");
  const unsigned port = banner_port(banner).value_or(0);
  ASSERT_NE(port, 0u) << banner;

  HttpReply scan = http_raw(port,
                            "POST /api/escanear HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(port) +
                                "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
                            120s);
  ASSERT_TRUE(scan.ok) << "no answer";
  EXPECT_EQ(scan.status, 204);
  EXPECT_GT(received.load(), size);
  EXPECT_EQ(fs::file_size(watched / "uploaded" / "grande.csv"), size);
  EXPECT_FALSE(fs::exists(watched / "grande.csv"));
  const std::vector<UploadRecord> history = history_read(dir, 10);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].estado, Outcome::uploaded);
}

}  // namespace

namespace {

// A request whose work fails (here: a history too large for the memory the
// program may use) gets an answer all the same, and the program serves on.
TEST(Program, ARequestThatFailsInsideGetsA500AndServingGoesOn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "needs the plain allocator";
#endif
  if (!fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "needs prlimit";
  TempDir root;
  const fs::path dir = root / "Brivola Dorarodu";
  fs::create_directories(dir);
  {
    std::ofstream history(dir / "history.jsonl", std::ios::binary);
    const std::string line = R"({"ts":1700000000,"fichero":"a.csv","origen":"auto",)"
                             R"("estado":"rechazado","http":422,"mensaje":")" +
                             std::string(64 * 1024, 'm') + "\"}\n";
    for (int i = 0; i < 5000; ++i) history << line;
  }
  Child program;
  ASSERT_TRUE(child_start(program, "/usr/bin/prlimit",
                          {"--as=" + std::to_string(256u << 20), BRIVOLA_EXE, "--fondo"},
                          {data_root_variable(root.path()),
                           one_malloc_arena(),
                           {"MARBO_API_URL", "http://127.0.0.1:9"}}));
  const std::string banner = child_first_line(program, 10s).value_or("");
  const unsigned port = banner_port(banner).value_or(0);
  ASSERT_NE(port, 0u) << banner;

  HttpReply r = http_request(port, "GET", "/api/registro?n=5000");
  ASSERT_TRUE(r.ok) << "no answer";
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"error interno"})");
  EXPECT_EQ(http_request(port, "GET", "/").status, 200);
}

}  // namespace

namespace {

// Started by a launcher that never reads standard error: once its pipe is
// full the program's lines are dropped there (the failure log has them),
// and every request is answered all the same.
TEST(Program, AStandardErrorThatNobodyReadsHoldsNothingUp) {
  // Linux alone: a failed save there fails at once, where Windows retries
  // its rename for a while (the platform's own test covers both systems).
  TempDir root;
  // A folder where settings.json goes: every save fails and writes a line.
  std::filesystem::create_directories(root / "Brivola Dorarodu" / "settings.json");
  Child program;
  ASSERT_TRUE(
      child_start(program, BRIVOLA_EXE, {"--fondo"},
                  {data_root_variable(root.path()), {"MARBO_API_URL", "http://127.0.0.1:9"}}));
  // The banner is read, and nothing after it.
  const unsigned port = banner_port(child_first_line(program, 10s).value_or("")).value_or(0);
  ASSERT_NE(port, 0u);
  // Far more lines than a pipe holds, on one kept-alive connection.
  const int kSaves = 3000;
  std::string requests;
  for (int i = 0; i < kSaves; ++i) {
    requests += "POST /api/ajustes HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                (i + 1 == kSaves ? "\r\nConnection: close" : "") +
                "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  }
  const HttpReply replies = http_raw(port, requests, 60s);
  size_t answered = 0;
  for (size_t at = replies.raw.find("HTTP/1.1 "); at != std::string::npos;
       at = replies.raw.find("HTTP/1.1 ", at + 1)) {
    ++answered;
  }
  EXPECT_EQ(answered, static_cast<size_t>(kSaves));
  EXPECT_EQ(http_request(port, "GET", "/api/estado").status, 200);
  const std::string log = read_test_file(root / "Brivola Dorarodu" / "incidencias.log");
  // Each failed save's line (the log also says that the desktop has no
  // session bus for the icon).
  size_t lines = 0;
  for (size_t at = log.find("no se pudo guardar settings.json"); at != std::string::npos;
       at = log.find("no se pudo guardar settings.json", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, static_cast<size_t>(kSaves)) << "every failure is in the log";
}

}  // namespace
