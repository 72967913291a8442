#include "core/test_instance.h"

#include "core/instance.h"

platform::FileLock hold_instance_lock(const std::filesystem::path& dir_datos) {
  std::filesystem::create_directories(dir_datos);
  Instance holder;
  if (platform::try_lock_file(instance_lock_path(dir_datos), &holder.lock) ==
      platform::TryLock::taken) {
    // Port 1 refuses every connection: a start sees the note at once and
    // waits only for the answer that never comes.
    (void)announce_instance(holder, dir_datos, 1);
  }
  return std::move(holder.lock);
}
