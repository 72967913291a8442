// Where this OS keeps the browsers that can show the page as an app window,
// and how it hands a URL to the user's default browser instead.
//
// Thread-safety: both functions may be called from any thread; they only
// read the environment and build values.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"

namespace platform {

// Full paths of the browser executables to try, in search order: Edge before
// Chrome at their usual install places (and Chromium on Linux). Never the
// search path: a program found there could be anyone's.
std::vector<path> browser_candidates();

// A program and its arguments, each passed as one argument.
struct Command {
  path program;
  std::vector<std::string> args;
};

// The command that opens `url` in the default browser: "xdg-open" on Linux,
// cmd's "start" on Windows.
Command open_url_command(const std::string& url);

}  // namespace platform
