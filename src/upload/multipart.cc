#include "upload/multipart.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace {

// Inside the quoted file name a quotation mark or a line break would end the
// field and start the service reading our text as its own; browsers write
// these three as percent escapes, and so do we.
std::string quoted_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    switch (c) {
      case '"':
        out += "%22";
        break;
      case '\r':
        out += "%0D";
        break;
      case '\n':
        out += "%0A";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Sixteen bytes at a time, in GCC's and Clang's vector extension: plain
// SSE2 on x86-64, and no particular processor needed.
using Bytes16 = unsigned char __attribute__((vector_size(16)));

// Where `delimiter` (not empty) first occurs in `text`, or npos. Candidates
// are where two of its bytes stand side by side: the first that is neither
// "-" nor a digit (dates and codes of data files are full of those) and the
// next. They are looked for 32 places at a time, so that random bytes and
// CSV files alike cost about one comparison per 16 bytes: twice as fast as
// glibc's memchr of one byte, and eight times as fast as msvcrt's under
// Wine, which looks at a byte at a time. A searcher that steps by the
// delimiter's length, and find(), were slower than memchr.
size_t find_delimiter(std::string_view text, std::string_view delimiter) {
  constexpr size_t npos = std::string_view::npos;
  if (text.size() < delimiter.size()) return npos;
  size_t pair = delimiter.find_first_not_of("-0123456789");
  if (pair == npos) pair = 0;
  const size_t next = std::min(pair + 1, delimiter.size() - 1);
  const char* const base = text.data();
  auto is_at = [&](size_t start) {
    return base[start + pair] == delimiter[pair] && base[start + next] == delimiter[next] &&
           std::memcmp(base + start, delimiter.data(), delimiter.size()) == 0;
  };
  auto any_set = [](const auto& v) {
    uint64_t halves[2];
    static_assert(sizeof v == sizeof halves);
    std::memcpy(halves, &v, sizeof halves);
    return (halves[0] | halves[1]) != 0;
  };
  const Bytes16 first = Bytes16{} + static_cast<unsigned char>(delimiter[pair]);
  const Bytes16 second = Bytes16{} + static_cast<unsigned char>(delimiter[next]);
  const size_t last = text.size() - delimiter.size();  // where the last candidate starts
  size_t start = 0;
  // Each block of 32 candidates reads up to its last one's bytes.
  for (; start <= last && last - start >= 31; start += 32) {
    Bytes16 at_pair[2], at_next[2];
    std::memcpy(at_pair, base + start + pair, sizeof at_pair);
    std::memcpy(at_next, base + start + next, sizeof at_next);
    if (!any_set(((at_pair[0] == first) & (at_next[0] == second)) |
                 ((at_pair[1] == first) & (at_next[1] == second)))) {
      continue;
    }
    for (size_t candidate = start; candidate < start + 32; ++candidate) {
      if (is_at(candidate)) return candidate;
    }
  }
  for (; start <= last; ++start) {
    if (is_at(start)) return start;
  }
  return npos;
}

// The bytes of a body in windows of at most kWindow bytes, each overlapping
// the next by kOverlap, so that a delimiter with its counter, which is
// shorter, lies whole in the window where it starts.
constexpr size_t kWindow = 1 << 20;
constexpr size_t kOverlap = 64;

// Calls `see(window, own)` for each window in order; the occurrences that
// start within its first `own` bytes are this window's. False when the
// bytes could not be read.
using WindowReader = std::function<bool(const std::function<void(std::string_view, size_t)>&)>;

// Calls `visit` with the digits after "-" that follow each occurrence of
// `delimiter` in the windows, when they can start a counter (no leading
// zero), and counts the occurrences; `*read_ok` turns false when the bytes
// could not be read. Nineteen digits are enough: reaching a counter of
// twenty would take more occurrences than memory holds.
size_t for_each_occurrence(const WindowReader& windows, std::string_view delimiter,
                           const std::function<void(std::string_view)>& visit, bool* read_ok) {
  size_t occurrences = 0;
  auto in_window = [&](std::string_view bytes, size_t own) {
    for (size_t from = 0;; ++occurrences) {
      const size_t found = find_delimiter(bytes.substr(from), delimiter);
      if (found == std::string_view::npos || from + found >= own) return;
      from += found + delimiter.size();
      const std::string_view rest = bytes.substr(from);
      if (rest.size() < 2 || rest[0] != '-' || rest[1] == '0') continue;
      size_t digits = 0;
      while (digits < 19 && 1 + digits < rest.size() && rest[1 + digits] >= '0' &&
             rest[1 + digits] <= '9') {
        ++digits;
      }
      visit(rest.substr(1, digits));
    }
  };
  if (!windows(in_window)) *read_ok = false;
  return occurrences;
}

std::string boundary_from(uint64_t secs, const WindowReader& windows, bool* read_ok) {
  const std::string base = plain_boundary(secs);
  const std::string delimiter = "--" + base;
  // Every longer delimiter starts with this one, so its occurrences tell in
  // one pass which counters the file holds; searching the file again for
  // each counter would cost their number times the file's size. Each
  // occurrence rules out at most one counter per digit, so the first
  // counter free is at most their total plus one.
  size_t ruled_out = 0;
  auto count = [&](std::string_view digits) { ruled_out += digits.size(); };
  if (for_each_occurrence(windows, delimiter, count, read_ok) == 0) return base;
  std::vector<bool> taken(ruled_out + 2, false);
  auto take = [&](std::string_view digits) {
    uint64_t n = 0;
    for (char d : digits) {
      n = n * 10 + static_cast<uint64_t>(d - '0');
      if (n >= taken.size()) break;
      taken[n] = true;
    }
  };
  for_each_occurrence(windows, delimiter, take, read_ok);
  uint64_t n = 1;
  while (taken[n]) ++n;
  return base + "-" + std::to_string(n);
}

// The windows of a file read from its start, `size` bytes of it.
WindowReader file_windows(const platform::RangeFile& file, uint64_t size) {
  return [&file, size](const std::function<void(std::string_view, size_t)>& see) {
    std::string window;
    for (uint64_t at = 0; at < size; at += kWindow) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(size - at, kWindow + kOverlap));
      if (!file.read(at, want, &window).ok || window.size() != want) return false;
      see(window, std::min<size_t>(kWindow, want));
    }
    return true;
  };
}

}  // namespace

