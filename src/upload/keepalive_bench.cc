// Prints what uploads cost when the service is far away: a scan of many
// small files through a relay that adds a round-trip time, over HTTP and
// HTTPS, next to one kept-alive curl, with the connections the service saw.
//
// The latency is written into the benchmark (a relay between client and
// service that holds every chunk for half the round trip in each direction
// and lets no byte through before the emulated TCP handshake has taken its
// round trip), so it runs as an ordinary user without kernel support.
// Needs curl on the search path.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "core/app_state.h"
#include "platform/test_temp_dir.h"
#include "platform/test_timing.h"
#include "upload/scanner.h"
#include "upload/test_service.h"
#include "upload/upload.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto kRtt = 20ms;

// One direction of a relayed connection: a reader that stamps each chunk
// with the time it may leave, and a writer that sends it then, so chunks
// keep their order and size and the delay does not add up.
struct Pipe {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<Clock::time_point, std::string>> chunks;  // empty text: the end
};

void pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to,
          Clock::time_point not_before) {
  auto pipe = std::make_shared<Pipe>();
  std::thread writer([pipe, to] {
    for (;;) {
      std::unique_lock lock(pipe->mu);
      pipe->cv.wait(lock, [&] { return !pipe->chunks.empty(); });
      auto [when, bytes] = std::move(pipe->chunks.front());
      pipe->chunks.pop_front();
      lock.unlock();
      std::this_thread::sleep_until(when);
      boost::system::error_code ec;
      if (bytes.empty()) {
        to->shutdown(tcp::socket::shutdown_send, ec);
        return;
      }
      asio::write(*to, asio::buffer(bytes), ec);
      if (ec) return;
    }
  });
  writer.detach();
  std::thread reader([pipe, from, not_before] {
    std::string buf(256 * 1024, '\0');
    for (;;) {
      boost::system::error_code ec;
      size_t n = from->read_some(asio::buffer(buf), ec);
      const auto when = std::max(Clock::now(), not_before) + kRtt / 2;
      {
        std::lock_guard lock(pipe->mu);
        pipe->chunks.emplace_back(when, ec ? std::string() : buf.substr(0, n));
      }
      pipe->cv.notify_one();
      if (ec) return;
    }
  });
  reader.detach();
}

// Listens on 127.0.0.1 and relays every connection to `target_port`.
struct Relay {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)};
  uint16_t target_port;

  explicit Relay(uint16_t target) : target_port(target) {
    std::thread([this] {
      for (;;) {
        auto client = std::make_shared<tcp::socket>(io);
        boost::system::error_code ec;
        acceptor.accept(*client, ec);
        if (ec) return;
        // The kernel has already completed the handshake: the client's
        // first bytes wait as long as a real one would have taken.
        const auto connected = Clock::now() + kRtt;
        client->set_option(tcp::no_delay(true), ec);
        auto server = std::make_shared<tcp::socket>(io);
        server->connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), target_port), ec);
        if (ec) continue;
        server->set_option(tcp::no_delay(true), ec);
        pump(client, server, connected);
        pump(server, client, Clock::time_point());
      }
    }).detach();
  }
  uint16_t port() const { return acceptor.local_endpoint().port(); }
};

double rtts(double ms) { return ms / std::chrono::duration<double, std::milli>(kRtt).count(); }

// A connect and one small exchange, then a second exchange on the same
// connection: two round trips, then one.
void check_relay(uint16_t port) {
  asio::io_context io;
  tcp::socket s(io);
  const std::string request = "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string answer(1, '\0');
  auto exchange = [&] {
    asio::write(s, asio::buffer(request));
    asio::read(s, asio::buffer(answer));  // the first byte of the answer
    std::string rest(1024, '\0');
    s.read_some(asio::buffer(rest));
  };
  const double first = ms_of([&] {
    s.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    exchange();
  });
  const double second = ms_of(exchange);
  std::printf("relay check at %lld ms RTT: connect + request %.1f ms (%.2f RTT, want 2), "
              "request on the same connection %.1f ms (%.2f RTT, want 1)\n",
              static_cast<long long>(kRtt.count()), first, rtts(first), second, rtts(second));
}

void write_files(const fs::path& folder, int count) {
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (int i = 0; i < count; ++i) {
    fs::path p = folder / ("f" + std::to_string(i) + ".csv");
    const size_t size = 1024 + static_cast<size_t>(i) * 9 * 1024 / (count - 1);  // 1 to 10 KiB
    write_test_file(p, std::string(size, static_cast<char>('a' + i % 26)));
    fs::last_write_time(p, old);
  }
}

// One kept-alive curl that sends every file of `folder`.
std::string curl_next(const fs::path& folder, const std::string& url, const std::string& tls) {
  std::string cmd = "curl";
  bool first = true;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    if (!first) cmd += " --next";
    first = false;
    cmd += " -s -o /dev/null " + tls + " -H 'X-Api-Key: clave' -F " +
           shell_quoted("file=@" + entry.path().string()) + " " + url + "/api/v1/edi/upload";
  }
  return cmd;
}

void bench_far_scan(bool https) {
  constexpr int kFiles = 100;
  TestService service(https ? TestTls::trusted : TestTls::none);
  service.keep_requests(false);
  service.on("/api/v1/edi/upload", test_reply(201, R"({"status":"ok"})"));
  // Its threads outlive this function, blocked on their sockets until the
  // process ends: the relay is never freed.
  Relay& relay = *new Relay(service.port());
  const std::string url =
      (https ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(relay.port());
  if (!https) check_relay(relay.port());

  TempDir w;
  TempDir data;
  write_files(w.path(), kFiles);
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
