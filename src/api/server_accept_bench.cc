// Prints what other connections cost the user's own requests to the local
// server. While connections arrive that another user's program opens (each
// sending its request, or nothing) or that clients of our own open and never
// send a request on, the user's GET "/api/estado" are made one after another
// for two seconds: how many, their median and the slowest. Then a burst of
// 1,000 requests at once, right after 4,000 clients of our own that sent
// nothing were let go: how many were answered, closed unanswered or never
// connected, and how long the burst took.
//
//   server_accept_bench [--many N] [--burst SLOW BURST] [--other-user COMMAND ARG...]
//
// Another user's connections come from COMMAND ARG... with
// "--flood PORT COUNT send|silent MS" added: a program that runs as another
// user, such as (as root) `setpriv --reuid=65534 --regid=65534
// --clear-groups build/server_accept_bench`. Without one those rows are
// left out; without --burst, the burst. N (200 unless given) is the
// largest number of other connections.
#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/server.h"
#include "core/app_state.h"
#include "core/settings.h"
#include "net/test_http.h"
#include "platform/test_process.h"
#include "platform/test_temp_dir.h"
#include "platform/test_timing.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

std::string estado_request(unsigned port, bool close) {
  return "GET /api/estado HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
         (close ? "Connection: close\r\n" : "") + "\r\n";
}

// One client of a crowd: its connection and what it has received.
struct Client {
  explicit Client(asio::io_context& io) : socket(io) {}
  tcp::socket socket;
  char piece[4096];
  std::string received;
  bool connected = false;
  bool ended = false;  // the server closed it
};

// Reads until the server closes the connection.
void read_to_end(Client& c) {
  c.socket.async_read_some(asio::buffer(c.piece), [&c](error_code ec, size_t n) {
    c.received.append(c.piece, n);
    if (ec) {
      c.ended = true;
      return;
    }
    read_to_end(c);
  });
}

// What became of one client of a crowd.
struct Outcome {
  bool connected = false;
  bool ended = false;     // the server closed the connection
  bool answered = false;  // with 200
  bool silent = false;    // closed with nothing received
};

// `count` clients that connect to 127.0.0.1:`port` at once and send
// `request` (nothing when empty), then read until the server closes or
// `limit` has passed; the clients are let go when it returns.
std::vector<Outcome> crowd(unsigned port, size_t count, const std::string& request,
                           std::chrono::milliseconds limit) {
  asio::io_context io;
  const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), static_cast<uint16_t>(port));
  std::vector<std::unique_ptr<Client>> clients;
  for (size_t i = 0; i < count; ++i) {
    Client& c = *clients.emplace_back(std::make_unique<Client>(io));
    c.socket.async_connect(at, [&c, &request](error_code ec) {
      if (ec) return;
      c.connected = true;
      if (!request.empty()) {
        asio::async_write(c.socket, asio::buffer(request), [](error_code, size_t) {});
      }
      read_to_end(c);
    });
  }
  io.run_for(limit);
  std::vector<Outcome> outcomes;
  for (const auto& c : clients) {
    outcomes.push_back({c->connected, c->ended, c->received.starts_with("HTTP/1.1 200"),
                        c->ended && c->received.empty()});
  }
  return outcomes;
}

// A server of its own, with the real owner check, on a port the system
// picks; it serves until the process ends, in a data folder that `dirs`
// keeps.
unsigned start_server(std::vector<std::unique_ptr<TempDir>>& dirs) {
  const TempDir& dir = *dirs.emplace_back(std::make_unique<TempDir>());
  std::shared_ptr<AppState> state = make_app_state(dir.path(), default_settings());
  ServerHandle server = server_bind(0);
  if (!server) {
    std::printf("no listener\n");
    std::exit(1);
  }
  const unsigned port = server_port(*server);
  std::thread([s = server.release(), state] { server_run(*s, state); }).detach();
  return port;
}

// The user's requests one after another for `window` (the one under way
// when it ends is waited for): their count, median and slowest.
void report_user_requests(const char* while_what, unsigned port, std::chrono::milliseconds window) {
  const std::string request = estado_request(port, true);
  std::vector<double> times;
  size_t answered = 0;
  for (const Clock::time_point until = Clock::now() + window; Clock::now() < until;) {
    HttpReply r;
    times.push_back(ms_of([&] { r = http_raw(port, request, std::chrono::seconds(120)); }));
    answered += r.status == 200 ? 1 : 0;
  }
  std::sort(times.begin(), times.end());
  std::printf("  %-58s %5zu asked, %5zu answered: median %7.2f ms, slowest %8.1f ms\n", while_what,
              times.size(), answered, times[times.size() / 2], times.back());
  std::fflush(stdout);
}

