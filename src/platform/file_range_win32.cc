// Reading a file by ranges on Windows.
#include <windows.h>

#include <algorithm>

#include "platform/file_range.h"

namespace platform {

namespace {

HANDLE as_handle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// FILETIME counts 100 ns from 1601-01-01.
int64_t unix_ns(FILETIME t) {
  int64_t ticks = (static_cast<int64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  return (ticks - 116444736000000000LL) * 100;
}

}  // namespace

RangeFile::RangeFile(const path& file) : path_(file) {
  HANDLE h = ::CreateFileW(file.c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  handle_ = reinterpret_cast<intptr_t>(h);
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info) || ::GetFileType(h) != FILE_TYPE_DISK ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return;
  }
  stamp_.device = info.dwVolumeSerialNumber;
  stamp_.inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  stamp_.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  stamp_.mtime_ns = unix_ns(info.ftLastWriteTime);
  ok_ = true;
}

RangeFile::~RangeFile() {
  if (handle_ != -1) ::CloseHandle(as_handle(handle_));
}

Status RangeFile::read_at(uint64_t offset, char* buf, size_t size, size_t* got) const {
  *got = 0;
  while (*got < size) {
    OVERLAPPED at = {};
    uint64_t where = offset + *got;
    at.Offset = static_cast<DWORD>(where);
    at.OffsetHigh = static_cast<DWORD>(where >> 32);
    DWORD want = static_cast<DWORD>(std::min<size_t>(size - *got, 1u << 30));
    DWORD n = 0;
    if (!::ReadFile(as_handle(handle_), buf + *got, want, &n, &at)) {
      DWORD err = ::GetLastError();
      if (err == ERROR_HANDLE_EOF) break;
      return Status::Error("read " + path_text(path_) + ": error " + std::to_string(err));
    }
    if (n == 0) break;  // the end of the file
    *got += n;
  }
  return Status::Ok();
}

}  // namespace platform
