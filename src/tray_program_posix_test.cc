// The real program on a Linux desktop, seen without a window: its icon and
// its notifications on a session bus of the test's own, with a recording
// notification server and a stand-in watcher (python3-dbusmock), and gdbus
// calling the icon and its menu as a panel would. A service down for many
// files gives one notification and its return one more; a scan's refusals
// give one; the menu's choices act as the page's controls; and without a
// session bus the program serves and uploads as before.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <regex>
#include <string>

#include "core/settings.h"
#include "core/test_window.h"
#include "net/test_http.h"
#include "platform/platform.h"
#include "platform/test_bus_posix.h"
#include "platform/test_process.h"
#include "platform/test_temp_dir.h"
#include "upload/test_service.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kUpload = "/api/v1/edi/upload";
// How long the program has for what a test waits on.
constexpr auto kWait = 60s;

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A copy of the program in background mode on a desktop of the test's own.
struct Desktop {
  TempDir home;
  TestBus bus;
  Child watcher;
  Child notifications;
  Child program;
  fs::path folder = home / "salida";
  unsigned port = 0;

  fs::path data() const { return home / "config" / "Brivola Dorarodu"; }

  bool start_bus() {
    return start_test_bus(bus, home.path()) && start_test_watcher(bus, watcher, home.path()) &&
           start_test_notifications(bus, notifications, "body actions");
  }

  // Starts the program towards `api_url`, watching `folder` every 5 s,
  // waiting for the service 2 s at most, and notifying a second apart at
  // the least; on `bus_address` (the desktop's own bus when empty). With
  // `browsers`, the program finds the stand-in browser at Edge's place,
  // which records its arguments in browsers/msedge.args: a mount namespace
  // of the program's own puts it there, as the program looks for browsers
  // at fixed places alone.
  void start(const std::string& api_url, std::string bus_address = {},
             const fs::path& browsers = {}) {
    Settings s = default_settings();
    s.api_key = "clave";
    s.api_url = api_url;
    s.carpeta = platform::path_text(folder);
    s.intervalo_seg = 5;
    s.vigilar_auto = true;
    write_test_file(data() / "settings.json", settings_text(s));
    std::map<std::string, std::string> env = {data_root_variable(home / "config")};
    env["HOME"] = home.path().string();
    env["MARBO_API_URL"] = api_url;
    env["DBUS_SESSION_BUS_ADDRESS"] = bus_address.empty() ? bus.address : bus_address;
    env["BRIVOLA_ESPERA_MAXIMA_SEG"] = "2";
    env["BRIVOLA_AVISOS_SEPARACION_SEG"] = "1";
    if (browsers.empty()) {
      ASSERT_TRUE(child_start(program, BRIVOLA_EXE, {"--fondo"}, env));
    } else {
      fs::create_directories(browsers);
      env["BRIVOLA_FAKE_BROWSER_OUT"] = browsers.string();
      // unshare and sh exec what follows them, so the program keeps the
      // child's process id, which names its icon on the bus.
      const std::string put_browser =
          "mount -t tmpfs tmpfs /opt && mkdir -p /opt/microsoft/msedge && "
          "touch /opt/microsoft/msedge/msedge && "
          "mount --bind \"$1\" /opt/microsoft/msedge/msedge && exec \"$2\" --fondo";
      ASSERT_TRUE(child_start(program, "/usr/bin/unshare",
                              {"--mount", "--propagation", "private", "/bin/sh", "-c", put_browser,
                               "sh", test_program_path().string(), BRIVOLA_EXE},
                              env));
    }
    const std::optional<std::string> banner = child_first_line(program, 20s);
    ASSERT_TRUE(banner);
    port = banner_port(*banner).value_or(0);
    ASSERT_NE(port, 0u) << *banner;
  }

  std::string item() const {
    return "org.kde.StatusNotifierItem-" + std::to_string(child_process_id(program)) + "-1";
  }
  // What the notification server was asked, as gdbus shows its record.
  std::string notified() const {
    return gdbus_call(bus.address, "org.freedesktop.Notifications",
                      "/org/freedesktop/Notifications", "org.freedesktop.DBus.Mock.GetCalls")
        .value_or("");
  }
  size_t notices() const { return count_of(notified(), "'Notify'"); }
  std::string tooltip() const {
    return gdbus_call(bus.address, item(), "/StatusNotifierItem",
                      "org.freedesktop.DBus.Properties.Get",
                      {"org.kde.StatusNotifierItem", "ToolTip"})
        .value_or("");
  }
  // Chooses the item of the icon's menu labelled `label`.
  bool choose(const std::string& label) const {
    const std::string layout = gdbus_call(bus.address, item(), "/MenuBar",
                                          "com.canonical.dbusmenu.GetLayout", {"0", "-1", "[]"})
                                   .value_or("");
    std::smatch m;
    if (!std::regex_search(layout, m,
                           std::regex("\\((\\d+), \\{[^{}]*'label': <'" + label + "'>"))) {
      return false;
    }
    return gdbus_call(bus.address, item(), "/MenuBar", "com.canonical.dbusmenu.Event",
                      {m[1].str(), "clicked", "<0>", "0"})
        .has_value();
  }
};

