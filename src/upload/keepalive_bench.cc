// Prints what uploads cost when the service is far away: a scan of many
// small files through a relay that adds a round-trip time, over HTTP and
// HTTPS, next to one kept-alive curl, with the connections the service saw.
//
// The relay and the curl are those of upload/test_far.h. Needs curl on the
// search path.
#include <chrono>
#include <cstdio>
#include <string>

#include "core/app_state.h"
#include "platform/test_temp_dir.h"
#include "platform/test_timing.h"
#include "upload/scanner.h"
#include "upload/test_far.h"
#include "upload/test_service.h"
#include "upload/upload.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kRtt = 20ms;

double rtts(double ms) { return round_trips(ms, kRtt); }

void bench_far_scan(bool https) {
  constexpr int kFiles = 100;
  TestService service(https ? TestTls::trusted : TestTls::none);
  service.keep_requests(false);
  service.on("/api/v1/edi/upload", test_reply(201, R"({"status":"ok"})"));
  LatencyRelay& relay = start_latency_relay(service.port(), kRtt);
  const std::string url =
      (https ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(relay.port);
  if (!https) check_relay(relay);

  TempDir w;
  TempDir data;
  write_far_files(w.path(), kFiles);
  Settings s = default_settings();
  s.api_url = url;
  s.api_key = "clave";
  s.carpeta = w.path().string();
  std::shared_ptr<AppState> state = make_app_state(data.path(), s);
  const size_t before = service.connections();  // the relay check's
  // The program trusts its built-in roots only: over HTTPS the scan's
  // uploads trust the test root beside them, as a build for a service with
  // a private root would.
  if (https) state->client.extra_roots_pem = test_root_pem();
  const double scan = ms_of([&] { scan_folder(*state); });
  const size_t program_connections = service.connections() - before;
  const fs::path sent = w / "uploaded";

  TempDir ca;
  write_test_file(ca / "root.pem", test_root_pem());
  const double curl =
      shell_ms(curl_next(sent, url, https ? "--cacert " + shell_quoted(ca / "root.pem") : ""));
  const size_t curl_connections = service.connections() - before - program_connections;
  std::printf("%d files of 1-10 KiB over %s at %lld ms RTT:\n", kFiles, https ? "HTTPS" : "HTTP",
              static_cast<long long>(kRtt.count()));
  std::printf("  program: %.0f ms, %.2f round trips per file, %zu connection(s)\n", scan,
              rtts(scan) / kFiles, program_connections);
  std::printf("  one kept-alive curl: %.0f ms, %.2f round trips per file, %zu connection(s)\n",
              curl, rtts(curl) / kFiles, curl_connections);
}

}  // namespace

int main() {
  bench_far_scan(false);
  bench_far_scan(true);
  std::fflush(stdout);
  platform::exit_process(0);  // relay threads are still blocked on their sockets
}
