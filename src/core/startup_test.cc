/*
 * Runs background_mode over a table of argument lists, each with the answer expected.
 */
#include "core/startup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Startup, BackgroundFlagsAreExactWholeArguments) {
  // The near misses differ in case, dashes, an added value or a trailing space, so a prefix or
  // case-blind comparison would fail here.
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
    // The printed arguments tell which row failed.
    EXPECT_EQ(background_mode(c.args), c.background) << ::testing::PrintToString(c.args);
  }
}

}  // namespace
