/*
 * Tests the choice and start of the window's browser with real processes. FakeBrowsers puts copies
 * of the test program in a temporary folder, start_window launches one of them, and
 * wait_for_arguments reads back what that copy received. The fallback is a fake too, so a test can
 * tell which of the programs ran by which ".args" file appears. No installed browser is opened.
 */
#include "core/window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/test_window.h"
#include "history/failure_log.h"
#include "platform/platform.h"
#include "platform/test_process.h"
#include "platform/test_temp_dir.h"

namespace fs = std::filesystem;

namespace {

const std::string kUrl = "http://127.0.0.1:8765";

// Stand-in browsers are copies of the test program itself (see
// test_main.cc): while this lives, a started copy named "x.exe" writes its
// arguments to "x.args" in `folder` instead of running tests.
struct FakeBrowsers {
  // The variable belongs to the whole test process and started copies inherit it, so it must be
  // set before start_window runs.
  explicit FakeBrowsers(const fs::path& folder) : folder(folder) {
    test_set_env("BRIVOLA_FAKE_BROWSER_OUT", platform::path_text(folder));
  }
  // Emptied again so that it does not keep naming this test's folder once the test is over.
  ~FakeBrowsers() { test_set_env("BRIVOLA_FAKE_BROWSER_OUT", ""); }
  // A fake program called `name` ("chrome.exe") in the folder.
  fs::path make(const std::string& name) const {
    // copy_file throws when the target exists, so each name can be made once per folder.
    fs::copy_file(test_program_path(), folder / name);
    return folder / name;
  }
  fs::path args_of(const std::string& stem) const { return folder / (stem + ".args"); }
  fs::path folder;
};

// The lines the fake program wrote, once it has run (it is started without
// waiting, so it may take a moment).
std::vector<std::string> wait_for_arguments(const fs::path& out) {
  // Polls every 10 ms, 3000 times at most, so a copy that never writes costs about 30 s before the
  // test goes on.
  for (int i = 0; i < 3000 && !fs::exists(out); ++i) platform::sleep_ms(10);
  std::vector<std::string> lines;
  std::string text = read_test_file(out);
  size_t start = 0;
  // Each piece ends at a line feed, and text after the last one is dropped. An empty line is kept
  // as an empty string, so an empty argument still counts.
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

TEST(WindowTest, ArgumentsOpenTheUrlAsAnAppWithAProfileInTheDataFolder) {
  // The folder need not exist, as only strings are built; the spaces show that the path stays one
  // argument without quotes.
  const fs::path dir = platform::path_from_text("datos de Ana") / "Brivola Dorarodu";
  EXPECT_EQ(browser_arguments(kUrl, dir), expected_browser_arguments(kUrl, dir));
}

TEST(WindowTest, FindsTheFirstCandidateThatExists) {
  TempDir tmp;
  write_test_file(tmp / "edge", "");
  write_test_file(tmp / "chrome", "");
  ASSERT_TRUE(platform::create_directories(tmp / "folder").ok);
  struct Case {
    std::vector<fs::path> candidates;
    std::optional<fs::path> found;
  };
  // Order in the list decides, not the order in which the files were made; a folder counts as
  // found, and an empty list gives nothing.
  const Case cases[] = {
      {{tmp / "edge", tmp / "chrome"}, tmp / "edge"},
      {{tmp / "missing", tmp / "chrome", tmp / "edge"}, tmp / "chrome"},
      {{tmp / "missing", tmp / "folder", tmp / "edge"}, tmp / "folder"},
      {{tmp / "missing", tmp / "also-missing"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(find_browser_in(c.candidates), c.found);
}

TEST(WindowTest, StartsTheFoundBrowserWithExactlyTheSevenArguments) {
  TempDir tmp;
  FakeBrowsers fakes(tmp.path());
  const fs::path dir_datos = tmp / "datos con espacios";
  fakes.make("chrome.exe");
  // The opener really exists here, so its missing output below means it was not chosen rather than
  // that it could not start.
  const platform::Command fallback{fakes.make("opener.exe"), {kUrl}};

  platform::Status st =
      start_window(kUrl, dir_datos, {tmp / "edge.exe", tmp / "chrome.exe"}, fallback);

  ASSERT_TRUE(st.ok) << st.message;
  EXPECT_EQ(wait_for_arguments(fakes.args_of("chrome")),
            expected_browser_arguments(kUrl, dir_datos));
  EXPECT_FALSE(fs::exists(fakes.args_of("opener")));
}

TEST(WindowTest, EdgeComesBeforeChrome) {
  TempDir tmp;
  FakeBrowsers fakes(tmp.path());
  // Chrome is made first on purpose of no effect: only the candidate list, with edge.exe ahead,
  // settles the choice.
  fakes.make("chrome.exe");
  fakes.make("edge.exe");
  const platform::Command fallback{fakes.make("opener.exe"), {kUrl}};

  platform::Status st =
      start_window(kUrl, tmp.path(), {tmp / "edge.exe", tmp / "chrome.exe"}, fallback);

  ASSERT_TRUE(st.ok) << st.message;
  EXPECT_EQ(wait_for_arguments(fakes.args_of("edge")),
            expected_browser_arguments(kUrl, tmp.path()));
  EXPECT_FALSE(fs::exists(fakes.args_of("chrome")));
  EXPECT_FALSE(fs::exists(fakes.args_of("opener")));
}

TEST(WindowTest, WithoutABrowserStartsTheFallbackCommand) {
  TempDir tmp;
  FakeBrowsers fakes(tmp.path());
  // The empty third argument must arrive as an argument of its own; if it were lost, the list read
  // back would have three entries, not four.
  const platform::Command fallback{fakes.make("opener.exe"), {"/C", "start", "", kUrl}};

  platform::Status st =
      start_window(kUrl, tmp.path(), {tmp / "edge.exe", tmp / "chrome.exe"}, fallback);

  ASSERT_TRUE(st.ok) << st.message;
  EXPECT_EQ(wait_for_arguments(fakes.args_of("opener")), fallback.args);
}

TEST(WindowTest, ABrowserThatDoesNotStartIsWrittenDown) {
  TempDir tmp;
  // Neither program exists: edge.exe is passed over as a candidate, then the start of opener.exe
  // fails, and that failure is the one logged.
  show_window(kUrl, tmp.path(), {tmp / "edge.exe"}, platform::Command{tmp / "opener.exe", {kUrl}});
  // The "Z" ends the time stamp, so the match covers the fixed text right after it without
  // depending on the clock.
  EXPECT_THAT(read_test_file(failure_log_path(tmp.path())),
              testing::HasSubstr("Z no se pudo abrir el navegador: "));
}

TEST(WindowTest, TheDefaultBrowserGetsTheUrlLast) {
  platform::Command c = platform::open_url_command(kUrl);
  // Must stop the test here, since back() on an empty vector is undefined.
  ASSERT_FALSE(c.args.empty());
  EXPECT_EQ(c.args.back(), kUrl);
}

}  // namespace
