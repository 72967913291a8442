// Prints what a scan costs from a company network whose proxy is far away:
// 100 small files over HTTPS through a real squid, with a relay that adds
// 20 ms of round trip between the program and squid, next to one kept-alive
// curl --proxy of the same files through the same relay and squid. For each
// run: the total time, the round trips per file beyond the tunnel's set-up,
// that set-up, and the tunnels the service saw; then the medians.
//
// Runs beside the squid of scripts/test_proxy.sh, which scripts/bench_proxy.sh
// starts:  test_proxy.sh build/proxy_bench [RUNS]  (3 runs by default).
// The relay and the curl are those of upload/test_far.h. Needs curl on the
// search path.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/app_state.h"
#include "core/network_settings.h"
#include "platform/platform.h"
#include "platform/test_temp_dir.h"
#include "platform/test_timing.h"
#include "upload/scanner.h"
#include "upload/test_far.h"
#include "upload/test_service.h"
#include "upload/test_squid.h"
#include "upload/upload.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kRtt = 20ms;
constexpr int kFiles = 100;
// The goal beside the set-up: a kept tunnel costs about one round trip a
// file, with a little room for the scan's own work.
constexpr double kGoalPerFile = 1.2;

double rtts(double ms) { return round_trips(ms, kRtt); }

struct Run {
  double scan_ms = 0;
  double setup_ms = 0;           // a tunnel's first upload less a later one
  size_t tunnels = 0;            // connections the service saw during the scan
  size_t proxy_connections = 0;  // connections the relay saw during the scan
  double curl_ms = 0;
  double curl_setup_ms = 0;  // curl's own: until the service's TLS handshake ended
  size_t curl_tunnels = 0;
};

// A program's state that sends to `service` through `proxy`, trusting the
// test root as a build for a service with a private root would.
std::shared_ptr<AppState> program(const fs::path& data, const fs::path& folder,
                                  const TestService& service, const std::string& proxy) {
  Settings s = default_settings();
  s.api_url = service.url();
  s.api_key = "clave";
  s.carpeta = folder.string();
  std::shared_ptr<AppState> state = make_app_state(data, s);
  state->client.extra_roots_pem = test_root_pem();
  NetworkSettings red;
  red.proxy = ProxyMode::manual;
  red.proxy_url = proxy;
  if (platform::Status saved = save_network_settings(*state, red); !saved.ok) {
    std::printf("  (red.json not saved: %s)\n", saved.message.c_str());
  }
  return state;
}

void take_uploads(TestService& service) {
  service.on("/api/v1/edi/upload", test_reply(201, R"({"status":"ok"})"));
}

// What the first upload through a new tunnel costs beyond an upload through
// the kept one: the proxy's TCP handshake, CONNECT and the service's TLS
// handshake.
double program_setup_ms(const SquidSetup& squid, const std::string& proxy) {
  TestService service(TestTls::trusted, 0, squid.host);
  take_uploads(service);
  TempDir data, folder;
  std::shared_ptr<AppState> state = program(data.path(), folder.path(), service, proxy);
  const std::string body(1024, 'a');
  UploadRecord first;
  const double first_ms =
      ms_of([&] { first = upload_file(upload_context(*state), "g.csv", Origin::automatic, body); });
  if (first.estado != Outcome::uploaded)
    std::printf("  (set-up upload: %s)\n", first.mensaje.c_str());
  const double next_ms =
      median_ms(5, [&] { upload_file(upload_context(*state), "g.csv", Origin::automatic, body); });
  if (service.connections() != 1) {
    std::printf("  (the set-up's uploads took %zu tunnels)\n", service.connections());
  }
  return first_ms - next_ms;
}

// One curl through the relay and squid; its time and how long its first
// transfer took to finish the service's TLS handshake.
void run_curl(Run& run, const fs::path& sent, const std::string& url, const std::string& proxy,
              const fs::path& root) {
  TempDir out;
  const std::string options = "--proxy " + proxy + " --cacert " + shell_quoted(root);
  const std::string command = curl_next(sent, url, options, "%{time_appconnect}\\n") + " >" +
                              shell_quoted(out / "w.txt") + " 2>&1";
  int status = 0;
  run.curl_ms = ms_of([&] { status = std::system(command.c_str()); });
  if (status != 0) std::printf("  (curl failed: %d)\n", status);
  run.curl_setup_ms = std::atof(read_test_file(out / "w.txt").c_str()) * 1000;
}

