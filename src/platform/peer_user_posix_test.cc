// The owner check on Linux, over real loopback connections: through
// sock_diag and through /proc/net/tcp and tcp6.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/peer_user.h"

namespace {

// Both ways of asking, each with its name.
struct Way {
  const char* name;
  bool (*check)(intptr_t);
};
const Way kWays[] = {{"sock_diag", platform::peer_is_same_user},
                     {"/proc/net/tcp", platform::peer_is_same_user_from_proc}};

constexpr uid_t kOtherUid = 65534;  // nobody

class PeerUser : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener_, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
    ::close(listener_);
  }

  // A client socket connected to our listener: IPv4, or a dual-stack IPv6
  // one that reaches it at ::ffff:127.0.0.1. Nothing when it fails.
  int connect_client(bool dual_stack) {
    int c = -1;
    if (dual_stack) {
      c = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port_);
      ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr);
      if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    } else {
      c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port_);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    }
    return c;
  }
  int accept_one() {
    int s = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (s >= 0) fds_.push_back(s);
    return s;
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::vector<int> fds_;
};

TEST_F(PeerUser, OurOwnClientIsLetIn) {
  for (bool dual_stack : {false, true}) {
    int c = connect_client(dual_stack);
    ASSERT_GE(c, 0);
    int s = accept_one();
    for (const Way& w : kWays) EXPECT_TRUE(w.check(s)) << w.name << " dual stack " << dual_stack;
    // A client that has sent all it will (a half-close) still holds its end.
    ::shutdown(c, SHUT_WR);
    for (const Way& w : kWays) EXPECT_TRUE(w.check(s)) << w.name << " after a half-close";
    ::close(c);
  }
}

TEST_F(PeerUser, AClientThatHasClosedIsNobodys) {
  // Its end stays in the table without a process, and with uid 0: run as
  // root, a check of the uid alone would let it in.
  for (bool dual_stack : {false, true}) {
    int c = connect_client(dual_stack);
    ASSERT_GE(c, 0);
    int s = accept_one();
    ::close(c);
    for (const Way& w : kWays) EXPECT_FALSE(w.check(s)) << w.name << " dual stack " << dual_stack;
  }
}

TEST_F(PeerUser, AClientThatResetIsNobodys) {
  int c = connect_client(false);
  ASSERT_GE(c, 0);
  int s = accept_one();
  linger at_once{1, 0};
  ::setsockopt(c, SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once);
  ::close(c);
  for (const Way& w : kWays) EXPECT_FALSE(w.check(s)) << w.name;
}

TEST_F(PeerUser, AClientOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the other user's client is made with setuid";
  int go[2], done[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Connects as the other user and holds the connection until told.
    char b = 0;
    if (::setgid(kOtherUid) != 0 || ::setuid(kOtherUid) != 0) ::_exit(2);
    int c = connect_client(false);
    if (::write(go[1], c >= 0 ? "y" : "n", 1) != 1) ::_exit(3);
    if (::read(done[0], &b, 1) < 0) ::_exit(4);
    ::_exit(0);
  }
  char connected = 0;
  ASSERT_EQ(::read(go[0], &connected, 1), 1);
  ASSERT_EQ(connected, 'y');
  int s = accept_one();
  for (const Way& w : kWays) EXPECT_FALSE(w.check(s)) << w.name;
  // Our own next client, while the other one still holds its connection.
  int c = connect_client(false);
  int ours = accept_one();
  for (const Way& w : kWays) EXPECT_TRUE(w.check(ours)) << w.name;
  ::close(c);
  ASSERT_EQ(::write(done[1], "x", 1), 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  for (int fd : {go[0], go[1], done[0], done[1]}) ::close(fd);
}

TEST_F(PeerUser, ThreadsAskAtOnce) {
  // Connection threads share one netlink socket; no answer may go astray.
  constexpr int kConnections = 8, kRounds = 300;
  std::vector<int> clients, servers;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(connect_client(i % 2 == 1));
    ASSERT_GE(clients.back(), 0);
    servers.push_back(accept_one());
  }
  // One of them has closed: its answer must stay false among the others.
  ::close(clients[0]);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kConnections; ++i) {
    threads.emplace_back([&, i] {
      for (int r = 0; r < kRounds; ++r) {
        if (platform::peer_is_same_user(servers[i]) != (i != 0)) ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  for (int i = 1; i < kConnections; ++i) ::close(clients[i]);
}

TEST(PeerUserNotTcp, AnythingButATcpConnectionIsRefused) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  for (const Way& w : kWays) {
    EXPECT_FALSE(w.check(pair[0])) << w.name;
    EXPECT_FALSE(w.check(udp)) << w.name;
    EXPECT_FALSE(w.check(-1)) << w.name;
  }
  ::close(pair[0]);
  ::close(pair[1]);
  ::close(udp);
}

}  // namespace
