// Browsers on Linux and macOS.
#include "platform/browser.h"

namespace platform {

std::vector<path> browser_candidates() {
#ifdef __APPLE__
  return {
      "/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge",
      "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
  };
#else
  return {
      "/opt/microsoft/msedge/msedge", "/usr/bin/microsoft-edge", "/opt/google/chrome/chrome",
      "/usr/bin/google-chrome",       "/usr/bin/chromium",       "/usr/bin/chromium-browser",
  };
#endif
}

Command open_url_command(const std::string& url) {
#ifdef __APPLE__
  return {"/usr/bin/open", {url}};
#else
  return {"xdg-open", {url}};
#endif
}

}  // namespace platform
