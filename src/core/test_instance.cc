#include "core/test_instance.h"

#include "core/instance.h"

platform::FileLock hold_instance_lock(const std::filesystem::path& dir_datos) {
  std::filesystem::create_directories(dir_datos);
  platform::FileLock lock;
  platform::try_lock_file(instance_lock_path(dir_datos), &lock);
  return lock;
}
