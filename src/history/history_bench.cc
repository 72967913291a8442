// Prints what reading the history costs: time and heap of the first read and
// of warm reads, on a history of 100,000 lines (about 19 MB) and of 1,000,000,
// next to the time of simply reading the file's bytes and of the plain
// whole-file reading that the reader must match. Before those, the process's
// peak RSS while it reads a history with one 100 MiB line among records, and
// one that ends in 1 GiB of NUL bytes (a file grown by a crash without its
// data).
//
// Heap figures count every byte allocated through operator new (the whole
// program's C++ allocations), so they hold on every OS. Times are of a warm
// page cache. RSS comes from /proc/self/status, whose peak is set back to
// the RSS of the moment before each row: Linux only.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "history/history.h"
#include "history/history_search.h"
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
  // The page's filter and search: one that fills its 400 from the newest
  // records, and one that matches nothing and so reads the whole file.
  for (const auto& [what, q] :
       {std::pair{"warm filter \"con-error\" (400), median of 200", make_query(Shown::failed, "")},
        std::pair{"warm search matching nothing, median of 20",
                  make_query(Shown::all, "nada coincide")}}) {
    const int runs = q.words.empty() ? 200 : 20;
    std::printf("  %-44s %9.3f ms\n", what, median_ms(runs, [&] {
                  history_find(dir.path(), 400,
                               [&](const UploadRecord& r) { return matches(r, q); });
                }));
  }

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

// The value in kB of `key` ("VmRSS", "VmHWM") in /proc/self/status, or -1.
long status_kb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return -1;
}

// Sets the peak RSS back to the RSS of now; false where the system has no way.
bool reset_peak_rss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// `f()` once, with the time it took and the process's RSS: before, its peak
// while `f` ran, and after (what the reader keeps).
template <typename F>
void rss_call(const char* what, F f) {
  const bool reset = reset_peak_rss();
  const long before = status_kb("VmRSS");
  const double t = time_ms(f);
  const long peak = status_kb("VmHWM"), after = status_kb("VmRSS");
  if (!reset || before < 0 || peak < 0) {
    std::printf("  %-44s %9.3f ms   (no peak RSS on this system)\n", what, t);
    return;
  }
  std::printf("  %-44s %9.3f ms   RSS before %.1f MiB, peak %.1f MiB (%+.1f), after %+.1f MiB\n",
              what, t, before / 1024.0, peak / 1024.0, (peak - before) / 1024.0,
              (after - before) / 1024.0);
}

// Reads of a history of 1,000 records, then what `odd(file)` appends, then,
// with `records_after`, 1,000 more: the first read of a fresh start, and a
// read after one more record was appended.
template <typename Odd>
void bench_odd_line(const char* what, bool records_after, Odd odd) {
  TempDir dir;
  const std::filesystem::path file = history_path(dir.path());
  write_history(dir.path(), 1000);
  odd(file);
  if (records_after) write_history(dir.path(), 1000);
  std::printf("history with %s, %.1f MB\n", what,
              static_cast<double>(std::filesystem::file_size(file)) / 1e6);
  history_forget(dir.path());
  size_t records = 0;
  uint64_t total = 0;
  rss_call("first history_read(400) and history_figures", [&] {
    records = history_read(dir.path(), 400).size();
    total = history_figures(dir.path(), kStart).total_reg;
  });
  std::printf("  %-44s %zu and %llu\n", "records read, total_reg", records,
              static_cast<unsigned long long>(total));
  history_append(dir.path(), sample_record(5000, kStart));
  rss_call("history_figures after one append",
           [&] { total = history_figures(dir.path(), kStart).total_reg; });
  std::printf("  %-44s %llu\n", "total_reg", static_cast<unsigned long long>(total));
  history_forget(dir.path());
}

// A record line whose message is `mib` MiB long, written a MiB at a time.
void write_long_record(const std::filesystem::path& file, int mib) {
  // A fresh folder of our own: only a full disk could refuse these.
  (void)platform::append_file(
      file, R"({"ts":1718000000,"fichero":"largo.csv","origen":"auto","estado":"subido",)"
            R"("http":200,"mensaje":")");
  const std::string piece(1 << 20, 'x');
  for (int i = 0; i < mib; ++i) (void)platform::append_file(file, piece);
  (void)platform::append_file(file, "\"}\n");
}

}  // namespace

// Arguments: the lines of the large history (default 1000000; 0 skips it).
int main(int argc, char** argv) {
  uint64_t big = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  // First, while the process holds little: its peak RSS is then the reader's.
  bench_odd_line("a record line of 100 MiB", true,
                 [](const std::filesystem::path& f) { write_long_record(f, 100); });
  // NUL bytes to the end, as a hole: nothing is written.
  bench_odd_line("a tail of 1 GiB of NUL bytes", false, [](const std::filesystem::path& f) {
    std::filesystem::resize_file(f, std::filesystem::file_size(f) + (1 << 30));
  });
  bench(100000, true);
  if (big > 0) bench(big, false);
  return 0;
}
