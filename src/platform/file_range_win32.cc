// Reading a file by ranges on Windows.
#include <windows.h>

#include <algorithm>

#include "platform/file_range.h"
#include "platform/platform_win32.h"

namespace platform {

namespace {

HANDLE open_for_reading(const path& file, DWORD share) {
  return ::CreateFileW(file.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

RangeFile::RangeFile(const path& file, Sharing sharing) : path_(file) {
  if (sharing == Sharing::full) {
    handle_ = owned(open_for_reading(file, kShareAll));
  } else {
    // Without FILE_SHARE_WRITE the open fails while any handle can write,
    // and keeps any from being opened to write while ours lives.
    handle_ = owned(open_for_reading(file, FILE_SHARE_READ | FILE_SHARE_DELETE));
    const DWORD err = handle_ ? ERROR_SUCCESS : ::GetLastError();
    if (err == ERROR_SHARING_VIOLATION) {
      // The same refusal comes from a handle that shares no reading, a
      // writer's or a reader's: only an open that shares everything tells
      // them apart, since a writer who shares reading lets that one in.
      OsHandle probe = owned(open_for_reading(file, kShareAll));
      written_elsewhere_ = static_cast<bool>(probe);
    }
  }
  if (!handle_) return;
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
