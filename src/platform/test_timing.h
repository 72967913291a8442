// Wall-clock timing for the benchmarks: one call, the median of several, and
// a shell command to set beside them; and the process's own memory figures,
// which Linux alone gives (elsewhere they read 0).
//
// Thread-safety: pure functions; any thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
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

// A figure of /proc/self/status in MiB ("VmRSS", "VmHWM"); 0 when unknown.
inline double status_mib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::stringstream text;
  text << in.rdbuf();
  const std::string status = text.str();
  const size_t at = status.find(key + ":");
  if (at == std::string::npos) return 0;
  return std::stod(status.substr(at + key.size() + 1)) / 1024;  // the figure is in kB
}

// Starts the peak ("VmHWM") afresh from the memory in use now, so that the
// next reading is the peak of what ran in between.
inline void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }
