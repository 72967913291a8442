// The real program receiving files from the page: their bodies go to a
// temporary file as they arrive, never whole into memory, and the file is
// gone once the upload ends, however it ends. Another copy of the program
// starting on the same data folder meanwhile leaves it alone.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "core/settings.h"
#include "core/test_instance.h"
#include "net/test_http.h"
#include "platform/platform.h"
#include "platform/test_process.h"
#include "platform/test_temp_dir.h"
#include "upload/test_service.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Program {
  TempDir home;
  std::unique_ptr<Child> child = std::make_unique<Child>();
  unsigned port = 0;

  fs::path data() const { return home / "config" / "Brivola Dorarodu"; }
};

// Starts a copy of the program in background mode on `run`'s data folder,
// towards `api_url`, under `prefix` (such as prlimit and its options) when
// given; *port is the one its banner shows. Its start-up is behind it then.
void start_copy(const Program& run, Child& child, unsigned* port, const std::string& api_url,
                std::vector<std::string> prefix = {}) {
  std::map<std::string, std::string> env = {data_root_variable(run.home / "config")};
  env["HOME"] = run.home.path().string();
  env["MARBO_API_URL"] = api_url;
  std::string program = BRIVOLA_EXE;
  if (!prefix.empty()) {
    env.insert(one_malloc_arena());
    program = prefix.front();
    prefix.erase(prefix.begin());
    prefix.push_back(BRIVOLA_EXE);
  }
  prefix.push_back("--fondo");
  ASSERT_TRUE(child_start(child, program, prefix, env));
  std::optional<std::string> banner = child_first_line(child, 20s);
  ASSERT_TRUE(banner);
  *port = banner_port(*banner).value_or(0);
  ASSERT_NE(*port, 0u) << *banner;
}

// Starts the program as start_copy does, with an API key.
void start(Program& run, const std::string& api_url, std::vector<std::string> prefix = {}) {
  Settings s = default_settings();
  s.api_key = "clave";
  s.api_url = api_url;
  write_test_file(run.data() / "settings.json", settings_text(s));
  start_copy(run, *run.child, &run.port, api_url, std::move(prefix));
}

// The names in the data folder that hold an upload's body.
std::vector<std::string> body_files(const Program& run) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(run.data())) {
    std::string name = entry.path().filename().string();
    if (name.starts_with("subida")) found.push_back(name);
  }
  return found;
}

// A body that is still arriving: its head and a first part are sent, and
// the client waits for an answer (up to 10 s) on a thread of its own, which
// the caller joins once the connection has been ended.
std::jthread send_part_of_a_body(unsigned port) {
  return std::jthread([port] {
    http_raw(port,
             "POST /api/subir HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                 "\r\nContent-Length: 1000\r\n\r\nparte",
             10s);
  });
}

// Waits until the program has made the file for a body, for up to 5 s.
bool wait_for_body_file(const Program& run) {
  for (int i = 0; i < 100 && body_files(run).empty(); ++i) std::this_thread::sleep_for(50ms);
  return body_files(run).size() == 1;
}

HttpReply subir(unsigned port, const std::string& body) {
  // A large body takes a while to pass through the program to the service.
  return http_raw(port,
                  "POST /api/subir HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nConnection: close\r\nX-Filename: grande.bin\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body,
                  120s);
}

TEST(UploadBody, LargerThanTheProgramsMemoryLimitIsSentWhole) {
  // The sanitizers' shadow memory alone is larger than the limit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "needs the plain allocator";
#endif
  // Wine shows Linux's /usr/bin too, but prlimit cannot start a Windows program.
  if (wine_version() || !fs::exists("/usr/bin/prlimit")) {
    GTEST_SKIP() << "needs prlimit, which limits Linux programs only";
  }
  TestService service;
  service.keep_requests(false);
  size_t received = 0;
  service.script([&](const TestRequest& r) {
    received = r.body().size();
    return test_reply(201, R"({"status":"ok"})");
  });
  Program run;
  // The address space the program may use, far below the file's size: a
  // body held in memory fails, one streamed through a file does not.
  const size_t limit = 256u << 20;
  const size_t size = 320u << 20;
  ASSERT_NO_FATAL_FAILURE(
      start(run, service.url(), {"/usr/bin/prlimit", "--as=" + std::to_string(limit)}));
  HttpReply r = subir(run.port, std::string(size, 'x'));
  ASSERT_TRUE(r.ok);
  EXPECT_NE(r.body.find(R"("estado":"subido")"), std::string::npos) << r.body;
  EXPECT_GT(received, size);
  EXPECT_TRUE(body_files(run).empty());
}

