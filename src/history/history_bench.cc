// Prints what reading the history costs: time and heap of the first read and
// of warm reads, on a history of 100,000 lines (about 19 MB) and of 1,000,000,
// next to the time of simply reading the file's bytes and of the plain
// whole-file reading that the reader must match.
//
// Heap figures count every byte allocated through operator new (the whole
// program's C++ allocations), so they hold on every OS. Times are of a warm
// page cache.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "history/history.h"
#include "history/test_history.h"
#include "platform/platform.h"
#include "platform/test_temp_dir.h"

namespace {

std::atomic<size_t> g_heap{0};
std::atomic<size_t> g_heap_peak{0};

// Each block carries its size in front, in a slot as wide as the alignment
// operator new promises.
constexpr size_t kSlot = alignof(std::max_align_t);

void* counted_alloc(size_t n) {
  void* p = std::malloc(n + kSlot);
  if (!p) throw std::bad_alloc();
  *static_cast<size_t*>(p) = n;
  size_t now = g_heap.fetch_add(n) + n;
  size_t peak = g_heap_peak.load();
  while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now)) {
  }
  return static_cast<char*>(p) + kSlot;
}

void counted_free(void* p) {
  if (!p) return;
  char* block = static_cast<char*>(p) - kSlot;
  g_heap.fetch_sub(*reinterpret_cast<size_t*>(block));
  std::free(block);
}

}  // namespace

void* operator new(size_t n) { return counted_alloc(n); }
void* operator new[](size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, size_t) noexcept { counted_free(p); }
void operator delete[](void* p, size_t) noexcept { counted_free(p); }

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double mib(size_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

template <typename F>
double time_ms(F f) {
  Clock::time_point start = Clock::now();
  f();
  return ms_since(start);
}

template <typename F>
double median_ms(int runs, F f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) t.push_back(time_ms(f));
  std::nth_element(t.begin(), t.begin() + runs / 2, t.end());
  return t[runs / 2];
}

// A read on a cold cache: `f(dir)` on fresh data directories holding the
// same file (a hard link each), so that nothing is cached of them yet.
// Prints the median time of `runs` and the heap of the first.
template <typename F>
void cold_call(const char* what, const std::filesystem::path& file, int runs, F f) {
  TempDir base;
  std::vector<double> t;
  size_t peak = 0, kept = 0;
  for (int i = 0; i < runs; ++i) {
    std::filesystem::path dir = base / std::to_string(i);
    std::filesystem::create_directory(dir);
    std::filesystem::create_hard_link(file, history_path(dir));
    size_t before = g_heap.load();
    g_heap_peak = before;
    t.push_back(time_ms([&] { f(dir); }));
    if (i == 0) peak = g_heap_peak - before, kept = g_heap.load() - before;
    history_forget(dir);
  }
  std::sort(t.begin(), t.end());
  std::printf("  %-44s %9.3f ms   peak heap +%.2f MiB, kept +%.2f MiB\n", what, t[t.size() / 2],
              mib(peak), mib(kept));
}

constexpr int64_t kStart = 1718000000;

// A history of `lines` records, a few seconds apart, the newest today.
uint64_t write_history(const std::filesystem::path& dir, uint64_t lines) {
  std::string batch;
  uint64_t bytes = 0;
  for (uint64_t i = 0; i < lines; ++i) {
    batch += history_line(sample_record(i, kStart - static_cast<int64_t>(lines - i) * 3));
    if (batch.size() > (1 << 20) || i + 1 == lines) {
      // A fresh folder of our own: only a full disk could refuse it.
      (void)platform::append_file(history_path(dir), batch);
      bytes += batch.size();
      batch.clear();
    }
  }
  return bytes;
}

void bench(uint64_t lines, bool with_reference) {
  TempDir dir;
  uint64_t bytes = write_history(dir.path(), lines);
  std::filesystem::path file = history_path(dir.path());
  std::printf("history of %llu lines, %.1f MB\n", static_cast<unsigned long long>(lines),
              static_cast<double>(bytes) / 1e6);
  {
    std::string content;
    double t = median_ms(5, [&] { (void)platform::read_file(file, &content); });  // timed only
    std::printf("  %-44s %9.3f ms\n", "read the file's bytes, median of 5", t);
  }
  if (with_reference) {
    cold_call("plain whole-file reading (400), median of 3", file, 3,
              [](const std::filesystem::path& d) { history_read_reference(d, 400); });
  }
  cold_call("first history_read(400), median of 5", file, 5,
            [](const std::filesystem::path& d) { history_read(d, 400); });
  cold_call("first history_figures, median of 5", file, 5,
            [](const std::filesystem::path& d) { history_figures(d, kStart); });

  std::printf("  %-44s %9.3f ms\n", "warm history_read(400), median of 1000",
              median_ms(1000, [&] { history_read(dir.path(), 400); }));
  std::printf("  %-44s %9.3f ms\n", "warm history_read(5000), median of 200",
              median_ms(200, [&] { history_read(dir.path(), 5000); }));
  std::printf("  %-44s %9.3f ms\n", "warm history_figures, median of 1000",
              median_ms(1000, [&] { history_figures(dir.path(), kStart); }));

  uint64_t next = lines;
  auto append_one = [&] {
    history_append(dir.path(), sample_record(next, kStart + static_cast<int64_t>(next))), ++next;
  };
  std::vector<double> fig, read;
  for (int i = 0; i < 200; ++i) {
    append_one();
    fig.push_back(time_ms([&] { history_figures(dir.path(), kStart); }));
    append_one();
    read.push_back(time_ms([&] { history_read(dir.path(), 400); }));
  }
  std::nth_element(fig.begin(), fig.begin() + 100, fig.end());
  std::nth_element(read.begin(), read.begin() + 100, read.end());
  std::printf("  %-44s %9.3f ms\n", "history_figures after one append, median", fig[100]);
  std::printf("  %-44s %9.3f ms\n", "history_read(400) after one append, median", read[100]);
  std::printf("  %-44s %9.2f MiB\n", "heap held by the program after all this", mib(g_heap.load()));
}

}  // namespace

// Arguments: the lines of the large history (default 1000000; 0 skips it).
int main(int argc, char** argv) {
  uint64_t big = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  bench(100000, true);
  if (big > 0) bench(big, false);
  return 0;
}
