// The Windows program seen from outside: where it keeps its data, how it
// opens its window and whom it serves.
#include <gtest/gtest.h>
#include <windows.h>

#include <map>

#include "core/test_window.h"
#include "net/test_http.h"
#include "platform/platform.h"
#include "platform/test_process.h"
#include "platform/test_temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string banner_of(const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env, Child& child) {
  EXPECT_TRUE(child_start(child, BRIVOLA_EXE, args, env));
  return child_first_line(child, 20s).value_or("");
}

TEST(ProgramWin32, DataFolderIsTheRoamingKnownFolderElseTheTemporaryOne) {
  TempDir root;
  const std::string r = platform::path_text(root.path());
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {{data_root_variable(root / "roaming")}, r + "\\roaming\\Brivola Dorarodu"},
      // A known folder that is not an absolute path is no folder at all.
      {{{"BRIVOLA_TEST_APPDATA", "relativa"}, {"TMP", r + "\\tmp"}, {"TEMP", r + "\\tmp"}},
       r + "\\tmp\\Brivola Dorarodu"},
  };
  fs::create_directories(root / "tmp");
  for (const Case& c : cases) {
    Child child;
    std::string banner = banner_of({"--fondo"}, c.env, child);
    EXPECT_TRUE(banner.ends_with(" datos en " + c.want)) << banner;
    EXPECT_TRUE(fs::is_directory(platform::path_from_text(c.want)));
  }
}

TEST(ProgramWin32, WindowedModeOpensEdgeInAppModeWithTheSevenArguments) {
  TempDir root;
  std::map<std::string, std::string> env = windowless_env(root / "programas");
  env.insert(data_root_variable(root.path()));
  Child child;
  std::string banner = banner_of({}, env, child);
  const size_t at = banner.find("http://127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << banner;
  const std::string url = banner.substr(at, banner.find(' ', at) - at);

  const fs::path args = root / "programas" / "msedge.args";
  for (int i = 0; i < 3000 && !fs::exists(args); ++i) platform::sleep_ms(10);
  std::string want;
  for (const std::string& a : expected_browser_arguments(url, root / "Brivola Dorarodu")) {
    want += a + "\n";
  }
  EXPECT_EQ(read_test_file(args), want);
  EXPECT_TRUE(want.find("Brivola Dorarodu\\ventana\n") != std::string::npos);

  const unsigned port = static_cast<unsigned>(std::stoul(url.substr(17)));
  EXPECT_EQ(http_request(port, "POST", "/api/salir").status, 204);
  EXPECT_EQ(child_wait(child, 10s), 0);
}

// Under Wine: what a Linux shell command printed (standard output and
// error), or "" when it did not end within `wait`. Wine cannot wait for a
// Linux process, so the command leaves its output in a folder that both
// sides see (the Linux root is drive Z:).
std::string linux_output(const std::string& command, std::chrono::seconds wait) {
  const std::string name = "brivola-linux-" + std::to_string(::GetCurrentProcessId()) + "-" +
                           std::to_string(::GetTickCount64());
  const fs::path dir = fs::path(L"Z:\\tmp") / name;
  fs::create_directories(dir);
  const std::string out = "/tmp/" + name + "/out";
  Child sh;
  if (!child_start(sh, "Z:\\bin\\sh",
                   {"-c", "(" + command + ") >" + out + ".tmp 2>&1; mv " + out + ".tmp " + out},
                   {})) {
    return "";
  }
  for (auto end = std::chrono::steady_clock::now() + wait;
       !fs::exists(dir / "out") && std::chrono::steady_clock::now() < end;) {
    platform::sleep_ms(50);
  }
  const std::string text = read_test_file(dir / "out");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return text;
}

TEST(ProgramWin32, OnlyProgramsOfItsOwnUserAreServed) {
  TempDir root;
  Child program;
  const std::string banner = banner_of({"--fondo"}, {data_root_variable(root.path())}, program);
  const unsigned port = banner_port(banner).value_or(0);
  ASSERT_NE(port, 0u) << banner;
  // This test is a program of the same user (under Wine, of the same prefix).
  EXPECT_EQ(http_request(port, "GET", "/api/ajustes").status, 200);
  if (wine_version()) {
    // A Linux program has no owner that Wine knows of: its connection is
    // closed unanswered (curl: status 000 and exit 52, empty reply, or 56,
    // reset).
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/ajustes";
    const std::string curl = linux_output(
        "curl -s -o /dev/null -w '%{http_code}' --max-time 10 " + url + "; echo \" $?\"", 30s);
    EXPECT_TRUE(curl == "000 52\n" || curl == "000 56\n") << curl;
  }
  EXPECT_EQ(http_request(port, "POST", "/api/salir").status, 204);
  EXPECT_EQ(child_wait(program, 10s), 0);
}

}  // namespace
