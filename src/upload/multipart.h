// The multipart framing of an upload: its boundary, chosen so that the file
// never holds its delimiter, and the form's head and tail around the file's
// bytes. A file is read once when it holds no delimiter (almost none does):
// a DelimiterWatch looks at its bytes on their way out.
//
// Thread-safety: pure functions, and a DelimiterWatch belongs to the
// exchange that reads through it; file_boundary reads the file it is given
// and may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_range.h"

// The boundary of an upload started at `secs` when its file does not hold
// that boundary's delimiter: "----brivola" and the seconds.
std::string plain_boundary(uint64_t secs);

// The multipart boundary for an upload started at `secs`: "----brivola" and
// the seconds, extended with "-" and a counter while its delimiter occurs in
// `bytes`, so that the service never sees the file cut short.
std::string multipart_boundary(uint64_t secs, std::string_view bytes);

// Looks for the delimiter of a boundary chosen before a file was read in
// its bytes as they are read, piece after piece, so that a file is read
// once, not once to choose the boundary and again to send it. A delimiter
// may lie across two pieces: the end of each is kept for the next.
struct DelimiterWatch {
  std::string delimiter;  // not empty
  std::string carry;      // the last delimiter.size() - 1 bytes seen
  bool found = false;

  // False, for good, once the delimiter has been seen. `bytes` were read at
  // `offset`; offset 0 starts the file again.
  bool clear(uint64_t offset, std::string_view bytes);
};

// multipart_boundary of the first `size` bytes of `file`, read in windows
// so that memory stays flat whatever its size; nothing when they cannot be
// read.
std::optional<std::string> file_boundary(uint64_t secs, const platform::RangeFile& file,
                                         uint64_t size);

// The form's framing before the file's bytes, naming the file `file_name`,
// and after them.
std::string multipart_head(std::string_view boundary, std::string_view file_name);
std::string multipart_tail(std::string_view boundary);
