// Prints what the page's status and history requests cost: GET
// "/api/estado" and "/api/registro?n=400" over a long history (first read and
// warm median, next to reading the file's bytes), and the status over a large
// watched folder next to `find | wc -l`.
//
// Times are wall-clock with a warm page cache. The shell comparison needs
// find and wc on the search path.
#include <cstdio>
#include <string>

#include "api/endpoints.h"
#include "core/app_state.h"
#include "history/test_history.h"
#include "platform/platform.h"
#include "platform/test_temp_dir.h"
#include "platform/test_timing.h"
#include "upload/scanner.h"

namespace fs = std::filesystem;

namespace {

void write_history(const fs::path& dir, uint64_t lines) {
  const int64_t now = static_cast<int64_t>(now_secs());
  std::string text;
  for (uint64_t i = 0; i < lines; ++i) {
    text += history_line(sample_record(i, now - static_cast<int64_t>(lines - i) * 30));
  }
  write_test_file(history_path(dir), text);
}

void bench_history(uint64_t lines) {
  // Three data folders with the same file: one for each first read.
  TempDir a, b, c;
  for (const TempDir* d : {&a, &b, &c}) write_history(d->path(), lines);
  std::string bytes;
  const double read_ms = median_ms(5, [&] {
    (void)platform::read_file(history_path(a.path()), &bytes);  // timed only
  });

  auto state_in = [](const TempDir& d) { return make_app_state(d.path(), default_settings()); };
  std::shared_ptr<AppState> sa = state_in(a), sb = state_in(b);
  const double estado_first = ms_of([&] { get_estado(*sa); });
  const double registro_first = ms_of([&] { get_registro(*sb, "n=400"); });
  const double estado_warm = median_ms(200, [&] { get_estado(*sa); });
  const double registro_warm = median_ms(200, [&] { get_registro(*sb, "n=400"); });
  // A heartbeat after one more line has been appended.
  std::shared_ptr<AppState> sc = state_in(c);
  get_estado(*sc);
  int64_t ts = static_cast<int64_t>(now_secs());
  const double appended = median_ms(50, [&] {
    history_append(c.path(), sample_record(lines, ts++));
    get_estado(*sc);
  });

  std::printf("history of %llu lines (%.1f MB): reading its bytes %.2f ms\n",
              static_cast<unsigned long long>(lines), static_cast<double>(bytes.size()) / 1e6,
              read_ms);
  std::printf(
      "  GET /api/estado            first %8.2f ms (%.1fx the bytes)  warm median %.3f ms\n",
      estado_first, estado_first / read_ms, estado_warm);
  std::printf(
      "  GET /api/registro?n=400    first %8.2f ms (%.1fx the bytes)  warm median %.3f ms\n",
      registro_first, registro_first / read_ms, registro_warm);
  std::printf("  GET /api/estado after each append of one line: median %.3f ms\n", appended);
}

void bench_folder() {
  TempDir w;
  for (int d = 0; d < 100; ++d) {
    for (int f = 0; f < 100; ++f) {
      write_test_file(w / ("carpeta" + std::to_string(d)) / ("f" + std::to_string(f) + ".csv"),
                      "x");
    }
  }
  TempDir data;
  Settings s = default_settings();
  s.carpeta = w.path().string();
  std::shared_ptr<AppState> state = make_app_state(data.path(), s);
  const double estado = median_ms(21, [&] { get_estado(*state); });
  const double pending = median_ms(21, [&] { count_pending(s); });
  const double find =
      median_ms(5, [&] { shell_ms("find " + shell_quoted(w.path()) + " -type f | wc -l"); });
  std::printf("watched folder of 10,000 files in 100 subfolders:\n");
  std::printf("  GET /api/estado median %.2f ms (count of pending files alone %.2f ms)\n", estado,
              pending);
  std::printf("  find FOLDER -type f | wc -l: median %.2f ms\n", find);
}

}  // namespace

int main() {
  bench_history(10'000);
  bench_history(100'000);
  bench_folder();
}
