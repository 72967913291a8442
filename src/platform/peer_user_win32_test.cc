// The owner check on Windows, over real loopback connections: our own
// clients are let in; under Wine, a Linux program's are not.
#include <gtest/gtest.h>
#include <winsock2.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <chrono>
#include <thread>

#include "platform/peer_user.h"
#include "platform/platform.h"
#include "platform/test_process.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct Listener {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)};
  unsigned short port() const { return acceptor.local_endpoint().port(); }

  // The next connection, or a closed socket when none came in `wait`.
  tcp::socket accept(std::chrono::milliseconds wait) {
    acceptor.non_blocking(true);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      tcp::socket s(io);
      boost::system::error_code ec;
      acceptor.accept(s, ec);
      if (!ec || std::chrono::steady_clock::now() >= deadline) return s;
      platform::sleep_ms(20);
    }
  }

  // Connects `client` to us and sends its request first, as every HTTP
  // client does (under Wine a socket shows its process only once that
  // process has used it); our end of the connection.
  tcp::socket serve(tcp::socket& client, const asio::ip::address& to) {
    client.connect(tcp::endpoint(to, port()));
    client.send(asio::buffer("GET", 3));
    return accept(std::chrono::seconds(5));
  }
};

TEST(PeerUserWin32, OurOwnClientIsLetIn) {
  Listener l;
  tcp::socket client(l.io);
  tcp::socket s = l.serve(client, asio::ip::make_address_v4("127.0.0.1"));
  ASSERT_TRUE(s.is_open());
  EXPECT_TRUE(platform::peer_is_same_user(static_cast<intptr_t>(s.native_handle())));
}

// Under Wine the client's end shows its process only from its first send
// on: the check waits for that, then looks again.
TEST(PeerUserWin32, OurOwnClientIsLetInWhenItsRequestComesAMomentLater) {
  Listener l;
  tcp::socket client(l.io);
  client.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), l.port()));
  tcp::socket s = l.accept(5s);
  ASSERT_TRUE(s.is_open());
  std::thread later([&client] {
    platform::sleep_ms(50);
    client.send(asio::buffer("GET", 3));
  });
  EXPECT_TRUE(platform::peer_is_same_user(static_cast<intptr_t>(s.native_handle())));
  later.join();
}

TEST(PeerUserWin32, OurOwnDualStackClientIsLetIn) {
  if (std::optional<std::string> wine = wine_version()) {
    GTEST_SKIP() << "Wine " << *wine << ": its IPv6 TCP table shows no process for a dual-stack "
                 << "client's end";
  }
  // Listed in the IPv6 table, with mapped addresses.
  Listener l;
  tcp::socket client(l.io);
  client.open(tcp::v6());
  client.set_option(asio::ip::v6_only(false));
  tcp::socket s = l.serve(client, asio::ip::make_address_v6("::ffff:127.0.0.1"));
  ASSERT_TRUE(s.is_open());
  EXPECT_TRUE(platform::peer_is_same_user(static_cast<intptr_t>(s.native_handle())));
}

TEST(PeerUserWin32, ALinuxProgramUnderWineIsNobodys) {
  if (!wine_version()) GTEST_SKIP() << "a Linux program is a client only under Wine";
  Listener l;
  Child curl;
  const std::string url = "http://127.0.0.1:" + std::to_string(l.port()) + "/";
  ASSERT_TRUE(child_start(curl, "Z:\\usr\\bin\\curl", {"-s", "--max-time", "10", url}, {}));
  tcp::socket s = l.accept(10s);
  ASSERT_TRUE(s.is_open()) << "curl never connected";
  // Wine knows only its own processes' sockets: a Linux one shows PID 0.
  EXPECT_FALSE(platform::peer_is_same_user(static_cast<intptr_t>(s.native_handle())));
}

TEST(PeerUserWin32, AnythingButATcpConnectionIsRefused) {
  asio::io_context io;
  tcp::socket unconnected(io);
  unconnected.open(tcp::v4());
  EXPECT_FALSE(platform::peer_is_same_user(static_cast<intptr_t>(unconnected.native_handle())));
  EXPECT_FALSE(platform::peer_is_same_user(static_cast<intptr_t>(INVALID_SOCKET)));
}

}  // namespace
