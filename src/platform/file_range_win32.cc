// Reading a file by ranges on Windows.
#include <windows.h>

#include <algorithm>

#include "platform/file_range.h"
#include "platform/platform_win32.h"

namespace platform {

RangeFile::RangeFile(const path& file) : path_(file) {
  handle_ = owned(::CreateFileW(file.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle_) return;
  // Asks the open handle, not the path, so a rename meanwhile cannot give another file's stamp.
  std::optional<FileInfo> info = file_info_of(as_handle(handle_));
  if (!info || !info->is_regular) return;
  stamp_ = stamp_of(*info);
  ok_ = true;
}

Status RangeFile::read_at(uint64_t offset, char* buf, size_t size, size_t* got) const {
  *got = 0;
  while (*got < size) {
    OVERLAPPED at = {};
    uint64_t where = offset + *got;
    // Splits the 64-bit position in two: 0x140000000 (5 GiB) gives Offset 0x40000000 and
    // OffsetHigh 1.
    at.Offset = static_cast<DWORD>(where);
    at.OffsetHigh = static_cast<DWORD>(where >> 32);
    // ReadFile's count is a 32-bit DWORD, so larger reads go in pieces of at most 1 GiB.
    DWORD want = static_cast<DWORD>(std::min<size_t>(size - *got, 1u << 30));
    DWORD n = 0;
    if (!::ReadFile(as_handle(handle_), buf + *got, want, &n, &at)) {
      DWORD err = ::GetLastError();
      // A read at the end with an OVERLAPPED fails this way; it means a short read, not an error.
      if (err == ERROR_HANDLE_EOF) break;
      return Status::Error("read " + path_text(path_) + ": error " + std::to_string(err));
    }
    if (n == 0) break;  // the end of the file
    *got += n;
  }
  return Status::Ok();
}

}  // namespace platform
