// The Windows program seen from outside: where it keeps its data, how it
// opens its window, whom it serves and where a start from a command prompt
// writes.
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

// Started from a command prompt, the program has no standard handles and
// writes to the prompt's console: here a console of the test's own, made
// afresh (on Windows a window of its own, for the test's short life), which
// the program borrows as it would a prompt's.
TEST(ProgramWin32, VersionFromACommandPromptShowsInItsConsole) {
  ::FreeConsole();
  ASSERT_TRUE(::AllocConsole());
  const std::wstring exe = fs::path(BRIVOLA_EXE).wstring();
  std::wstring line = L"\"" + exe + L"\" --version";
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION pi = {};
  // No handles passed, none inherited, no console of its own: what a
  // prompt gives a GUI program.
  ASSERT_TRUE(::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS,
                               nullptr, nullptr, &startup, &pi));
  ::CloseHandle(pi.hThread);
  const bool ended = ::WaitForSingleObject(pi.hProcess, 20000) == WAIT_OBJECT_0;
  if (!ended) ::TerminateProcess(pi.hProcess, 137);
  DWORD code = 0;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hProcess);
  ASSERT_TRUE(ended) << "--version started the program";
  EXPECT_EQ(code, 0u);

  HANDLE console =
      ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(console, INVALID_HANDLE_VALUE);
  CONSOLE_SCREEN_BUFFER_INFO info = {};
  std::wstring screen;
  if (::GetConsoleScreenBufferInfo(console, &info)) {
    // The first two rows: the version's line and the one the cursor moved to.
    screen.resize(static_cast<size_t>(info.dwSize.X) * 2);
    DWORD got = 0;
    if (!::ReadConsoleOutputCharacterW(console, screen.data(), static_cast<DWORD>(screen.size()),
                                       COORD{0, 0}, &got)) {
      got = 0;
    }
    screen.resize(got);
  }
  ::CloseHandle(console);
  ::FreeConsole();
  const std::string want = "Brivola Dorarodu " BRIVOLA_VERSION;
  EXPECT_EQ(screen.substr(0, want.size()), std::wstring(want.begin(), want.end()))
      << platform::path_text(fs::path(screen));
  EXPECT_EQ(info.dwCursorPosition.Y, 1) << "the line ends in a line feed";
  EXPECT_EQ(info.dwCursorPosition.X, 0);
}

}  // namespace
