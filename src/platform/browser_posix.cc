// Browsers on Linux.
#include "platform/browser.h"

namespace platform {

std::vector<path> browser_candidates() {
  // Fixed paths, returned whether or not they exist on this machine, so an entry may name a
  // missing file.
  return {
      "/opt/microsoft/msedge/msedge", "/usr/bin/microsoft-edge", "/opt/google/chrome/chrome",
      "/usr/bin/google-chrome",       "/usr/bin/chromium",       "/usr/bin/chromium-browser",
  };
}

Command open_url_command(const std::string& url) {
  return {"xdg-open", {url}};
}

}  // namespace platform
