#include "upload/disposal.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "base/utc_time.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace {

// The earlier file's own modification time rather than the time it is put
// aside: the name then tells when that delivery was written, as the ERP and
// a file browser date it, and agrees with the date the file still carries.
// The time of filing would only say when a later one came. In UTC: local
// time repeats an hour each autumn, where stamps would sort out of order and
// meet, and it would make the name hang on the machine's time zone; the
// failure log's times are UTC as well. A time before 1970 reads as 1970.
std::string time_stamp(int64_t mtime_secs) {
  const UtcTime t = utc_time(static_cast<uint64_t>(std::max<int64_t>(mtime_secs, 0)));
  char text[48];
  std::snprintf(text, sizeof text, "%04d%02u%02u-%02d%02d%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return text;
}

// The `n`th name (from 1) under which the file at `file` is kept beside it.
// path::extension() already leaves a leading dot out: ".csv" has none.
fs::path kept_name(const fs::path& file, const std::string& stamp, unsigned n) {
  std::string tag = "." + stamp;
  if (n > 1) tag += "-" + std::to_string(n);
  fs::path kept = file.parent_path() / file.stem();
  kept += platform::path_from_text(tag);
  kept += file.extension();
  return kept;
}

// Renames a file at `target` aside when `source` is there to take its place.
// Only a name where nothing is counts as free; one that cannot even be
// looked at (too long, say) is tried and its rename fails, so a name is
// never replaced.
platform::Status keep_earlier_file(const fs::path& source, const fs::path& target) {
  const std::optional<platform::FileInfo> earlier = platform::file_info(target);
  if (!earlier || earlier->is_directory) return platform::Status::Ok();
  // Without a source to move in, the earlier file keeps its name.
  const std::optional<platform::FileInfo> incoming = platform::file_info(source);
  if (!incoming || incoming->is_directory) return platform::Status::Ok();
  const std::string stamp = time_stamp(earlier->mtime_secs);
  for (unsigned n = 1;; ++n) {
    const fs::path kept = kept_name(target, stamp, n);
    if (!platform::file_info(kept)) return platform::rename_replace(target, kept);
  }
}

}  // namespace

platform::Status move_file(const fs::path& source, const fs::path& target) {
  // A folder that cannot be made shows up as a failed rename and copy below.
  if (target.has_parent_path()) (void)platform::create_directories(target.parent_path());
  if (platform::Status kept = keep_earlier_file(source, target); !kept.ok) return kept;
  if (platform::rename_replace(source, target).ok) return platform::Status::Ok();
  // Across volumes, or where the system refuses the rename: copy, then drop
  // the source. A source that cannot be deleted stays, and the next scan
  // sends it again.
  if (platform::Status copied = platform::copy_replace(source, target); !copied.ok) return copied;
  return platform::remove_file(source);
}

Filing filing_of(Verdict verdict, bool set_aside) {
  if (verdict == Verdict::delivered) return Filing::accepted;
  if (verdict == Verdict::refused || set_aside) return Filing::refused;
  return Filing::stays;
}

std::filesystem::path filing_target(const std::filesystem::path& watched,
                                    const std::filesystem::path& relative, Filing filing) {
  const std::filesystem::path accepted = watched / "uploaded";
  return filing == Filing::accepted ? accepted / relative : accepted / "rechazados" / relative;
}
