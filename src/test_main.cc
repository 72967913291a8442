// The test program's entry. Started with BRIVOLA_FAKE_BROWSER_OUT in its
// environment, it is not a test run but a stand-in browser: it writes each
// argument it got on a line of "<its own file stem>.args" in that folder
// (all at once, so that a reader never sees half of them) and ends. The
// window tests start copies of it named like browsers, on every OS. For an
// argument "--handle=N" it adds a line telling whether handle N is open in
// it, which shows what a started program inherits.
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/test_process.h"

namespace {

int record_arguments(const std::string& folder, int argc, char** argv) {
  std::vector<std::string> args = platform::command_line(argc, argv);
  if (args.empty()) return 1;
  std::string text;
  for (size_t i = 1; i < args.size(); ++i) text += args[i] + "\n";
  for (size_t i = 1; i < args.size(); ++i) {
    if (!args[i].starts_with("--handle=")) continue;
    const ChildHandle h = static_cast<ChildHandle>(std::stoll(args[i].substr(9)));
    text += handle_is_open(h) ? "open\n" : "closed\n";
  }
  platform::path out = platform::path_from_text(folder) /
                       platform::path_from_text(args[0]).stem();
  out += ".args";
  return platform::replace_file(out, text, false).ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::optional<std::string> out = platform::get_env("BRIVOLA_FAKE_BROWSER_OUT")) {
    return record_arguments(*out, argc, argv);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
