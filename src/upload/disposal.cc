#include "upload/disposal.h"

#include "platform/platform.h"

platform::Status move_file(const std::filesystem::path& source,
                           const std::filesystem::path& target) {
  // A folder that cannot be made shows up as a failed rename and copy below.
  if (target.has_parent_path()) (void)platform::create_directories(target.parent_path());
  if (platform::rename_replace(source, target).ok) return platform::Status::Ok();
  // Across volumes, or where the system refuses the rename: copy, then drop
  // the source. A source that cannot be deleted stays, and the next scan
  // sends it again.
  if (platform::Status copied = platform::copy_replace(source, target); !copied.ok) return copied;
  return platform::remove_file(source);
}
