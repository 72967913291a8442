// What the POSIX files of the platform layer share; nothing outside
// src/platform/ includes it.
//
// Thread-safety: pure functions, callable from any thread.
#pragma once

#include <sys/stat.h>

#include "platform/platform.h"

namespace platform {

// The attributes that stat or fstat gave, the time at full precision.
FileInfo file_info_of(const struct stat& st);

}  // namespace platform
