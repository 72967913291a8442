// Reading a file by ranges, for readers that keep what they learnt from a
// file and later read only what was added to it, and for the uploads, which
// read a file they send as the network library asks for it. The stamp tells
// one version of a file from another without reading it.
//
// Thread-safety: a RangeFile has one owner and is used by one thread at a
// time; any number of RangeFiles may be open on the same file at once, in
// either mode. The file is closed, and whatever it held given up, when the
// RangeFile goes away, so nothing stays open beyond the operation that
// opened it.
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

// How a RangeFile shares its file with other programs.
enum class Sharing {
  // Others may read, write, rename and delete the file meanwhile: a reader
  // of a file that some program appends to (the history) never stands in
  // its way.
  full,
  // The file is not opened while another program may be writing it, so that
  // a file is sent whole and not while it is still being copied or saved:
  // - Windows: an open that lets nobody write beside it, which the system
  //   refuses while anyone has the file open for writing; while the
  //   RangeFile lives, nobody can open it for writing (it cannot change
  //   while it travels). Reading and deletion stay shared.
  // - POSIX: no open shows another's write access there; only locks do. The
  //   file is refused while another open holds an fcntl (or OFD) write lock
  //   on any part of it, or flock(LOCK_EX). Otherwise the RangeFile holds
  //   flock(LOCK_SH) for its life, so that a writer that asks for
  //   flock(LOCK_EX) waits until the send is done. A writer that takes no
  //   lock is not seen; nor are locks where the file system keeps none
  //   (then the file opens as with full sharing).
  no_writers,
};

class RangeFile {
 public:
  // Opens `file` for reading. ok() is false when it is missing, cannot be
  // opened, is not a regular file (a pipe or a device is never waited on),
  // or, with Sharing::no_writers, is being written elsewhere.
  explicit RangeFile(const path& file, Sharing sharing = Sharing::full);
  RangeFile(const RangeFile&) = delete;
  RangeFile& operator=(const RangeFile&) = delete;

  bool ok() const { return ok_; }
  // With Sharing::no_writers: true when the open was refused because another
  // open has the file for writing (Windows) or holds a write lock on it
  // (POSIX); ok() is then false, and a later open may succeed. A file that
  // nobody may read while someone holds it (Windows: an open that shares no
  // reading, by a writer or a reader alike) is not ok() and not written
  // elsewhere: the two cannot be told apart.
  bool written_elsewhere() const { return written_elsewhere_; }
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
  OsHandle handle_;  // the open file; on POSIX with no_writers, also its flock(LOCK_SH)
  bool ok_ = false;
  bool written_elsewhere_ = false;
  FileStamp stamp_;
  path path_;  // for error messages
};

}  // namespace platform
