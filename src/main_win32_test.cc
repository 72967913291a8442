// The Windows program seen from outside: where it keeps its data and how it
// opens its window.
#include <gtest/gtest.h>

#include <map>

#include "api/test_http.h"
#include "core/window.h"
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
  for (const std::string& a : browser_arguments(url, root / "Brivola Dorarodu")) want += a + "\n";
  EXPECT_EQ(read_test_file(args), want);
  EXPECT_TRUE(want.find("Brivola Dorarodu\\ventana\n") != std::string::npos);

  const unsigned port = static_cast<unsigned>(std::stoul(url.substr(17)));
  EXPECT_EQ(http_request(port, "POST", "/api/salir").status, 204);
  EXPECT_EQ(child_wait(child, 10s), 0);
}

}  // namespace