TEST(UploadBody, FileIsGoneAfterAFailedUpload) {
  Program run;
  ASSERT_NO_FATAL_FAILURE(start(run, unreachable_url()));
  HttpReply r = subir(run.port, "datos");
  ASSERT_TRUE(r.ok);
  EXPECT_NE(r.body.find(R"("estado":"error-red")"), std::string::npos) << r.body;
  EXPECT_TRUE(body_files(run).empty());
}

TEST(UploadBody, FileIsGoneWhenTheBodyIsCutShort) {
  Program run;
  ASSERT_NO_FATAL_FAILURE(start(run, unreachable_url()));
  http_raw(run.port,
           "POST /api/subir HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(run.port) +
               "\r\nContent-Length: 100\r\n\r\nsolo una parte",
           1s);
  for (int i = 0; i < 100 && !body_files(run).empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(body_files(run).empty());
}

TEST(UploadBody, FileLeftByAKilledProgramIsRemovedAtStartUp) {
  Program run;
  ASSERT_NO_FATAL_FAILURE(start(run, unreachable_url()));
  std::jthread client = send_part_of_a_body(run.port);
  ASSERT_TRUE(wait_for_body_file(run));
  child_kill(*run.child);
  child_wait(*run.child, 5s);
  client.join();
  ASSERT_EQ(body_files(run).size(), 1u);

  run.child = std::make_unique<Child>();
  ASSERT_NO_FATAL_FAILURE(start(run, unreachable_url()));
  EXPECT_TRUE(body_files(run).empty());
}

// The head of a page upload of `name`, `length` bytes long, to `port`.
std::string subir_head(unsigned port, const std::string& name, size_t length) {
  return "POST /api/subir HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nConnection: close\r\nX-Filename: " + name +
         "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Waits until the service has accepted `n` connections, for up to 20 s.
bool wait_for_connections(const TestService& service, size_t n) {
  for (int i = 0; i < 400 && service.connections() < n; ++i) std::this_thread::sleep_for(50ms);
  return service.connections() >= n;
}

// The history's records, through the program's own route.
std::string registro(unsigned port) { return http_request(port, "GET", "/api/registro").body; }

// The body reaches the service while it is still arriving, and the request
// ends only once it has come whole. One that holds the delimiter of the
// form's first boundary goes again, whole, with a longer one.
TEST(UploadBody, GoesOnToTheServiceWhileItArrives) {
  std::string holding_delimiters = "UNB+UNOC:3+EMISOR+RECEPTOR'" + std::string(300000, 'x');
  // Those of the next minute, so that the clock cannot step past them.
  const uint64_t now = platform::wall_clock_secs();
  for (uint64_t t = now; t < now + 60; ++t) {
    holding_delimiters += "\r\n------brivola" + std::to_string(t);
  }
  struct Case {
    const char* what;
    std::string body;
    size_t connections;  // one for each request begun: one broken off closes its own
  } cases[] = {
      {"a plain file", "UNB+UNOC:3+EMISOR+RECEPTOR'" + std::string(300000, 'x') + "UNZ'", 1},
      {"one that holds the delimiter", holding_delimiters, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestService service;
    service.on("/api/v1/edi/upload", test_reply(201, R"({"status":"ok"})"));
    Program run;
    ASSERT_NO_FATAL_FAILURE(start(run, service.url()));
    bool began = false;
    size_t complete_before_the_end = 0;
    HttpReply r = http_raw_in_two(
        run.port,
        subir_head(run.port, "pedido.edi", c.body.size()) + c.body.substr(0, c.body.size() / 2),
        [&] {
          began = wait_for_connections(service, 1);
          complete_before_the_end = service.requests().size();
        },
        c.body.substr(c.body.size() / 2), 60s);
    EXPECT_TRUE(began) << "the upload to the service began before the body had arrived";
    EXPECT_EQ(complete_before_the_end, 0u) << "and could not end before it had";
    EXPECT_NE(r.body.find(R"("estado":"subido")"), std::string::npos) << r.body;
    EXPECT_EQ(service.connections(), c.connections);
    const std::vector<TestRequest> got = service.requests();
    ASSERT_EQ(got.size(), 1u) << "one request reaches the service whole";
    EXPECT_NE(got[0].body().find("\r\n\r\n" + c.body + "\r\n--"), std::string_view::npos)
        << "it arrived whole";
  }
}

// A body that stops short, however near its end, never reaches the service
// as a whole request, and leaves no record: its last bytes were held back.
TEST(UploadBody, ABodyCutShortNeverReachesTheServiceWhole) {
  const std::string body(200000, 'c');
  struct Case {
    const char* what;
    size_t sent;
  } cases[] = {{"half of it", body.size() / 2}, {"all but its last byte", body.size() - 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestService service;
    service.on("/api/v1/edi/upload", test_reply(201, R"({"status":"ok"})"));
    Program run;
    ASSERT_NO_FATAL_FAILURE(start(run, service.url()));
    bool began = false;
    // The client goes once the upload has begun.
    HttpReply r = http_raw_in_two(
        run.port, subir_head(run.port, "corto.bin", body.size()) + body.substr(0, c.sent),
        [&] { began = wait_for_connections(service, 1); }, "", 200ms);
    EXPECT_TRUE(began);
    EXPECT_FALSE(r.ok) << "nothing is answered: " << r.raw;
    EXPECT_TRUE(service.wait_closed(1, 20s)) << "the upload is broken off";
    EXPECT_TRUE(service.requests().empty()) << "no request reached the service whole";
    EXPECT_EQ(registro(run.port).find("corto.bin"), std::string::npos) << "nor was it recorded";
    for (int i = 0; i < 100 && !body_files(run).empty(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(body_files(run).empty());
  }
}

// Where a script of the service waits until the test lets it go on. It is
// let go at the latest when the test ends, so that a failing test never
// leaves the service waiting.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool reached = false;
  bool open = false;

  // On the service's thread.
  void pass() {
    std::unique_lock lock(mutex);
    reached = true;
    changed.notify_all();
    changed.wait_for(lock, 60s, [&] { return open; });
  }
  bool wait_until_reached() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 60s, [&] { return reached; });
  }
  void let_go() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

struct LetGoAtEnd {
  std::shared_ptr<Gate> gate;
  ~LetGoAtEnd() { gate->let_go(); }
};

TEST(UploadBody, AnotherCopyStartingMeanwhileLeavesTheFileAlone) {
  struct Case {
    const char* when;
    bool while_sent;
  } cases[] = {
      {"while the body arrives", false},
      {"while it is sent, and then sent again to the second address", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    auto gate = std::make_shared<Gate>();
    TestService service;
    service.script([gate, &c](const TestRequest& r) {
      if (c.while_sent && r.target == "/api/v1/edi/upload") {
        gate->pass();
        return test_reply(404);
      }
      return test_reply(201, R"({"status":"ok"})");
    });
    LetGoAtEnd let_go_at_end{gate};
    Program run;
    // The other copy runs beside the first, as a copy of a version without
    // the instance lock would.
    platform::FileLock older_version = hold_instance_lock(run.data());
    ASSERT_TRUE(older_version.held());
    ASSERT_NO_FATAL_FAILURE(start(run, service.url()));
    const std::string body = "UNB+UNOC:3+EMISOR+RECEPTOR'" + std::string(100000, 'x');
    const std::string head =
        "POST /api/subir HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(run.port) +
        "\r\nConnection: close\r\nX-Filename: pedido.edi\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n";
    Child other;
    unsigned other_port = 0;
    HttpReply r;
    if (!c.while_sent) {
      r = http_raw_in_two(
          run.port, head + body.substr(0, 10),
          [&] {
            EXPECT_TRUE(wait_for_body_file(run));
            start_copy(run, other, &other_port, service.url());
          },
          body.substr(10), 60s);
    } else {
      std::jthread client([&] { r = http_raw(run.port, head + body, 60s); });
      ASSERT_TRUE(gate->wait_until_reached());
      ASSERT_NO_FATAL_FAILURE(start_copy(run, other, &other_port, service.url()));
      gate->let_go();
      client.join();
    }
    ASSERT_NE(other_port, 0u) << "the other copy started";
    EXPECT_NE(r.body.find(R"("estado":"subido")"), std::string::npos) << r.body;
    const std::vector<TestRequest> got = service.requests();
    EXPECT_TRUE(!got.empty() && got.back().body().find(body) != std::string::npos)
        << "the file arrives whole";
    EXPECT_TRUE(body_files(run).empty()) << "and is gone after its upload";
  }
}

TEST(UploadBody, TheFileIsForItsOwnerAlone) {
  if (std::optional<std::string> wine = wine_version()) {
    GTEST_SKIP() << "Wine " << *wine << " keeps no DACL of a file's own: it derives one from "
                 << "the Unix mode";
  }
  Program run;
  ASSERT_NO_FATAL_FAILURE(start(run, unreachable_url()));
  std::jthread client = send_part_of_a_body(run.port);
  ASSERT_TRUE(wait_for_body_file(run));
  EXPECT_TRUE(owner_only_file(run.data() / body_files(run)[0]));
  child_kill(*run.child);
  child_wait(*run.child, 5s);
  client.join();
}

}  // namespace