std::string plain_boundary(uint64_t secs) { return "----brivola" + std::to_string(secs); }

bool DelimiterWatch::clear(uint64_t offset, std::string_view bytes) {
  if (found) return false;
  if (offset == 0) carry.clear();
  const size_t keep = delimiter.size() - 1;
  std::string seam = carry;
  seam.append(bytes.substr(0, keep));
  if (find_delimiter(seam, delimiter) != std::string_view::npos ||
      find_delimiter(bytes, delimiter) != std::string_view::npos) {
    found = true;
    return false;
  }
  if (bytes.size() >= keep) {
    carry.assign(bytes.substr(bytes.size() - keep));
  } else {
    carry = seam.substr(seam.size() - std::min(seam.size(), keep));
  }
  return true;
}

std::string multipart_boundary(uint64_t secs, std::string_view bytes) {
  bool read_ok = true;
  return boundary_from(
      secs,
      [bytes](const std::function<void(std::string_view, size_t)>& see) {
        see(bytes, bytes.size());
        return true;
      },
      &read_ok);
}

std::optional<std::string> file_boundary(uint64_t secs, const platform::RangeFile& file,
                                         uint64_t size) {
  bool read_ok = true;
  std::string boundary = boundary_from(secs, file_windows(file, size), &read_ok);
  if (!read_ok) return std::nullopt;
  return boundary;
}

std::string multipart_head(std::string_view boundary, std::string_view file_name) {
  return "--" + std::string(boundary) +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
         quoted_file_name(file_name) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
}

std::string multipart_tail(std::string_view boundary) {
  return "\r\n--" + std::string(boundary) + "--\r\n";
}
