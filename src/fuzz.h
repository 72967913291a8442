// What the fuzz targets share: the entry point that libFuzzer (or the corpus
// replay, fuzz_replay_main.cc) calls with each input, and the check of an
// invariant, which ends the process with a message so that the fuzzer keeps
// the input that broke it.
//
// Thread-safety: a target runs one input at a time on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

[[noreturn]] inline void fuzz_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
  std::abort();
}

#define FUZZ_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : fuzz_failed(#condition, __FILE__, __LINE__))

inline std::string_view fuzz_bytes(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The pieces of `s` between the `separator` bytes: a target that takes
// several texts reads them from one input, which keeps its seeds readable.
inline std::vector<std::string_view> fuzz_split(std::string_view s, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    size_t at = s.find(separator);
    pieces.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    s.remove_prefix(at + 1);
  }
}
