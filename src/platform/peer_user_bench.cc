// Prints what the owner check costs each accepted connection: the median and
// 99th percentile of peer_is_same_user over fresh loopback connections, with
// no other connection open and with 10,000 others (pass another number), and
// on Linux the same through /proc/net/tcp alone, the way taken when sock_diag
// is not available. Under Wine this measures Wine's TCP table, which is made
// from /proc and Wine's own process list, and the refusal of a Linux
// program's connection (curl's), whose process Wine does not know.
#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/peer_user.h"
#include "platform/platform.h"
#include "platform/test_process.h"

#ifndef _WIN32
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
  double median_us = 0, p99_us = 0;
  int allowed = 0, samples = 0;
};

// The median and 99th percentile of `times`, with how many were let in.
Figures figures_of(std::vector<double> times, int allowed) {
  Figures f;
  if (times.empty()) return f;
  std::sort(times.begin(), times.end());
  f.allowed = allowed;
  f.samples = static_cast<int>(times.size());
  f.median_us = times[times.size() / 2];
  f.p99_us = times[std::min(times.size() - 1, times.size() * 99 / 100)];
  return f;
}

double us_since(Clock::time_point t) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
}

// Each of `samples` fresh connections is checked once, as the server does
// right after accepting it.
Figures measure(asio::io_context& io, tcp::acceptor& acceptor, bool (*check)(intptr_t),
                int samples) {
  std::vector<double> times;
  int allowed = 0;
  for (int i = 0; i < samples; ++i) {
    tcp::socket client(io), server(io);
    client.connect(acceptor.local_endpoint());
    // Its request goes first, as from every HTTP client (under Wine the
    // client's end shows its process only once it has been used).
    client.send(asio::buffer("GET", 3));
    acceptor.accept(server);
    const Clock::time_point t = Clock::now();
    allowed += check(static_cast<intptr_t>(server.native_handle())) ? 1 : 0;
    times.push_back(us_since(t));
    // A reset leaves no TIME_WAIT behind: the table keeps its size.
    client.set_option(asio::socket_base::linger(true, 0));
  }
  return figures_of(std::move(times), allowed);
}

#ifndef _WIN32

// Lets this process hold `fds` descriptors, or as many as it may.
void raise_descriptor_limit(rlim_t fds) {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return;
  r.rlim_cur = std::min(fds, r.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &r);
}

// `count` other loopback connections, open until the process ends. Their
// server ends live in a child process: one process may hold too few
// descriptors for both ends (20,000 here, a limit only root can raise).
// Returns how many were made.
size_t open_other_connections(size_t count) {
  raise_descriptor_limit(count + 256);
  int ports[2], stop[2];
  if (::pipe(ports) != 0 || ::pipe(stop) != 0) return 0;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(ports[0]);
    ::close(stop[1]);
    int l = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 4096) != 0 ||
        ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::_exit(1);
    }
    if (::write(ports[1], &a.sin_port, sizeof a.sin_port) != sizeof a.sin_port) ::_exit(1);
    for (size_t i = 0; i < count && ::accept(l, nullptr, nullptr) >= 0; ++i) {
    }
    char b;
    while (::read(stop[0], &b, 1) > 0) {
    }
    ::_exit(0);  // the parent has ended
  }
  ::close(ports[1]);
  ::close(stop[0]);  // stop[1] stays open: the child holds on while we live
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (child < 0 || ::read(ports[0], &a.sin_port, sizeof a.sin_port) != sizeof a.sin_port) return 0;
  size_t made = 0;
  for (; made < count; ++made) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c < 0 || ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) break;
  }
  return made;
}

#else

// Under Wine: the check of `samples` connections of a Linux program, curl,
// which sends its request at once. Wine does not know its process: each is
// refused, and this is what a refusal costs.
Figures measure_linux_clients(tcp::acceptor& acceptor, int samples) {
  const std::string url = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  acceptor.non_blocking(true);
  std::vector<double> times;
  int allowed = 0;
  for (int i = 0; i < samples; ++i) {
    Child curl;
    if (!child_start(curl, "Z:\\usr\\bin\\curl", {"-s", "--max-time", "5", url}, {})) break;
    tcp::socket server(acceptor.get_executor());
    boost::system::error_code ec;
    for (const Clock::time_point until = Clock::now() + std::chrono::seconds(5);;) {
      acceptor.accept(server, ec);
      if (!ec || Clock::now() >= until) break;
      platform::sleep_ms(5);
    }
    if (ec) break;
    // Its request has come, as when the server looks.
    while (server.available(ec) == 0 && !ec) platform::sleep_ms(1);
    const Clock::time_point t = Clock::now();
    allowed += platform::peer_is_same_user(static_cast<intptr_t>(server.native_handle())) ? 1 : 0;
    times.push_back(us_since(t));
  }
  acceptor.non_blocking(false);
  return figures_of(std::move(times), allowed);
}

size_t open_other_connections(size_t count) {
  static asio::io_context io;
  static tcp::acceptor others(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  static std::vector<tcp::socket> held;
  others.listen(1024);
  size_t made = 0;
  try {
    for (; made < count; ++made) {
      tcp::socket c(io), s(io);
      c.connect(others.local_endpoint());
      others.accept(s);
      held.push_back(std::move(c));
      held.push_back(std::move(s));
    }
  } catch (const std::exception&) {
  }
  return made;
}

#endif

void report(const char* way, size_t others, const Figures& f) {
  std::printf("  %-14s %6zu other connections: median %9.1f us  p99 %9.1f us  (%d of %d let in)\n",
              way, others, f.median_us, f.p99_us, f.allowed, f.samples);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t many = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  acceptor.listen(1024);
  std::printf("owner check of each accepted loopback connection (peer_is_same_user):\n");
  size_t open = 0;
  for (size_t count : {size_t{0}, many}) {
    // The connections are made once, then held: each figure adds to them.
    if (count > open) open += open_other_connections(count - open);
#ifdef _WIN32
    report("snapshots", open, measure(io, acceptor, platform::peer_is_same_user, 100));
    if (wine_version()) report("Linux client", open, measure_linux_clients(acceptor, 20));
#else
    report("sock_diag", open, measure(io, acceptor, platform::peer_is_same_user, 5000));
    report("/proc/net/tcp", open,
           measure(io, acceptor, platform::peer_is_same_user_from_proc, 200));
#endif
  }
}
