// The real program, started as a user would: how it ends.
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "core/settings.h"
#include "net/test_http.h"
#include "platform/test_process.h"
#include "platform/test_temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// One run of the program with a data directory of its own.
struct Program {
  TempDir home;
  Child child;
  unsigned port = 0;
  Clock::time_point started;
};

// Starts the program with settings.json holding `vigilar_auto`; the port is
// read from its banner. No window can open: nothing to show it on.
void start(Program& run, bool vigilar_auto, const std::vector<std::string>& args) {
  const fs::path config = run.home / "config";
  Settings s = default_settings();
  s.vigilar_auto = vigilar_auto;
  write_test_file(config / "Brivola Dorarodu" / "settings.json", settings_text(s));
  std::map<std::string, std::string> env = windowless_env(run.home.path());
  env.insert(data_root_variable(config));
  env["HOME"] = run.home.path().string();
  env["MARBO_API_URL"] = "http://127.0.0.1:1";
  run.started = Clock::now();
  ASSERT_TRUE(child_start(run.child, BRIVOLA_EXE, args, env));
  std::optional<std::string> banner = child_first_line(run.child, 10s);
  ASSERT_TRUE(banner);
  run.port = banner_port(*banner).value_or(0);
  ASSERT_NE(run.port, 0u) << *banner;
  if (args.empty()) wait_for_window(run.home.path());
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

void quit_and_expect_exit(Program& run) {
  HttpReply r = http_request(run.port, "POST", "/api/salir", {}, "ignored");
  const Clock::time_point answered = Clock::now();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 204);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(child_wait(run.child, 5s), 0);
  // The exit waits for the answer to reach the page.
  EXPECT_GE(seconds_since(answered), 0.25);
}

TEST(Lifecycle, QuitEndsBackgroundModeWithStatusZero) {
  Program run;
  ASSERT_NO_FATAL_FAILURE(start(run, false, {"--fondo"}));
  quit_and_expect_exit(run);
}

TEST(Lifecycle, QuitEndsWindowedModeEvenWhileWatching) {
  Program run;
  ASSERT_NO_FATAL_FAILURE(start(run, true, {}));
  quit_and_expect_exit(run);
}

// One real wait of about 15 s covers both modes at once.
TEST(Lifecycle, OnlyWindowedModeEndsWithoutHeartbeat) {
  Program windowed;
  Program background;
  ASSERT_NO_FATAL_FAILURE(start(windowed, false, {}));
  ASSERT_NO_FATAL_FAILURE(start(background, false, {"--background"}));

  EXPECT_EQ(child_wait(windowed.child, 20s), 0);
  const double after = seconds_since(windowed.started);
  EXPECT_GE(after, 12.5);
  EXPECT_LE(after, 17.0);

  EXPECT_FALSE(child_wait(background.child, 0ms)) << "background mode has no watchdog";
  quit_and_expect_exit(background);
}

}  // namespace
