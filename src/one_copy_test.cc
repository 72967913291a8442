// The real program, started again and again as a user would: one copy runs
// per data folder, and every later start hands over to it.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "api/server.h"
#include "core/settings.h"
#include "core/test_window.h"
#include "net/test_http.h"
#include "platform/platform.h"
#include "platform/test_process.h"
#include "platform/test_temp_dir.h"
#include "upload/test_service.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A user's data folder, and the environment of every start on it: no window
// can show (under Wine a stand-in browser records its arguments instead).
struct User {
  explicit User(const std::string& api_url = "http://127.0.0.1:9") {
    env = windowless_env(browsers());
    env.insert(data_root_variable(root.path()));
    env["MARBO_API_URL"] = api_url;
  }
  fs::path data() const { return root / "Brivola Dorarodu"; }
  fs::path browsers() const { return root / "programas"; }
  fs::path browser_record() const { return browsers() / "msedge.args"; }

  TempDir root;
  std::map<std::string, std::string> env;
};

constexpr std::string_view kBanner = "Brivola Dorarodu " BRIVOLA_VERSION " en http://127.0.0.1:";

// The port of the page URL in a banner, 0 when it is no banner.
unsigned banner_port(const std::string& line) {
  if (!line.starts_with(kBanner)) return 0;
  return static_cast<unsigned>(std::stoul(line.substr(kBanner.size())));
}

std::string page_url(unsigned port) { return "http://127.0.0.1:" + std::to_string(port); }

// What a start with --fondo says when it hands over to the copy on `port`.
std::string running_at(unsigned port) {
  return "Brivola Dorarodu ya est\xC3\xA1 en marcha en " + page_url(port) + "\n";
}

// A copy that starts and serves: its banner names the port.
unsigned start_serving(const User& user, Child& child, const std::vector<std::string>& args) {
  EXPECT_TRUE(child_start(child, BRIVOLA_EXE, args, user.env));
  const unsigned port = banner_port(child_first_line(child, 20s).value_or(""));
  EXPECT_NE(port, 0u) << child.stderr_text;
  return port;
}

// A start that finds the running copy: it ends with 0, having served nothing.
// Returns what it wrote on standard error; `took` how long it ran.
std::string start_handing_over(const User& user, const std::vector<std::string>& args,
                               double* took = nullptr) {
  Child child;
  const Clock::time_point started = Clock::now();
  EXPECT_TRUE(child_start(child, BRIVOLA_EXE, args, user.env));
  EXPECT_EQ(child_wait(child, 60s), 0) << child.stderr_text;
  if (took) *took = std::chrono::duration<double>(Clock::now() - started).count();
  EXPECT_EQ(child.stderr_text.find(kBanner), std::string::npos) << child.stderr_text;
  return child.stderr_text;
}

// Under Wine, the arguments the stand-in browser got from the last start
// (which it records once), removed for the next one; on Linux no browser of
// ours can stand in, and nothing is looked at.
void expect_window_on(const User& user, unsigned port) {
  if (!wine_version()) return;
  wait_for_window(user.browsers());
  std::string want;
  for (const std::string& a : expected_browser_arguments(page_url(port), user.data())) {
    want += a + "\n";
  }
  EXPECT_EQ(read_test_file(user.browser_record()), want);
  fs::remove(user.browser_record());
}

// The ports of the range that someone serves on.
std::set<unsigned> taken_ports() {
  std::set<unsigned> taken;
  for (unsigned p = 8765; p <= 8775; ++p) {
    if (!server_bind(p)) taken.insert(p);
  }
  return taken;
}

TEST(OneCopy, TwelveWindowedStartsLeaveOneCopyThatEveryWindowOpens) {
  User user;  // default settings: watching on, so a closed window keeps its copy
  const std::set<unsigned> taken_before = taken_ports();
  Child first;
  const unsigned port = start_serving(user, first, {});
  ASSERT_NE(port, 0u);
  expect_window_on(user, port);
  for (int start = 2; start <= 12; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    double took = 0;
    start_handing_over(user, {}, &took);
    expect_window_on(user, port);
    std::printf("start %d handed over in %.2f s\n", start, took);
  }
  EXPECT_FALSE(child_wait(first, 0ms)) << "the first copy runs on";
  EXPECT_EQ(http_request(port, "GET", "/").status, 200);
  std::set<unsigned> may_be_taken = taken_before;  // by others, before the first start
  may_be_taken.insert(port);
  for (unsigned p : taken_ports()) EXPECT_TRUE(may_be_taken.contains(p)) << p << " is bound too";
}

