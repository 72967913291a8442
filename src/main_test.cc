// The real program, started as a user would: its banner, its ports and its
// exit statuses, and two copies on one data folder (as a copy of a version
// without the instance lock runs beside this one).
#include <gtest/gtest.h>

#include <map>

#include "api/server.h"
#include "core/settings.h"
#include "core/startup.h"
#include "core/test_instance.h"
#include "net/test_http.h"
#include "platform/platform.h"
#include "platform/test_process.h"
#include "platform/test_temp_dir.h"
#include "upload/test_service.h"

namespace {

using namespace std::chrono_literals;

constexpr unsigned kFirst = 8765, kLast = 8775;

// Starts the program in background mode under a fresh data root.
struct Program {
  explicit Program(const TempDir& root, std::vector<std::string> args = {"--fondo"},
                   std::string api_url = "http://127.0.0.1:9") {
    EXPECT_TRUE(child_start(child, BRIVOLA_EXE, args,
                            {data_root_variable(root.path()), {"MARBO_API_URL", api_url}}));
    banner = child_first_line(child, 10s).value_or("");
  }
  // The port in the banner's page URL, 0 when there is none.
  unsigned port() const { return banner_port(banner).value_or(0); }
  Child child;
  std::string banner;
};

// Holds ports of the range so that the program must look further.
std::vector<ServerHandle> hold(unsigned first, unsigned last) {
  std::vector<ServerHandle> held;
  for (unsigned p = first; p <= last; ++p) {
    ServerHandle s = server_bind(p);
    if (!s) continue;  // someone else holds it: just as good
    held.push_back(std::move(s));
  }
  return held;
}

TEST(Program, WritesItsBannerAndServesThePage) {
  TempDir root;
  Program program(root);
  unsigned port = program.port();
  ASSERT_GE(port, kFirst);
  ASSERT_LE(port, kLast);
  EXPECT_EQ(program.banner,
            "Brivola Dorarodu " BRIVOLA_VERSION " en http://127.0.0.1:" + std::to_string(port) +
                " \xC2\xB7 datos en " + platform::path_text(root / "Brivola Dorarodu"));
  EXPECT_TRUE(std::filesystem::is_directory(root / "Brivola Dorarodu"));
  EXPECT_EQ(http_request(port, "GET", "/").status, 200);
  EXPECT_EQ(http_request(port, "GET", "/nada").body, "no encontrado");
  // Background mode never ends by itself.
  EXPECT_FALSE(child_wait(program.child, 500ms));
}

TEST(Program, StartingRemovesTheTemporaryFilesOfKilledSaves) {
  TempDir root;
  const std::filesystem::path dir = root / "Brivola Dorarodu";
  write_test_file(dir / "settings.json.tmp4242-7", "{\"api_key\":\"secreta\"}");
  std::filesystem::last_write_time(
      dir / "settings.json.tmp4242-7",
      std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));
  Program program(root);
  ASSERT_NE(program.port(), 0u) << program.banner;
  EXPECT_FALSE(std::filesystem::exists(dir / "settings.json.tmp4242-7"));
}

// red.json's temporaries hold the proxy's password, as those of
// settings.json hold the key.
TEST(Program, StartingLoadsRedJsonAndRemovesItsKilledSaves) {
  TempDir root;
  const std::filesystem::path dir = root / "Brivola Dorarodu";
  const std::string red = R"({"proxy":"manual","proxy_url":"http://ana:clave@proxy:3128"})";
  write_test_file(dir / "red.json", red);
  write_test_file(dir / "red.json.tmp4242-7", red);
  std::filesystem::last_write_time(
      dir / "red.json.tmp4242-7",
      std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));
  Program program(root);
  ASSERT_NE(program.port(), 0u) << program.banner;
  EXPECT_FALSE(std::filesystem::exists(dir / "red.json.tmp4242-7"));
  EXPECT_EQ(http_request(program.port(), "GET", "/api/red").body,
            R"({"certificados_sistema":false,"proxy":"manual",)"
            R"("proxy_url":"http://ana:clave@proxy:3128"})");
}

TEST(Program, HeldPortMovesItToTheNextOne) {
  ServerHandle first = server_bind(kFirst);
  if (!first) GTEST_SKIP() << "port 8765 is taken by another program";
  TempDir root;
  Program program(root);
  if (program.port() != kFirst + 1 && !server_bind(kFirst + 1)) {
    GTEST_SKIP() << "port 8766 is taken by another program";
  }
  EXPECT_TRUE(program.banner.ends_with(" en http://127.0.0.1:8766 \xC2\xB7 datos en " +
                                       platform::path_text(root / "Brivola Dorarodu")))
      << program.banner;
}

TEST(Program, NoFreePortEndsWithOneLineAndStatus1) {
  std::vector<ServerHandle> held = hold(kFirst, kLast);
  TempDir root;
  Child child;
  ASSERT_TRUE(child_start(child, BRIVOLA_EXE, {}, {data_root_variable(root.path())}));
  EXPECT_EQ(child_wait(child, 10s), 1);
  EXPECT_EQ(child.stderr_text, "No hay puerto libre entre 8765 y 8775.\n");
  EXPECT_FALSE(std::filesystem::exists(root / "Brivola Dorarodu" / "history.jsonl"));
  EXPECT_FALSE(std::filesystem::exists(root / "Brivola Dorarodu" / "ventana"));
}

