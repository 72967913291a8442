// Wall-clock timing for the benchmarks: one call, the median of several, and
// a shell command to set beside them.
//
// Thread-safety: pure functions; any thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// The time `f` took, in ms.
inline double ms_of(const std::function<void()>& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// The median time of `runs` calls of `f`, in ms.
inline double median_ms(int runs, const std::function<void()>& f) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) times.push_back(ms_of(f));
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// The time a shell command took, in ms, its output dropped; a failure is
// printed, so that a figure of a command that did not run is not trusted.
inline double shell_ms(const std::string& command) {
  return ms_of([&] {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
      std::printf("  (command failed: %s)\n", command.c_str());
    }
  });
}

// `p` in single quotes for the shell (it holds no quote of its own).
inline std::string shell_quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }
