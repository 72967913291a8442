/*
 * Checks how arguments become a start request, the texts the command line prints, and the times a
 * variable may shorten. Except for the texts, a table drives each test: a loop calls the function
 * on every row, and a failed check prints that row's input. The functions are pure, so the tests
 * share no state.
 */
#include "core/startup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {

// The flag counts at any place in the list, index 0 included, since whole arguments are compared
// without regard to position. parse_command_line differs for its request: there the first argument
// is never an option.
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

// Request and background are settled independently: for "-x --fondo" the request is decided at
// "-x", yet background is true because the whole list is searched for the flag.
TEST(Startup, TheFirstOfHelpVersionOrAWrongOptionDecides) {
  using R = StartRequest;
  struct Case {
    std::vector<std::string> args;
    StartRequest request;
    std::string unknown;
    bool background;
  } cases[] = {
      {{"prog"}, R::run, "", false},
      {{}, R::run, "", false},
      {{"prog", "--fondo"}, R::run, "", true},
      {{"prog", "--background", "--fondo"}, R::run, "", true},
      {{"prog", "--help"}, R::help, "", false},
      {{"prog", "-h"}, R::help, "", false},
      {{"prog", "--ayuda"}, R::help, "", false},
      {{"prog", "--version"}, R::version, "", false},
      {{"prog", "--fondo", "--version"}, R::version, "", true},
      {{"prog", "--help", "--version"}, R::help, "", false},
      {{"prog", "--version", "--help"}, R::version, "", false},
      {{"prog", "--help", "--xyz"}, R::help, "", false},
      {{"prog", "--xyz", "--help"}, R::unknown_option, "--xyz", false},
      // Near misses of the options are wrong options, not windowed starts.
      {{"prog", "--Fondo"}, R::unknown_option, "--Fondo", false},
      {{"prog", "-fondo"}, R::unknown_option, "-fondo", false},
      {{"prog", "--fondo=1"}, R::unknown_option, "--fondo=1", false},
      {{"prog", "--HELP"}, R::unknown_option, "--HELP", false},
      {{"prog", "--versi\xC3\xB3n"}, R::unknown_option, "--versi\xC3\xB3n", false},
      {{"prog", "-v"}, R::unknown_option, "-v", false},
      {{"prog", "-x", "--fondo"}, R::unknown_option, "-x", true},
      // What is no option is passed over: a file dropped on the icon, a
      // launcher's argument, "-", and all after "--".
      {{"prog", "C:\\Marbo\\pedido.edi"}, R::run, "", false},
      {{"prog", "fondo", "--fondo"}, R::run, "", true},
      {{"prog", "-"}, R::run, "", false},
      {{"prog", "--", "--help"}, R::run, "", false},
      {{"prog", "--", "--xyz"}, R::run, "", false},
      {{"prog", "--fondo", "--", "-x"}, R::run, "", true},
      // The program's own path is never an option.
      {{"--help"}, R::run, "", false},
      {{"-x"}, R::run, "", false},
  };
  for (const Case& c : cases) {
    const CommandLine line = parse_command_line(c.args);
    EXPECT_EQ(line.request, c.request) << ::testing::PrintToString(c.args);
    EXPECT_EQ(line.unknown, c.unknown) << ::testing::PrintToString(c.args);
    EXPECT_EQ(line.background, c.background) << ::testing::PrintToString(c.args);
  }
}

TEST(Startup, TheTextsOfTheCommandLine) {
  // BRIVOLA_VERSION is joined to its neighbours as adjacent string literals, so the build must
  // define it as a quoted string.
  EXPECT_EQ(version_text(), "Brivola Dorarodu " BRIVOLA_VERSION "\n");
  const std::string help = help_text();
  for (const char* option : {"--fondo", "--background", "--help", "-h", "--ayuda", "--version"}) {
    EXPECT_NE(help.find(option), std::string::npos) << option;
  }
  size_t widest = 0;
  // Steps through the lines by their LF: for "ab\nc\n" the lines start at 0 and 3, then `at`
  // becomes 5, the size, and the loop ends.
  for (size_t at = 0, end; at < help.size(); at = end + 1) {
    end = help.find('\n', at);
    // Must be an ASSERT: going on with npos would make end + 1 wrap to 0 and the loop start over
    // for ever.
    ASSERT_NE(end, std::string::npos) << "the help ends in a line feed";
    // Columns, not bytes: each UTF-8 character has one lead byte.
    widest = std::max<size_t>(widest, std::count_if(help.begin() + at, help.begin() + end,
                                                    [](char ch) { return (ch & 0xC0) != 0x80; }));
  }
  EXPECT_LE(widest, 80u);
  // The literal is split after \xAB because a hex escape takes in every hex digit that follows,
  // and the "b" of "brivola" is one.
  EXPECT_EQ(unknown_option_text("--xyz"),
            "brivola-dorarodu: opci\xC3\xB3n desconocida: --xyz\n"
            "Las opciones se ven con \xC2\xAB"
            "brivola-dorarodu --help\xC2\xBB.\n");
  // An argument that is not text is told as text.
  EXPECT_EQ(unknown_option_text("-\xFF"),
            "brivola-dorarodu: opci\xC3\xB3n desconocida: -\xEF\xBF\xBD\n"
            "Las opciones se ven con \xC2\xAB"
            "brivola-dorarodu --help\xC2\xBB.\n");
}

// Only plain digits for at least one second give a time: "3" is 3000 ms, and "601" would be 601000
// but is held to 600000. Zero, a sign, a space, a unit or no text gives nullopt, which is not the
// same as a time of 0.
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
  // With another usual time the ceiling moves too: 90 s is cut to 60000, while 2 s stays below it.
  EXPECT_EQ(shortened_ms("90", 60000), 60000);
  EXPECT_EQ(shortened_ms("2", 60000), 2000);
}

}  // namespace