Run one_run(const SquidSetup& squid, const LatencyRelay& relay) {
  const std::string proxy = "http://127.0.0.1:" + std::to_string(relay.port);
  Run run;
  run.setup_ms = program_setup_ms(squid, proxy);

  TestService service(TestTls::trusted, 0, squid.host);
  take_uploads(service);
  TempDir w, data;
  write_far_files(w.path(), kFiles);
  std::shared_ptr<AppState> state = program(data.path(), w.path(), service, proxy);
  const size_t relayed = relay.connections;
  run.scan_ms = ms_of([&] { scan_folder(*state); });
  run.tunnels = service.connections();
  run.proxy_connections = relay.connections - relayed;
  if (service.requests().size() != kFiles) {
    std::printf("  (the service got %zu of %d files)\n", service.requests().size(), kFiles);
  }

  TempDir ca;
  write_test_file(ca / "root.pem", test_root_pem());
  const size_t before = service.connections();
  run_curl(run, w / "uploaded", service.url(), proxy, ca / "root.pem");
  run.curl_tunnels = service.connections() - before;
  if (service.requests().size() != 2 * kFiles) {
    std::printf("  (curl sent %zu of %d files)\n", service.requests().size() - kFiles, kFiles);
  }
  return run;
}

void print_run(const char* label, const Run& r) {
  std::printf(
      "%s program: %.0f ms, %.2f RTT per file beyond a set-up of %.1f RTT "
      "(%.2f per file all told), %zu tunnel(s), %zu connection(s) to the proxy\n",
      label, r.scan_ms, rtts(r.scan_ms - r.setup_ms) / kFiles, rtts(r.setup_ms),
      rtts(r.scan_ms) / kFiles, r.tunnels, r.proxy_connections);
  std::printf(
      "%s curl:    %.0f ms, %.2f RTT per file beyond a set-up of %.1f RTT "
      "(%.2f per file all told), %zu tunnel(s)\n",
      label, r.curl_ms, rtts(r.curl_ms - r.curl_setup_ms) / kFiles, rtts(r.curl_setup_ms),
      rtts(r.curl_ms) / kFiles, r.curl_tunnels);
}

// The run whose figures are each the median of the runs'.
Run median_run(const std::vector<Run>& runs) {
  Run m;
  auto median = [&](auto Run::*field) {
    std::vector<std::remove_reference_t<decltype(m.*field)>> v;
    for (const Run& r : runs) v.push_back(r.*field);
    std::sort(v.begin(), v.end());
    m.*field = v[v.size() / 2];
  };
  median(&Run::scan_ms);
  median(&Run::setup_ms);
  median(&Run::tunnels);
  median(&Run::proxy_connections);
  median(&Run::curl_ms);
  median(&Run::curl_setup_ms);
  median(&Run::curl_tunnels);
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  platform::init_process();
  std::optional<SquidSetup> squid = squid_setup();
  if (!squid || !squid->problem.empty()) {
    std::fprintf(stderr, "proxy_bench runs beside squid: scripts/test_proxy.sh %s [RUNS]%s%s\n",
                 argv[0], squid ? ": " : "", squid ? squid->problem.c_str() : "");
    return 2;
  }
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;

  TestService plain;
  check_relay(start_latency_relay(plain.port(), kRtt));
  const LatencyRelay& relay = start_latency_relay(squid->open_port, kRtt);
  std::printf(
      "%d files of 1-10 KiB over HTTPS through squid at %lld ms RTT "
      "(program -> relay -> squid -> service):\n",
      kFiles, static_cast<long long>(kRtt.count()));
  std::vector<Run> runs;
  for (int i = 0; i < count; ++i) {
    runs.push_back(one_run(*squid, relay));
    print_run(("  run " + std::to_string(i + 1) + ":").c_str(), runs.back());
  }
  const Run m = median_run(runs);
  print_run(("  median of " + std::to_string(count) + ":").c_str(), m);
  // A set-up needs three round trips at best: the proxy's TCP handshake,
  // CONNECT, and the service's TLS 1.3 handshake.
  std::printf(
      "  goal: at most %.1f RTT per file beyond the tunnel's set-up (3 RTT at best): "
      "%.0f ms here\n",
      kGoalPerFile, m.setup_ms + kGoalPerFile * kFiles * kRtt.count());
  std::fflush(stdout);
  platform::exit_process(0);  // relay threads are still blocked on their sockets
}
