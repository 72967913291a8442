#include "core/startup.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

TEST(Startup, BackgroundFlagsAreExactWholeArguments) {
  struct Case {
    std::vector<std::string> args;
    bool background;
  } cases[] = {
      {{"prog"}, false},
      {{"prog", "--fondo"}, true},
      {{"prog", "--background"}, true},
      {{"prog", "--background", "--fondo"}, true},
      {{"prog", "x", "--fondo"}, true},
      {{"--fondo"}, true},  // the program's own path counts too
      {{"prog", "--Fondo"}, false},
      {{"prog", "--BACKGROUND"}, false},
      {{"prog", "-fondo"}, false},
      {{"prog", "--fondo=1"}, false},
      {{"prog", "--fondo "}, false},
      {{"prog", "fondo"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(background_mode(c.args), c.background) << ::testing::PrintToString(c.args);
  }
}

TEST(Startup, AShortenedTimeComesFromWholeSecondsWithinTheUsualOne) {
  struct Case {
    const char* value;
    std::optional<int64_t> cap_ms;
  } cases[] = {
      {"3", 3000},         {"600", 600000},      {"601", 600000},    {"99999999999", 600000},
      {"0", std::nullopt}, {"-5", std::nullopt}, {"", std::nullopt}, {"3s", std::nullopt},
      {" 3", std::nullopt}};
  for (const Case& c : cases) {
    EXPECT_EQ(shortened_ms(c.value, 600000), c.cap_ms) << c.value;
  }
  EXPECT_EQ(shortened_ms("90", 60000), 60000);
  EXPECT_EQ(shortened_ms("2", 60000), 2000);
}

}  // namespace
