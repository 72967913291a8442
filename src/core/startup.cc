#include "core/startup.h"

#include <algorithm>
#include <charconv>

#include "core/app_state.h"
#include "platform/platform.h"

std::filesystem::path find_data_dir() {
  std::filesystem::path base = platform::app_data_base().value_or(platform::temp_dir());
  return base / kProductName;
}

bool background_mode(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "--background" || a == "--fondo") return true;
  }
  return false;
}

std::optional<int64_t> shortened_ms(std::string_view value, int64_t usual_ms) {
  int64_t secs = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), secs);
  if (ec != std::errc() || end != value.data() + value.size() || value.empty() || secs < 1) {
    return std::nullopt;
  }
  return std::min<int64_t>(secs, usual_ms / 1000) * 1000;
}
