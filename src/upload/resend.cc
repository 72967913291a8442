#include "upload/resend.h"

#include <mutex>
#include <set>
#include <string>

#include "base/text.h"
#include "core/app_state.h"
#include "core/settings.h"
#include "history/failure_log.h"
#include "platform/file_range.h"
#include "platform/platform.h"
#include "upload/disposal.h"
#include "upload/upload.h"

namespace fs = std::filesystem;

namespace {

// The refused files being sent again in this process, by full path.
struct InFlight {
  std::mutex mu;
  std::set<fs::path> paths;  // guarded by mu
};

InFlight& in_flight() {
  static auto* all = new InFlight;  // request threads may run until the process ends
  return *all;
}

// Holds the file's turn for the life of the send.
class Turn {
 public:
  explicit Turn(fs::path file) : file_(std::move(file)) {
    std::lock_guard lock(in_flight().mu);
    held_ = in_flight().paths.insert(file_).second;
  }
  ~Turn() {
    if (!held_) return;
    std::lock_guard lock(in_flight().mu);
    in_flight().paths.erase(file_);
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  bool held() const { return held_; }

 private:
  fs::path file_;
  bool held_ = false;
};

fs::path watched_of(const Settings& ajustes) { return platform::path_from_text(ajustes.carpeta); }

}  // namespace

bool is_plain_file_name(std::string_view name) {
  // Windows drops the dots and spaces that end a name: one made of them
  // alone (".. ") would name the folder above.
  if (name.find_first_not_of(". ") == std::string_view::npos || !is_valid_utf8(name)) return false;
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  const fs::path p = platform::path_from_text(name);
  return !p.has_root_path() && p.has_filename() && p.filename() == p;
}

std::optional<fs::path> refused_file(const Settings& ajustes, std::string_view name) {
  if (!is_plain_file_name(name) || is_blank(ajustes.carpeta)) return std::nullopt;
  const fs::path file =
      filing_target(watched_of(ajustes), platform::path_from_text(name), Filing::refused);
  const std::optional<platform::FileInfo> entry = platform::entry_info(file);
  if (!entry || !entry->is_regular) return std::nullopt;
  return file;
}

Resent resend_refused(AppState& state, std::string_view name) {
  if (!is_plain_file_name(name)) return {ResendEnd::bad_name, std::nullopt};
  const Settings ajustes = current_settings(state);
  const std::optional<fs::path> file = refused_file(ajustes, name);
  if (!file) return {ResendEnd::not_there, std::nullopt};
  if (is_blank(ajustes.api_key)) return {ResendEnd::no_key, std::nullopt};
  const Turn turn(*file);
  if (!turn.held()) return {ResendEnd::busy, std::nullopt};

  const std::string fichero(name);
  const UploadContext ctx = upload_context(state);
  Attempt attempt;
  platform::FileStamp sent;
  {
    // Held open while it travels, as the scan holds its files; closed
    // before the move (Windows moves no open file).
    const platform::RangeFile open(*file, platform::Sharing::no_writers);
    // The entry looked at above is the file opened: a link put in its
    // place meanwhile is not followed out of the folder.
    const std::optional<platform::FileInfo> entry = platform::entry_info(*file);
    if (open.written_elsewhere()) return {ResendEnd::busy, std::nullopt};
    if (!open.ok() || !entry || !entry->is_regular || entry->device != open.stamp().device ||
        entry->inode != open.stamp().inode) {
      return {ResendEnd::not_there, std::nullopt};
    }
    sent = open.stamp();
    attempt = send_open_file(ctx, fichero, Origin::manual, open);
  }
  UploadRecord record = record_attempt(ctx, attempt, fichero, Origin::manual);
  if (record.estado == Outcome::uploaded) wait_retry_now(state.espera);
  // A refusal, or no verdict, leaves it in "rechazados"; so does a file
  // changed while it travelled: what was delivered is not what is there.
  if (filing_of(attempt.verdict, false) == Filing::accepted) {
    const std::optional<platform::FileInfo> after = platform::entry_info(*file);
    if (after && after->is_regular && platform::stamp_of(*after) == sent) {
      const fs::path target =
          filing_target(watched_of(ajustes), platform::path_from_text(name), Filing::accepted);
      if (const platform::Status moved = move_file(*file, target); !moved.ok) {
        note_failure(state.dir_datos, "no se pudo mover " + fichero + " a uploaded", moved);
      }
    }
  }
  return {ResendEnd::sent, std::move(record)};
}
