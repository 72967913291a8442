// Placeholder until the folder scanner lands.
#include "upload/scanner.h"

#include "core/app_state.h"
#include "platform/platform.h"

void collect_files(const std::filesystem::path&, const std::filesystem::path&,
                   std::vector<std::filesystem::path>&) {}
bool extension_matches(std::string_view, std::string_view) { return false; }
void scan_folder(AppState&) {}
void watch_loop(std::shared_ptr<AppState>) {
  for (;;) platform::sleep_ms(2000);
}
