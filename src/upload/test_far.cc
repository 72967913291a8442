/*
 * Simulates a distant server on the loopback address and prepares the uploads timed across it. The
 * relay accepts a client, connects to the target and runs one pump for each direction; the pump's
 * reader and writer threads share a queue of time-stamped chunks. Half the round trip is charged
 * each way, and a new connection is also held for a full one in place of its handshake. The
 * remaining helpers measure the relay, write the sample files and build the curl command that
 * sends them.
 */
#include "upload/test_far.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/test_temp_dir.h"
#include "platform/test_timing.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// One direction of a relayed connection: a reader that stamps each chunk
// with the time it may leave, and a writer that sends it then, so chunks
// keep their order and size and the delay does not add up.
struct Pipe {
  // Guards `chunks`. The writer releases it before sleeping and sending, so the reader can go on
  // stamping arrivals meanwhile.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<Clock::time_point, std::string>> chunks;  // empty text: the end
};

// Returns at once: both threads are detached, and their shared pointers keep the pipe and the
// sockets alive until they finish. With a 100 ms round trip, chunks read at 0 and 10 ms leave at
// 50 and 60 ms, not at 50 and 110.
void pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to,
          Clock::time_point not_before, Clock::duration half_rtt) {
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
      // A read without error brings at least one byte, so empty text can only be the end mark.
      // Only the sending side is shut, since the other direction may still carry an answer.
      if (bytes.empty()) {
        to->shutdown(tcp::socket::shutdown_send, ec);
        return;
      }
      asio::write(*to, asio::buffer(bytes), ec);
      if (ec) return;
    }
  });
  writer.detach();
  std::thread reader([pipe, from, not_before, half_rtt] {
    std::string buf(256 * 1024, '\0');
    for (;;) {
      boost::system::error_code ec;
      size_t n = from->read_some(asio::buffer(buf), ec);
      // At 100 ms, a request read just after the accept leaves at 150 ms and its answer arrives at
      // about 200: one round trip for the handshake and one for the exchange.
      const auto when = std::max(Clock::now(), not_before) + half_rtt;
      {
        std::lock_guard lock(pipe->mu);
        // The end, or a read error, queues behind the data with its own stamp, so it cannot
        // overtake bytes still waiting.
        pipe->chunks.emplace_back(when, ec ? std::string() : buf.substr(0, n));
      }
      pipe->cv.notify_one();
      if (ec) return;
    }
  });
  reader.detach();
}

}  // namespace

// Port 0 lets the system pick a free port, which is known before the thread starts. The three
// objects are never deleted: the detached thread goes on using them, and the returned reference
// stays valid until the process ends.
LatencyRelay& start_latency_relay(uint16_t target, std::chrono::milliseconds rtt) {
  auto* io = new asio::io_context;
  auto* acceptor = new tcp::acceptor(*io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  auto* relay = new LatencyRelay;
  relay->port = acceptor->local_endpoint().port();
  relay->rtt = rtt;
  std::thread([io, acceptor, relay, target] {
    const auto loopback = asio::ip::make_address_v4("127.0.0.1");
    for (;;) {
      auto client = std::make_shared<tcp::socket>(*io);
      boost::system::error_code ec;
      acceptor->accept(*client, ec);
      if (ec) return;
      ++relay->connections;
      // The kernel has already completed the handshake: the client's
      // first bytes wait as long as a real one would have taken.
      const auto connected = Clock::now() + relay->rtt;
      // Without this, small chunks could be held back to be merged, adding a delay that is not
      // part of the simulated one.
      client->set_option(tcp::no_delay(true), ec);
      auto server = std::make_shared<tcp::socket>(*io);
      server->connect(tcp::endpoint(loopback, target), ec);
      if (ec) continue;
      server->set_option(tcp::no_delay(true), ec);
      pump(client, server, connected, relay->rtt / 2);
      // Answers have no handshake to wait for: the clock's epoch is already past, so only the half
      // round trip counts.
      pump(server, client, Clock::time_point(), relay->rtt / 2);
    }
  }).detach();
  return *relay;
}

double round_trips(double ms, std::chrono::milliseconds rtt) {
  return ms / std::chrono::duration<double, std::milli>(rtt).count();
}

// Prints the figures and judges nothing. The first one includes the connection, the second reuses
// it, so the target must keep it open between requests.
void check_relay(const LatencyRelay& relay) {
  asio::io_context io;
  tcp::socket s(io);
  const std::string request = "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string answer(1, '\0');
  auto exchange = [&] {
    asio::write(s, asio::buffer(request));
    asio::read(s, asio::buffer(answer));  // the first byte of the answer
    // Takes the remainder of a short answer off the socket; bytes left there would pass for the
    // start of the next answer and end its timing early.
    std::string rest(1024, '\0');
    s.read_some(asio::buffer(rest));
  };
  const double first = ms_of([&] {
    s.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), relay.port));
    exchange();
  });
  const double second = ms_of(exchange);
  std::printf(
      "relay check at %lld ms RTT: connect + request %.1f ms (%.2f RTT, want 2), "
      "request on the same connection %.1f ms (%.2f RTT, want 1)\n",
      static_cast<long long>(relay.rtt.count()), first, round_trips(first, relay.rtt), second,
      round_trips(second, relay.rtt));
}

// `count` must not be 1, as the size divides by count - 1. With 10 files, f0 has 1024 bytes, f1
// 2048 and f9 10240.
void write_far_files(const fs::path& folder, int count) {
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (int i = 0; i < count; ++i) {
    fs::path p = folder / ("f" + std::to_string(i) + ".csv");
    const size_t size = 1024 + static_cast<size_t>(i) * 9 * 1024 / (count - 1);  // 1 to 10 KiB
    write_test_file(p, std::string(size, static_cast<char>('a' + i % 26)));
    // Set after the write, which would otherwise leave the current time on the file.
    fs::last_write_time(p, old);
  }
}

// One curl process sends all the files, so it can reuse its connection. Options are repeated for
// each because --next starts a new set. `options` and `url` enter the command unquoted, so one
// string can hold several options.
std::string curl_next(const fs::path& folder, const std::string& url, const std::string& options,
                      const std::string& write_out) {
  std::string cmd = "curl";
  bool first = true;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    if (!first) cmd += " --next";
    first = false;
    cmd += " -s -o /dev/null " + options + " -H 'X-Api-Key: clave' -F " +
           shell_quoted("file=@" + entry.path().string()) + " " + url + "/api/v1/edi/upload";
    if (!write_out.empty()) cmd += " -w " + shell_quoted(write_out);
  }
  return cmd;
}
