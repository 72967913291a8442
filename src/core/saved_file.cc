#include "core/saved_file.h"

#include <mutex>

#include "base/text.h"
#include "core/app_state.h"

std::optional<std::string> read_saved_text(const std::filesystem::path& file) {
  std::string text;
  if (!platform::read_file(file, &text).ok || !is_valid_utf8(text)) return std::nullopt;
  return text;
}

platform::Status save_record_file(AppState& state, std::optional<platform::FileInfo>& seen,
                                  const std::filesystem::path& file, std::string_view text,
                                  const std::function<void()>& put_in_effect) {
  // One save at a time, swap and write together: the last record put in
  // memory is also the last one written.
  std::lock_guard<std::mutex> save_lock(state.save_mu);
  put_in_effect();
  platform::Status written = platform::replace_file(file, text, /*owner_only=*/true);
  if (written.ok) {
    // Read at the next look whatever the file then holds: another copy may
    // have saved just after us, and the file, not our memory, is the last
    // word.
    seen.reset();
  } else {
    // A failed write keeps the new record in effect: the file it could not
    // replace counts as seen, so only another copy's save replaces it.
    seen = platform::file_info(file);
  }
  return written;
}

void reload_record_file(AppState& state, std::optional<platform::FileInfo>& seen,
                        const std::filesystem::path& file,
                        const std::function<void(std::string_view)>& apply) {
  std::lock_guard<std::mutex> save_lock(state.save_mu);
  // Attributes first, text second: a save that lands in between costs one
  // more reading at the next look, never a missed one.
  std::optional<platform::FileInfo> now = platform::file_info(file);
  if (!now || seen == now) return;
  seen = now;
  if (std::optional<std::string> text = read_saved_text(file)) apply(*text);
}
