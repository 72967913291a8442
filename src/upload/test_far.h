// What the benchmarks of a far service share: a relay that puts a round
// trip of emulated network between a client and a server on this machine,
// a check that prints what the relay really costs, the small files they
// send, and one kept-alive curl that sends them all as a yardstick.
//
// The latency is written into the relay (it holds every chunk for half the
// round trip in each direction and lets no byte through before the emulated
// TCP handshake has taken its round trip), so it runs as an ordinary user
// without kernel support.
//
// Thread-safety: a relay serves on threads of its own and may be asked for
// its port and count from any thread; the other functions keep no state.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

// A relay that listens on 127.0.0.1 and relays every connection to one
// port of 127.0.0.1.
struct LatencyRelay {
  uint16_t port = 0;  // where it listens
  std::chrono::milliseconds rtt{0};
  std::atomic<size_t> connections{0};  // accepted so far
};

// A relay to `target` that adds `rtt` of round trip. Its threads stay
// blocked on their sockets until the process ends (a benchmark ends with
// platform::exit_process), so it is never freed.
LatencyRelay& start_latency_relay(uint16_t target, std::chrono::milliseconds rtt);

// `ms` as a number of the relay's round trips.
double round_trips(double ms, std::chrono::milliseconds rtt);

// Prints what a connect and one small request through `relay` cost, then a
// second request on the same connection: two round trips, then one. The
// relay's target answers "GET /api/health" with a short answer (a
// TestService does, with 404).
void check_relay(const LatencyRelay& relay);

// Writes `count` files of 1 to 10 KiB, f<i>.csv, an hour old, so that a
// scan sends them at once.
void write_far_files(const std::filesystem::path& folder, int count);

// The command of one curl that sends every file of `folder` to
// `url`/api/v1/edi/upload with API key "clave", one transfer after another
// on a connection it keeps, each with the curl options `options` (quoted
// for the shell) and writing `write_out` (curl's -w) when not empty.
std::string curl_next(const std::filesystem::path& folder, const std::string& url,
                      const std::string& options, const std::string& write_out = {});
