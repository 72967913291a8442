// Prints what the watch loop asks of a service that answers nothing (each
// connection closed unanswered) for an hour: the requests it gets and the
// history lines the attempts leave, with 50 files waiting and the shortest
// interval (5 s). The hour runs on a clock of its own, so it takes seconds;
// the uploads are real, to a real socket.
//
//   wait_bench                      the hour, on the watch loop's own code
//   wait_bench PROGRAM SECONDS      a real program (this one's, or an
//                                   earlier build) for that long, in real time
//
// scripts/bench_dead_service.sh runs the three: the hour, and a minute of
// today's program beside an earlier one.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/app_state.h"
#include "core/settings.h"
#include "history/history.h"
#include "platform/platform.h"
#include "platform/test_process.h"
#include "platform/test_temp_dir.h"
#include "upload/scanner.h"
#include "upload/test_service.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFiles = 50;

// A service that closes every connection unanswered, counting requests.
struct DeadService {
  TestService service;
  std::atomic<size_t> requests{0};
  DeadService() {
    service.keep_requests(false);
    service.script([this](const TestRequest&) {
      ++requests;
      TestReply dropped;
      dropped.drop = true;
      return dropped;
    });
  }
};

// The watched folder's files, an hour old, and settings that watch it every
// 5 s with a key.
Settings watching(const fs::path& folder, const std::string& api_url) {
  for (int i = 0; i < kFiles; ++i) {
    const fs::path p = folder / ("f" + std::to_string(i) + ".csv");
    write_test_file(p, "UNA:+.? '");
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  Settings s = default_settings();
  s.api_url = api_url;
  s.api_key = "clave";
  s.carpeta = platform::path_text(folder);
  s.intervalo_seg = 5;
  s.vigilar_auto = true;
  return s;
}

void print_rate(const char* what, size_t requests, size_t lines, double secs) {
  std::printf(
      "  %s: %zu requests and %zu history lines in %.0f s; at that rate %.0f and %.0f "
      "an hour\n",
      what, requests, lines, secs, requests * 3600 / secs, lines * 3600 / secs);
}

// A real program for `secs` seconds.
int bench_program(const std::string& program, int secs) {
  DeadService dead;
  TempDir root;
  const fs::path data = root / "Brivola Dorarodu";
  write_test_file(data / "settings.json",
                  settings_text(watching(root / "salida", dead.service.url())));
  Child child;
  if (!child_start(child, program, {"--fondo"},
                   {data_root_variable(root.path()), {"MARBO_API_URL", dead.service.url()}})) {
    std::printf("  %s did not start\n", program.c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(secs));
  child_kill(child);
  print_rate(program.c_str(), dead.requests.load(), history_read(data, 100000).size(), secs);
  return 0;
}

void bench_dead_service() {
  constexpr int64_t kHourMs = 3600 * 1000;
  DeadService dead;
  TempDir w;
  TempDir data;
  std::shared_ptr<AppState> state =
      make_app_state(data.path(), watching(w.path(), dead.service.url()));

  int64_t ahead = 0;
  const ScanClock clock{[&] { return now_ms() + ahead; }, [&](int64_t ms) { ahead += ms; }};
  const Uploader upload = [](const std::string& fichero, const platform::RangeFile& file,
                             const UploadContext& ctx) {
    return send_open_file(ctx, fichero, Origin::automatic, file);
  };
  int64_t last = 0;
  const int64_t end = clock.now_ms() + kHourMs;
  while (clock.now_ms() < end) {
    watch_tick(*state, upload, clock, &last);
    ahead += 2000;  // the loop's tick
  }
  const size_t lines = history_read(data.path(), 100000).size();
  std::printf(
      "an hour of a service that answers nothing, %d files waiting, interval 5 s, "
      "wait capped at %lld s:\n",
      kFiles, static_cast<long long>(state->wait_cap_ms / 1000));
  std::printf("  %zu requests (both base addresses of each attempt), %zu history lines\n",
              dead.requests.load(), lines);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3) return bench_program(argv[1], std::atoi(argv[2]));
  bench_dead_service();
  return 0;
}