TEST(OneCopy, ABackgroundCopyServesEveryLaterStartAndItsSwitchStopsAllWatching) {
  TestService service;
  service.on("/api/v1/edi/upload", test_reply(201, R"({"status":"ok"})"));
  User user(service.url());
  TempDir watched;
  Settings s = default_settings();
  s.api_url = service.url();
  s.api_key = "clave";
  s.carpeta = platform::path_text(watched.path());
  s.intervalo_seg = 5;
  s.vigilar_auto = true;
  write_test_file(user.data() / "settings.json", settings_text(s));
  // Old enough for a scan to take: a fresh file may still be being written.
  auto drop = [&](const std::string& name) {
    write_test_file(watched / name, "UNA:+.? '");
    fs::last_write_time(watched / name, fs::file_time_type::clock::now() - 1h);
  };

  Child background;
  const unsigned port = start_serving(user, background, {"--fondo"});
  ASSERT_NE(port, 0u);
  start_handing_over(user, {});
  expect_window_on(user, port);
  EXPECT_EQ(start_handing_over(user, {"--fondo"}), running_at(port));
  EXPECT_EQ(start_handing_over(user, {"--background"}), running_at(port));

  drop("antes.edi");
  for (int i = 0; i < 400 && !fs::exists(watched / "uploaded" / "antes.edi"); ++i) {
    platform::sleep_ms(50);
  }
  ASSERT_TRUE(fs::exists(watched / "uploaded" / "antes.edi"))
      << "watching is on; requests: " << service.requests().size()
      << "; history: " << read_test_file(user.data() / "history.jsonl");

  // The switch of the page that the later start opened.
  ASSERT_EQ(http_request(port, "POST", "/api/vigilar", {}, R"({"on":false})").status, 204);
  drop("despues.edi");
  platform::sleep_ms(2 * 5000 + 2000);  // two intervals, and the watch loop's own 2 s
  EXPECT_TRUE(fs::exists(watched / "despues.edi")) << "no copy watches any more";
  EXPECT_EQ(service.requests().size(), 1u);
}

TEST(OneCopy, AKilledCopyBlocksNoLaterStart) {
  User user;
  Child killed;
  const unsigned port = start_serving(user, killed, {"--fondo"});
  ASSERT_NE(port, 0u);
  child_kill(killed);
  Child next;
  EXPECT_EQ(start_serving(user, next, {"--fondo"}), port) << "its port is free again: the first";
  EXPECT_EQ(start_handing_over(user, {"--fondo"}), running_at(port))
      << "and the next owns the folder";
}

TEST(OneCopy, AStoppedCopyIsPassedByAndTheFolderGoesToTheNextOnceItIsGone) {
  User user;
  Child stopped;
  const unsigned port = start_serving(user, stopped, {"--fondo"});
  ASSERT_NE(port, 0u);
  ASSERT_TRUE(child_pause(stopped));
  Child next;
  const Clock::time_point started = Clock::now();
  const unsigned next_port = start_serving(user, next, {"--fondo"});
  std::printf("served after %.2f s\n",
              std::chrono::duration<double>(Clock::now() - started).count());
  EXPECT_NE(next_port, 0u);
  EXPECT_NE(next_port, port);
  EXPECT_EQ(http_request(next_port, "GET", "/").status, 200);

  child_kill(stopped);
  // The copy that passed it by takes the folder over within its 2 s round.
  const std::string note_prefix = std::to_string(next_port) + " ";
  for (int i = 0;
       i < 400 && !read_test_file(user.data() / "instancia.lock").starts_with(note_prefix); ++i) {
    platform::sleep_ms(50);
  }
  EXPECT_EQ(start_handing_over(user, {"--fondo"}), running_at(next_port));
}

TEST(OneCopy, OfTwoStartsAtOneMomentOneServesAndTheOtherHandsOver) {
  for (int round = 0; round < 20; ++round) {
    const bool windowed = round % 2 == 1;
    SCOPED_TRACE((windowed ? "windowed, round " : "background, round ") + std::to_string(round));
    User user;
    const std::vector<std::string> args =
        windowed ? std::vector<std::string>{} : std::vector<std::string>{"--fondo"};
    Child starts[2];
    for (Child& child : starts) ASSERT_TRUE(child_start(child, BRIVOLA_EXE, args, user.env));
    unsigned port = 0;
    Child* serving = nullptr;
    Child* other = nullptr;
    for (Child& child : starts) {
      // The one that hands over may end before it writes anything.
      const std::string line = child_first_line(child, 20s).value_or("");
      if (const unsigned p = banner_port(line)) {
        EXPECT_EQ(serving, nullptr) << "a second copy serves on " << p;
        serving = &child;
        port = p;
      } else {
        other = &child;
      }
    }
    ASSERT_NE(serving, nullptr) << "one copy serves";
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(child_wait(*other, 60s), 0) << other->stderr_text;
    if (windowed) {
      EXPECT_EQ(other->stderr_text.find(kBanner), std::string::npos) << other->stderr_text;
    } else {
      EXPECT_EQ(other->stderr_text, running_at(port));
    }
    if (windowed) expect_window_on(user, port);  // both windows open on the one page
    EXPECT_EQ(http_request(port, "POST", "/api/salir").status, 204);
    EXPECT_EQ(child_wait(*serving, 20s), 0);
  }
}

}  // namespace
