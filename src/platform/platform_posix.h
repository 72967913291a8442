// What the POSIX files of the platform layer share; nothing outside
// src/platform/ includes it.
//
// Thread-safety: pure functions, callable from any thread.
#pragma once

#include <errno.h>
#include <sys/stat.h>

#include <string_view>

#include "platform/platform.h"

namespace platform {

// The error `what` on `p` met, from errno as the failed call left it.
Status errno_status(std::string_view what, const path& p);

// Calls `f` again while it fails with EINTR: a signal interrupted it.
template <typename F>
auto retry_eintr(F f) {
  decltype(f()) r;
  do {
    r = f();
  } while (r == -1 && errno == EINTR);
  return r;
}

// The attributes that stat or fstat gave, the time at full precision.
FileInfo file_info_of(const struct stat& st);

}  // namespace platform
