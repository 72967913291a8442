// For tests that need two copies of the program on one data folder, as a
// copy of a version without the instance lock would run beside this one.
//
// Thread-safety: any thread; the lock has one owner.
#pragma once

#include <filesystem>

#include "platform/platform.h"

// Holds the instance lock of `dir_datos` (made when missing), with a note, as
// a copy that never answers would. Every copy started on that folder
// meanwhile waits 2 s for the holder's answer, then runs side by side with
// the others. Not held when the lock could not be taken.
platform::FileLock hold_instance_lock(const std::filesystem::path& dir_datos);