// A start that only answers: what it wrote on standard output (a file of
// the test's), its exit status and standard error in `child`. It starts
// under a data root of its own, with no window to open.
std::string answer_of(const TempDir& root, const std::vector<std::string>& args, Child& child) {
  std::map<std::string, std::string> env = windowless_env(root / "programas");
  env.insert(data_root_variable(root.path()));
  const std::filesystem::path out = root / "salida.txt";
  EXPECT_TRUE(child_start(child, BRIVOLA_EXE, args, env, out));
  EXPECT_TRUE(child_wait(child, 20s)) << "still running: " << child.stderr_text;
  child_kill(child);
  return read_test_file(out);
}

TEST(Program, HelpAndVersionPrintOnStandardOutputAndStartNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--help"}, help_text()},
      {{"--fondo", "-h"}, help_text()},
      {{"--version"}, "Brivola Dorarodu " BRIVOLA_VERSION "\n"},
      {{"--version", "--xyz"}, "Brivola Dorarodu " BRIVOLA_VERSION "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    TempDir root;
    Child child;
    EXPECT_EQ(answer_of(root, c.args, child), c.out);
    EXPECT_EQ(child.exit_status, 0);
    // No banner: nothing was served.
    EXPECT_EQ(child.stderr_text, "");
    EXPECT_FALSE(std::filesystem::exists(root / "Brivola Dorarodu"));
    EXPECT_FALSE(std::filesystem::exists(root / "programas" / "msedge.args"));
  }
}

TEST(Program, AnUnknownOptionEndsWithStatus2AndSaysSoOnStandardError) {
  struct Case {
    std::vector<std::string> args;
    std::string option;
  } cases[] = {
      {{"--xyz"}, "--xyz"},
      {{"--fondo", "--Fondo"}, "--Fondo"},
      {{"-x", "--help"}, "-x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    TempDir root;
    Child child;
    EXPECT_EQ(answer_of(root, c.args, child), "");
    EXPECT_EQ(child.exit_status, 2);
    EXPECT_EQ(child.stderr_text, unknown_option_text(c.option));
    EXPECT_FALSE(std::filesystem::exists(root / "Brivola Dorarodu"));
  }
}

// Help is no second start: the running copy is left alone, and no window
// opens on its page.
TEST(Program, HelpBesideARunningCopyHandsNothingOver) {
  TempDir root;
  Program running(root);
  ASSERT_NE(running.port(), 0u) << running.banner;
  Child child;
  EXPECT_EQ(answer_of(root, {"--help"}, child), help_text());
  EXPECT_EQ(child.exit_status, 0);
  EXPECT_EQ(child.stderr_text, "");
  EXPECT_FALSE(std::filesystem::exists(root / "programas" / "msedge.args"));
  EXPECT_EQ(http_request(running.port(), "GET", "/").status, 200);
}

TEST(Program, CopiesOfTwoDataFoldersRunSideBySide) {
  TempDir root_one;
  TempDir root_two;
  Program one(root_one);
  Program two(root_two);
  ASSERT_NE(one.port(), 0u);
  ASSERT_NE(two.port(), 0u);
  EXPECT_NE(one.port(), two.port());
  EXPECT_EQ(http_request(one.port(), "GET", "/").status, 200);
  EXPECT_EQ(http_request(two.port(), "GET", "/").status, 200);
}

TEST(Program, ACopyActsOnTheSettingsAnotherCopySaved) {
  TestService service;
  service.on("/api/v1/edi/upload", test_reply(201, R"({"status":"aceptado"})"));
  TempDir root;
  TempDir watched;
  // Old enough for a scan to take it: a fresh file may still be being written.
  write_test_file(watched / "pedido.edi", "UNA:+.? '");
  std::filesystem::last_write_time(watched / "pedido.edi",
                                   std::filesystem::file_time_type::clock::now() - 1h);
  // Two copies on one folder, as one of a version without the instance
  // lock runs beside this one.
  platform::FileLock older_version = hold_instance_lock(root / "Brivola Dorarodu");
  ASSERT_TRUE(older_version.held());
  // The one in the background starts with no key and no folder.
  Program background(root, {"--fondo"}, service.url());
  Program window(root, {"--fondo"}, service.url());
  ASSERT_NE(background.port(), 0u);
  ASSERT_NE(window.port(), 0u);

  Settings s = default_settings();
  s.api_key = "clave-nueva";
  s.carpeta = platform::path_text(watched.path());
  s.vigilar_auto = false;
  ASSERT_EQ(http_request(window.port(), "POST", "/api/ajustes", {}, settings_text(s)).status, 200);

  EXPECT_EQ(http_request(background.port(), "POST", "/api/escanear").status, 204);
  const std::vector<TestRequest> got = service.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(net::header_value(got[0].headers, "X-Api-Key"), "clave-nueva");
  EXPECT_TRUE(std::filesystem::exists(watched / "uploaded" / "pedido.edi"));
  EXPECT_NE(http_request(background.port(), "GET", "/api/ajustes").body.find("clave-nueva"),
            std::string::npos);
}

}  // namespace
