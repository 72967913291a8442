// Browsers on Windows: Edge, then Chrome, under each program files folder.
#include <windows.h>

#include <optional>

#include "platform/browser.h"

namespace platform {

std::vector<path> browser_candidates() {
  const path edge = path("Microsoft") / "Edge" / "Application" / "msedge.exe";
  const path chrome = path("Google") / "Chrome" / "Application" / "chrome.exe";
  std::vector<path> found;
  // An unset or empty variable gives no base: nothing is ever looked up
  // relative to the current folder.
  for (const char* name : {"ProgramFiles(x86)", "ProgramFiles"}) {
    std::optional<std::string> base = get_env(name);
    if (!base || base->empty()) continue;
    found.push_back(path_from_text(*base) / edge);
    found.push_back(path_from_text(*base) / chrome);
  }
  return found;
}

Command open_url_command(const std::string& url) {
  // The empty argument is start's window title; without it a quoted URL
  // would be taken for the title.
  // cmd from the system folder, never one from the current folder.
  wchar_t system[MAX_PATH] = {};
  UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
  path cmd = n > 0 && n < MAX_PATH ? path(system) / L"cmd.exe" : path(L"cmd");
  return {cmd, {"/C", "start", "", url}};
}

}  // namespace platform
