#include "core/test_instance.h"

#include <string>

#include "core/instance.h"

platform::FileLock hold_instance_lock(const std::filesystem::path& dir_datos) {
  std::filesystem::create_directories(dir_datos);
  platform::FileLock lock;
  const std::filesystem::path file = instance_lock_path(dir_datos);
  if (platform::try_lock_file(file, &lock) == platform::TryLock::taken) {
    // Port 1 refuses every connection: a start sees the note at once and
    // waits only for the answer that never comes.
    const std::string note = "1 " + std::to_string(platform::current_process_id()) + "\n";
    if (!platform::rewrite_locked_file(lock, note, file).ok) lock.release();
  }
  return lock;
}
