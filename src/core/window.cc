// Placeholder until the window launcher lands.
#include "core/window.h"

std::optional<std::filesystem::path> find_browser() { return std::nullopt; }
std::vector<std::string> browser_arguments(const std::string&, const std::filesystem::path&) {
  return {};
}
void open_app_window(std::string, std::filesystem::path) {}
