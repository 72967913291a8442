// Reading a file by ranges, for readers that keep what they learnt from a
// file and later read only what was added to it. The stamp tells one version
// of a file from another without reading it.
//
// Thread-safety: a RangeFile has one owner and is used by one thread at a
// time; any number of RangeFiles may be open on the same file at once. The
// file is opened with full sharing (others may read, write, rename and delete
// it meanwhile) and closed when the RangeFile goes away, so nothing stays
// open beyond the operation that opened it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace platform {

// Identity, size and modification time of one open file.
struct FileStamp {
  uint64_t device = 0;  // with inode: the file's identity (volume and file ID on Windows)
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;  // last modification, nanoseconds since 1970

  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file `info` describes.
inline FileStamp stamp_of(const FileInfo& info) {
  return {info.device, info.inode, info.size, info.mtime_ns};
}

class RangeFile {
 public:
  // Opens `file` for reading. ok() is false when it is missing, cannot be
  // opened, or is not a regular file (a pipe or a device is never waited on).
  explicit RangeFile(const path& file);
  RangeFile(const RangeFile&) = delete;
  RangeFile& operator=(const RangeFile&) = delete;

  bool ok() const { return ok_; }
  // The file as it was when opened.
  const FileStamp& stamp() const { return stamp_; }

  // Replaces *out with the bytes from `offset` on, `size` of them or fewer
  // where the file ends sooner.
  Status read(uint64_t offset, size_t size, std::string* out) const;
  // Reads into `buf` from `offset` until `size` bytes or the end of the
  // file; *got is how many arrived. For readers that have a buffer of their
  // own to fill, such as a network library's.
  Status read_at(uint64_t offset, char* buf, size_t size, size_t* got) const;

 private:
  OsHandle handle_;  // the open file
  bool ok_ = false;
  FileStamp stamp_;
  path path_;  // for error messages
};

}  // namespace platform