constexpr std::chrono::milliseconds kWindow{2000};
// How long clients that send nothing are held.
constexpr std::chrono::milliseconds kHold{5000};
// The most another user's connections are held: the server closes them.
constexpr std::chrono::milliseconds kOtherUserLimit{60000};

// The other user's connections, from their own process; false when it
// could not be started.
bool other_user_row(const std::vector<std::string>& command, size_t count, bool send,
                    std::vector<std::unique_ptr<TempDir>>& dirs) {
  const unsigned port = start_server(dirs);
  std::vector<std::string> args(command.begin() + 1, command.end());
  for (const std::string& a :
       {std::string("--flood"), std::to_string(port), std::to_string(count),
        std::string(send ? "send" : "silent"), std::to_string(kOtherUserLimit.count())}) {
    args.push_back(a);
  }
  Child other;
  if (!child_start(other, command[0], args, {})) {
    std::printf("  (could not start %s)\n", command[0].c_str());
    return false;
  }
  const std::string what = "while " + std::to_string(count) + " of another user's arrive, " +
                           (send ? "each with its request" : "sending nothing");
  report_user_requests(what.c_str(), port, kWindow);
  // The next row begins once these connections are gone.
  (void)child_wait(other, kOtherUserLimit + std::chrono::seconds(10));
  return true;
}

void own_silent_row(size_t count, std::vector<std::unique_ptr<TempDir>>& dirs) {
  const unsigned port = start_server(dirs);
  std::thread silent([port, count] { crowd(port, count, "", kHold); });
  const std::string what = "while " + std::to_string(count) + " of our own arrive, sending nothing";
  report_user_requests(what.c_str(), port, kWindow);
  silent.join();
}

void burst_row(size_t slow, size_t burst, std::vector<std::unique_ptr<TempDir>>& dirs) {
  const unsigned port = start_server(dirs);
  crowd(port, slow, "", std::chrono::seconds(2));  // let go as it returns
  std::vector<Outcome> outcomes;
  const double ms = ms_of([&] {
    outcomes = crowd(port, burst, estado_request(port, true), std::chrono::seconds(120));
  });
  size_t answered = 0, unanswered = 0, unconnected = 0;
  for (const Outcome& o : outcomes) {
    answered += o.answered ? 1 : 0;
    unanswered += o.silent ? 1 : 0;
    unconnected += o.connected ? 0 : 1;
  }
  std::printf(
      "a burst of %zu GET /api/estado at once, right after %zu clients of our own that sent "
      "nothing were let go:\n  answered %zu, closed unanswered %zu, never connected %zu, "
      "in %.2f s\n",
      burst, slow, answered, unanswered, unconnected, ms / 1000);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 5 && args[0] == "--flood") {
    const unsigned port = static_cast<unsigned>(std::stoul(args[1]));
    crowd(port, std::stoul(args[2]), args[3] == "send" ? estado_request(port, false) : "",
          std::chrono::milliseconds(std::stoul(args[4])));
    return 0;
  }
  size_t many = 200, slow = 0, burst = 0;
  std::vector<std::string> other_user;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--many" && i + 1 < args.size()) {
      many = std::stoul(args[++i]);
    } else if (args[i] == "--burst" && i + 2 < args.size()) {
      slow = std::stoul(args[++i]);
      burst = std::stoul(args[++i]);
    } else if (args[i] == "--other-user" && i + 1 < args.size()) {
      other_user.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
  }
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::printf("the user's GET /api/estado, one after another for %.0f s:\n",
              static_cast<double>(kWindow.count()) / 1000);
  report_user_requests("with no other connection", start_server(dirs), kWindow);
  if (other_user.empty()) {
    std::printf("  (no program of another user given: its rows are left out)\n");
  } else {
    bool started = true;
    for (size_t count : {size_t{20}, size_t{40}, many}) {
      started = started && other_user_row(other_user, count, true, dirs);
    }
    if (started) other_user_row(other_user, many, false, dirs);
  }
  own_silent_row(many, dirs);
  if (burst > 0) burst_row(slow, burst, dirs);
}
