// The real Windows program seen without a window: its icon's window, found
// as the notification area finds it, takes a click and the menu's choices
// as the area sends them, and they act as the page's controls do. Where the
// system has no notification area (headless Wine), one that takes every
// icon stands in, so that the program's Shell_NotifyIconW has someone to
// answer it.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "core/settings.h"
#include "core/test_window.h"
#include "net/test_http.h"
#include "platform/platform.h"
#include "platform/test_process.h"
#include "platform/test_taskbar_win32.h"
#include "platform/test_temp_dir.h"
#include "platform/tray_win32.h"
#include "upload/test_service.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// How long the program has for what the test waits on.
constexpr auto kWait = 20s;

// The icon's window of the process `process`, as the notification area
// knows it: the top-level window of the tray's class.
HWND icon_window_of(uint64_t process) {
  for (HWND w = nullptr; (w = ::FindWindowExW(nullptr, w, platform::kTrayWindowClass, nullptr));) {
    DWORD owner = 0;
    ::GetWindowThreadProcessId(w, &owner);
    if (owner == process) return w;
  }
  return nullptr;
}

bool watching(unsigned port) {
  return http_request(port, "GET", "/api/estado").body.find(R"("vigilando":true)") !=
         std::string::npos;
}

TEST(ProgramTrayWin32, TheIconsClickAndMenuOpenThePageSwitchWatchingAndQuit) {
  std::optional<StandInTaskbar> taskbar;
  if (!::FindWindowW(L"Shell_TrayWnd", nullptr)) {
    taskbar.emplace();
    ASSERT_TRUE(taskbar->ok()) << "no stand-in taskbar";
  }
  TestService service;
  TempDir root;
  const fs::path data = root / "Brivola Dorarodu";
  const fs::path browsers = root / "programas";
  Settings s = default_settings();
  s.api_key = "clave";
  s.api_url = service.url();
  s.carpeta = platform::path_text(root / "salida");
  s.vigilar_auto = true;
  fs::create_directories(root / "salida");
  write_test_file(data / "settings.json", settings_text(s));
  std::map<std::string, std::string> env = windowless_env(browsers);
  env.insert(data_root_variable(root.path()));
  env["MARBO_API_URL"] = service.url();

  Child program;
  ASSERT_TRUE(child_start(program, BRIVOLA_EXE, {"--fondo"}, env));
  const std::string banner = child_first_line(program, 20s).value_or("");
  const size_t at = banner.find("http://127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << banner;
  const std::string url = banner.substr(at, banner.find(' ', at) - at);
  const unsigned port = static_cast<unsigned>(std::stoul(url.substr(url.rfind(':') + 1)));

  HWND window = nullptr;
  ASSERT_TRUE(
      eventually([&] { return (window = icon_window_of(child_process_id(program))); }, kWait));
  if (taskbar) {
    EXPECT_TRUE(eventually([&] { return taskbar->handed_over() > 0; }, kWait))
        << "the program's Shell_NotifyIconW never reached the notification area";
  }
  EXPECT_FALSE(fs::exists(browsers / "msedge.args")) << "a background start opens no window";

  // A click, as the area sends it under version 4.
  ASSERT_TRUE(::PostMessageW(window, platform::kTrayCallback, MAKEWPARAM(40, 30),
                             MAKELPARAM(NIN_SELECT, platform::kTrayIconId)));
  wait_for_window(browsers);
  std::string want;
  for (const std::string& a : expected_browser_arguments(url, data)) want += a + "\n";
  EXPECT_EQ(read_test_file(browsers / "msedge.args"), want);

  ASSERT_TRUE(watching(port));
  ASSERT_TRUE(::PostMessageW(window, WM_COMMAND, platform::kTrayWatch, 0));
  EXPECT_TRUE(eventually([&] { return !watching(port); }, kWait));

  ASSERT_TRUE(::PostMessageW(window, WM_COMMAND, platform::kTrayQuit, 0));
  EXPECT_EQ(child_wait(program, 20s), 0);
  EXPECT_EQ(read_test_file(data / "incidencias.log").find("sin icono"), std::string::npos)
      << "the icon went in";
}

}  // namespace
