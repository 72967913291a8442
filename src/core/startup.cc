/*
 * Start-up lookups that build a path and scan arguments, without creating the folder they name.
 */
#include "core/startup.h"

#include "core/app_state.h"
#include "platform/platform.h"

std::filesystem::path find_data_dir() {
  // value_or evaluates temp_dir() even when a base exists.
  std::filesystem::path base = platform::app_data_base().value_or(platform::temp_dir());
  return base / kProductName;
}

bool background_mode(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "--background" || a == "--fondo") return true;
  }
  return false;
}
