// What the Windows files of the platform layer and its test helpers share;
// nothing outside src/platform/ includes it.
//
// Thread-safety: pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace platform {

// UTF-16 of UTF-8 `utf8`, as the system's wide calls take it.
std::wstring wide(std::string_view utf8);

// The Windows error `err` (a DWORD) that `what` on `p` met, as our Status;
// without `err`, the thread's last error.
Status win_status(std::string_view what, const path& p, unsigned long err);
Status win_status(std::string_view what, const path& p);

// An OsHandle that owns `handle` (a HANDLE); null and INVALID_HANDLE_VALUE,
// which the system's calls give for none, make an empty one.
OsHandle owned(void* handle);
// The HANDLE that `handle` holds.
void* as_handle(const OsHandle& handle);

// The user SID in the token of `process` (a HANDLE), as its bytes; empty
// when it cannot be read.
std::vector<uint8_t> token_user_sid(void* process);

// The attributes of an open file or folder (`handle` is its HANDLE); nothing
// when the system gives none.
std::optional<FileInfo> file_info_of(void* handle);

// The command line that starts `program` with `args`, each quoted so that
// CommandLineToArgvW (and the C runtime) read it back whole.
std::wstring command_line_of(const path& program, const std::vector<std::string>& args);

}  // namespace platform
