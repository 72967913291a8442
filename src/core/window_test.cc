#include "core/window.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/test_temp_dir.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace {

const std::string kUrl = "http://127.0.0.1:8765";

// A stand-in browser: writes each argument it gets on a line of `out`, all
// at once, so that a reader never sees half of them.
fs::path write_fake_program(const fs::path& file, const fs::path& out) {
  write_test_file(file, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + out.string() + ".tmp'\nmv '" +
                            out.string() + ".tmp' '" + out.string() + "'\n");
  fs::permissions(file, fs::perms::owner_all);
  return file;
}

// The lines the fake program wrote, once it has run (it is started without
// waiting, so it may take a moment).
std::vector<std::string> wait_for_arguments(const fs::path& out) {
  for (int i = 0; i < 500 && !fs::exists(out); ++i) platform::sleep_ms(10);
  std::vector<std::string> lines;
  std::string text = read_test_file(out);
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

TEST(WindowTest, ArgumentsOpenTheAppWithItsOwnProfile) {
  const fs::path dir = fs::path("/home/ana/.config") / "Brivola Dorarodu";
  EXPECT_EQ(browser_arguments(kUrl, dir),
            (std::vector<std::string>{
                "--app=http://127.0.0.1:8765",
                "--user-data-dir=/home/ana/.config/Brivola Dorarodu/ventana",
                "--window-size=560,720",
                "--no-first-run",
                "--no-default-browser-check",
                "--disable-features=Translate,TranslateUI",
                "--lang=es",
            }));
}

TEST(WindowTest, FindsTheFirstCandidateThatExists) {
  TempDir tmp;
  write_test_file(tmp / "edge", "");
  write_test_file(tmp / "chrome", "");
  platform::create_directories(tmp / "folder");
  struct Case {
    std::vector<fs::path> candidates;
    std::optional<fs::path> found;
  };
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
  const fs::path dir_datos = tmp / "datos con espacios";
  const fs::path out = tmp / "browser-args";
  write_fake_program(tmp / "chrome", out);
  const platform::Command fallback{write_fake_program(tmp / "opener", tmp / "opener-args"), {kUrl}};

  platform::Status st = start_window(kUrl, dir_datos, {tmp / "edge", tmp / "chrome"}, fallback);

  ASSERT_TRUE(st.ok) << st.message;
  EXPECT_EQ(wait_for_arguments(out), browser_arguments(kUrl, dir_datos));
  EXPECT_FALSE(fs::exists(tmp / "opener-args"));
}

TEST(WindowTest, WithoutABrowserStartsTheFallbackCommand) {
  TempDir tmp;
  const fs::path out = tmp / "opener-args";
  const platform::Command fallback{write_fake_program(tmp / "opener", out),
                                   {"/C", "start", "", kUrl}};

  platform::Status st = start_window(kUrl, tmp.path(), {tmp / "edge", tmp / "chrome"}, fallback);

  ASSERT_TRUE(st.ok) << st.message;
  EXPECT_EQ(wait_for_arguments(out), fallback.args);
}

TEST(WindowTest, TheDefaultBrowserGetsTheUrlLast) {
  platform::Command c = platform::open_url_command(kUrl);
  ASSERT_FALSE(c.args.empty());
  EXPECT_EQ(c.args.back(), kUrl);
}

}  // namespace