void write_old(const fs::path& p) {
  write_test_file(p, "UNB+UNOC:3+EMISOR+RECEPTOR'");
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

TEST(ProgramTray, AServiceDownForFiftyFilesGivesOneNotificationAndItsReturnOneMore) {
  std::atomic<bool> down{true};
  TestService service;
  service.script([&](const TestRequest& r) {
    if (r.target != kUpload) return test_reply(404);
    return down ? test_reply(503) : test_reply(201, R"({"status":"ok"})");
  });
  Desktop d;
  ASSERT_TRUE(d.start_bus());
  for (int i = 0; i < 50; ++i) write_old(d.folder / ("pedido_" + std::to_string(i) + ".edi"));
  ASSERT_NO_FATAL_FAILURE(d.start(service.url()));

  ASSERT_TRUE(eventually([&] { return d.notices() == 1; }, kWait)) << d.notified();
  const std::string first = d.notified();
  EXPECT_NE(first.find("'El servicio no est\u00E1 disponible'"), std::string::npos) << first;
  EXPECT_NE(first.find("50 ficheros esperan. Se reintentar\u00E1 a las "), std::string::npos);
  // Attempts after waits of 2 s, while the icon says why: no more notices.
  ASSERT_TRUE(eventually([&] { return service.requests().size() >= 6; }, kWait));
  ASSERT_TRUE(eventually(
      [&] {
        return d.tooltip().find("el servicio no est\u00E1 disponible \u00B7 50 esperan") !=
               std::string::npos;
      },
      kWait))
      << d.tooltip();
  EXPECT_EQ(d.notices(), 1u) << d.notified();

  down = false;
  ASSERT_TRUE(eventually([&] { return d.notices() == 2; }, kWait)) << d.notified();
  EXPECT_NE(d.notified().find("'Todo enviado: 50 ficheros'"), std::string::npos) << d.notified();
  // The icon has looked again since: all well, and nothing more to say.
  ASSERT_TRUE(eventually(
      [&] { return d.tooltip().find("50 subidos hoy \u00B7 0 en carpeta") != std::string::npos; },
      kWait))
      << d.tooltip();
  EXPECT_EQ(d.notices(), 2u) << d.notified();
}

TEST(ProgramTray, TwentyFilesRefusedInOneScanGiveOneNotification) {
  TestService service;
  service.on(kUpload, test_reply(422, R"({"detail":"formato no v\u00E1lido"})"));
  Desktop d;
  ASSERT_TRUE(d.start_bus());
  for (int i = 0; i < 20; ++i) write_old(d.folder / ("factura_" + std::to_string(i) + ".edi"));
  ASSERT_NO_FATAL_FAILURE(d.start(service.url()));

  ASSERT_TRUE(eventually([&] { return d.notices() == 1; }, kWait)) << d.notified();
  EXPECT_NE(d.notified().find("'20 ficheros rechazados'"), std::string::npos) << d.notified();
  ASSERT_TRUE(eventually(
      [&] { return d.tooltip().find("\u00B7 20 rechazados") != std::string::npos; }, kWait))
      << d.tooltip();
  EXPECT_EQ(d.notices(), 1u) << d.notified();
}

TEST(ProgramTray, TheMenuSwitchesWatchingOffAndQuits) {
  TestService service;
  Desktop d;
  ASSERT_TRUE(d.start_bus());
  fs::create_directories(d.folder);
  ASSERT_NO_FATAL_FAILURE(d.start(service.url()));
  auto watching = [&] {
    return http_request(d.port, "GET", "/api/estado").body.find(R"("vigilando":true)") !=
           std::string::npos;
  };
  ASSERT_TRUE(watching());
  ASSERT_TRUE(eventually([&] { return d.choose("Vigilar carpeta"); }, kWait));
  EXPECT_TRUE(eventually([&] { return !watching(); }, kWait));
  ASSERT_TRUE(d.choose("Salir"));
  EXPECT_EQ(child_wait(d.program, 20s), 0);
}

TEST(ProgramTray, AClickOnTheIconOpensThePagesWindow) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "the stand-in browser takes a browser's place in a mount namespace of the "
                    "program's own, which root alone may make";
  }
  TestService service;
  Desktop d;
  ASSERT_TRUE(d.start_bus());
  fs::create_directories(d.folder);
  const fs::path browsers = d.home / "programas";
  ASSERT_NO_FATAL_FAILURE(d.start(service.url(), {}, browsers));
  // In background mode nothing opens a window until the icon is clicked.
  ASSERT_TRUE(eventually([&] { return !d.tooltip().empty(); }, kWait)) << d.program.stderr_text;
  EXPECT_FALSE(fs::exists(browsers / "msedge.args"));

  ASSERT_TRUE(gdbus_call(d.bus.address, d.item(), "/StatusNotifierItem",
                         "org.kde.StatusNotifierItem.Activate", {"0", "0"}));
  ASSERT_TRUE(eventually([&] { return fs::exists(browsers / "msedge.args"); }, kWait));
  std::string want;
  for (const std::string& a :
       expected_browser_arguments("http://127.0.0.1:" + std::to_string(d.port), d.data())) {
    want += a + "\n";
  }
  EXPECT_EQ(read_test_file(browsers / "msedge.args"), want);
}

TEST(ProgramTray, WithoutASessionBusTheProgramServesAndUploads) {
  TestService service;
  service.on(kUpload, test_reply(201, R"({"status":"ok"})"));
  Desktop d;
  fs::create_directories(d.folder);
  ASSERT_NO_FATAL_FAILURE(d.start(service.url(), "unix:path=/nonexistent/brivola-sin-bus"));
  const HttpReply r = http_request(d.port, "POST", "/api/subir", {{"X-Filename", "a.edi"}}, "x");
  EXPECT_NE(r.body.find(R"("estado":"subido")"), std::string::npos) << r.body;
  ASSERT_TRUE(eventually(
      [&] { return count_of(read_test_file(d.data() / "incidencias.log"), "sin icono") == 1; },
      kWait));
  EXPECT_EQ(http_request(d.port, "GET", "/api/estado").status, 200);
}

}  // namespace
