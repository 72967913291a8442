// Prints what the folder scanner costs: one scan of many small files to a
// local service next to a shell loop of `curl -F`.
//
// Times are wall-clock with a warm page cache. The shell comparison needs
// curl on the search path.
#include <chrono>
#include <cstdio>
#include <iterator>
#include <string>

#include "core/app_state.h"
#include "platform/platform.h"
#include "platform/test_temp_dir.h"
#include "platform/test_timing.h"
#include "upload/scanner.h"
#include "upload/test_service.h"

namespace fs = std::filesystem;

namespace {

void bench_scan() {
  constexpr int kFiles = 1000;
  TestService service;
  service.keep_requests(false);
  TestReply ok;
  ok.status = 201;
  ok.body = R"({"status":"ok"})";
  service.on("/api/v1/edi/upload", ok);

  TempDir w;
  TempDir data;
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (int i = 0; i < kFiles; ++i) {
    fs::path p = w / ("f" + std::to_string(i) + ".csv");
    write_test_file(p, "UNA:+.? 'UNB+UNOC:3+" + std::to_string(i) + "'\n");
    fs::last_write_time(p, old);
  }
  Settings s = default_settings();
  s.api_url = service.url();
  s.api_key = "clave";
  s.carpeta = w.path().string();
  std::shared_ptr<AppState> state = make_app_state(data.path(), s);
  // The scan pauses once for files it sees for the first time (they go once
  // they have looked the same for 2 s); that pause is told apart.
  double paused = 0;
  const ScanClock clock{[] { return now_ms(); },
                        [&](int64_t ms) {
                          paused += static_cast<double>(ms);
                          platform::sleep_ms(ms);
                        }};
  const Uploader upload = [](const std::string& fichero, const platform::RangeFile& file,
                             const UploadContext& ctx) {
    return send_open_file(ctx, fichero, Origin::automatic, file);
  };
  const double scan = ms_of([&] { scan_folder_with(*state, upload, clock); }) - paused;
  const size_t moved = static_cast<size_t>(
      std::distance(fs::directory_iterator(w / "uploaded"), fs::directory_iterator()));

  const std::string loop =
      "for f in " + shell_quoted(w / "uploaded") +
      "/*.csv; do curl -s -o /dev/null -H 'X-Api-Key: clave' -F \"file=@$f\" " + service.url() +
      "/api/v1/edi/upload; done";
  const double curl = shell_ms(loop);
  std::printf("one scan of %d small files to a local service (%zu filed in uploaded/):\n", kFiles,
              moved);
  std::printf("  scan_folder %.0f ms: %.0f files/s (besides its pause of %.0f ms for new files)\n",
              scan, kFiles * 1000.0 / scan, paused);
  std::printf("  shell loop of curl -F: %.0f ms: %.0f files/s\n", curl, kFiles * 1000.0 / curl);
}

}  // namespace

int main() { bench_scan(); }
