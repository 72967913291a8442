// Where the program keeps its data on Linux and macOS, seen from outside.
#include <gtest/gtest.h>

#include <map>

#include "platform/test_process.h"
#include "platform/test_temp_dir.h"

namespace {

using namespace std::chrono_literals;

TEST(Startup, DataDirectoryFollowsTheUsersConfigFolder) {
  TempDir root;
  const std::string r = root.path().string();
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {{{"XDG_CONFIG_HOME", r + "/conf"}, {"HOME", r + "/home"}}, r + "/conf/Brivola Dorarodu"},
      {{{"XDG_CONFIG_HOME", "relativa"}, {"HOME", r + "/home"}},
       r + "/home/.config/Brivola Dorarodu"},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", r + "/home"}}, r + "/home/.config/Brivola Dorarodu"},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", ""}, {"TMPDIR", r + "/tmp"}},
       r + "/tmp/Brivola Dorarodu"},
  };
  for (const Case& c : cases) {
    // The banner shows the data directory the program chose, and it exists.
    Child child;
    ASSERT_TRUE(child_start(child, BRIVOLA_EXE, {"--fondo"}, c.env));
    std::string banner = child_first_line(child, 10s).value_or("");
    EXPECT_TRUE(banner.ends_with(" datos en " + c.want)) << banner;
    EXPECT_TRUE(std::filesystem::is_directory(c.want));
  }
}

}  // namespace
