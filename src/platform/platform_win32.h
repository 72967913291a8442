// What the Windows files of the platform layer and its test helpers share;
// nothing outside src/platform/ includes it.
//
// Thread-safety: pure functions, callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace platform {

// The attributes of an open file or folder (`handle` is its HANDLE); nothing
// when the system gives none.
std::optional<FileInfo> file_info_of(void* handle);

// The command line that starts `program` with `args`, each quoted so that
// CommandLineToArgvW (and the C runtime) read it back whole.
std::wstring command_line_of(const path& program, const std::vector<std::string>& args);

}  // namespace platform
