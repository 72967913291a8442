// The owner rules of loopback connections, over rows recorded from real
// connections on Linux (a program running as root, uid 0, on port 33869)
// and snapshots of the kind Windows and Wine give.
#include "platform/peer_user.h"

#include <gtest/gtest.h>

namespace {

using platform::SocketRow;
using platform::TcpEndpoint;
using platform::TcpOwner;

constexpr uint16_t kPort = 33869;

TEST(SocketRowAllows, OnlyALiveConnectionOfOurUserToOurPort) {
  const SocketRow own{1, kPort, 0, 839930};  // ESTABLISHED
  struct Case {
    const char* what;
    SocketRow row;
    uint16_t our_port;
    uint32_t our_uid;
    bool ours_closed;
    bool allowed;
  } cases[] = {
      {"our own client", own, kPort, 0, false, true},
      // No inode, and uid 0 as if it were root's.
      {"a client that has closed", {5, kPort, 0, 0}, kPort, 0, false, false},
      {"the same, later in TIME_WAIT", {6, kPort, 0, 0}, kPort, 0, false, false},
      {"a client of another user", {1, kPort, 65534, 839936}, kPort, 0, false, false},
      // What the exact lookup answers once a reset has freed the client's
      // port and a listener has taken it.
      {"another user's listener", {10, 0, 65534, 839942}, kPort, 0, false, false},
      {"our own listener", {10, 0, 0, 839942}, kPort, 0, false, false},
      {"a connection to another port", own, 8765, 0, false, false},
      {"our client, seen by another user", own, kPort, 1000, false, false},
      // Our end was reset: the row may be another connection's that took
      // over the freed port.
      {"our end closed meanwhile", own, kPort, 0, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::socket_row_allows(c.row, c.our_port, c.our_uid, c.ours_closed), c.allowed)
        << c.what;
  }
}

TcpEndpoint loopback(uint16_t port) { return platform::ipv4_endpoint({127, 0, 0, 1}, port); }

// Recorded on x86-64: the kernel writes each word of an address in the
// machine's byte order, so 127.0.0.1 reads 0100007F.
TEST(ProcTcpRows, FindsTheClientsRowByBothEnds) {
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
      "inode\n"
      "   0: 0100007F:844D 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
      "839929 1 00000000fba24899 100 0 0 10 0\n"
      "   1: 0100007F:8996 0100007F:844D 06 00000000:00000000 03:0000176D 00000000     0        0 "
      "0 3 00000000bcef5a37\n"
      "   2: 0100007F:89A6 0100007F:844D 01 00000000:00000000 00:00000000 00000000 65534        0 "
      "839936 2 00000000527dbff7 20 0 0 10 -1\n"
      "   3: 0100007F:844D 0100007F:89A6 01 00000000:00000000 00:00000000 00000000     0        0 "
      "839937 1 00000000018acc32 20 0 0 10 -1\n";
  struct Case {
    uint16_t client_port;
    std::vector<SocketRow> want;
  } cases[] = {
      {0x89A6, {{1, kPort, 65534, 839936}}},  // a client of another user
      {0x8996, {{6, kPort, 0, 0}}},           // one that closed: TIME_WAIT, nobody's
      {0x1234, {}},                           // no such connection
  };
  for (const Case& c : cases) {
    std::vector<SocketRow> rows =
        platform::proc_tcp_rows(tcp, loopback(c.client_port), loopback(kPort));
    ASSERT_EQ(rows.size(), c.want.size()) << c.client_port;
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].state, c.want[i].state);
      EXPECT_EQ(rows[i].remote_port, c.want[i].remote_port);
      EXPECT_EQ(rows[i].uid, c.want[i].uid);
      EXPECT_EQ(rows[i].inode, c.want[i].inode);
    }
  }
  // The ends are not interchangeable: swapped, they find our own socket.
  std::vector<SocketRow> ours = platform::proc_tcp_rows(tcp, loopback(kPort), loopback(0x89A6));
  ASSERT_EQ(ours.size(), 1u);
  EXPECT_EQ(ours[0].inode, 839937u);
}

TEST(ProcTcpRows, ADualStackClientIsInTcp6WithAMappedAddress) {
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st "
      "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0000000000000000FFFF00000100007F:8876 0000000000000000FFFF00000100007F:9B29 01 "
      "00000000:00000000 00:00000000 00000000     0        0 839988 2 00000000743c1da4 20 0 0 10 "
      "-1\n";
  std::vector<SocketRow> rows = platform::proc_tcp_rows(tcp6, loopback(0x8876), loopback(0x9B29));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].inode, 839988u);
  EXPECT_EQ(rows[0].remote_port, 0x9B29);
  EXPECT_TRUE(platform::socket_row_allows(rows[0], 0x9B29, 0, false));
}

TEST(ProcTcpRows, AMatchingRowThatDoesNotParseWholeVouchesForNobody) {
  const std::string cut =
      "   2: 0100007F:89A6 0100007F:844D 01 00000000:00000000 00:00000000 00000000 65x34\n";
  std::vector<SocketRow> rows = platform::proc_tcp_rows(cut, loopback(0x89A6), loopback(kPort));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(platform::socket_row_allows(rows[0], kPort, 65534, false));
  EXPECT_TRUE(platform::proc_tcp_rows("", loopback(1), loopback(2)).empty());
  EXPECT_TRUE(platform::proc_tcp_rows("garbage\n\n 0: x y\n", loopback(1), loopback(2)).empty());
}

TEST(TcpOwnerAllows, TheSameLiveProcessOfOurUserInBothSnapshots) {
  const TcpOwner ours{true, 1234, 5};  // ESTABLISHED
  struct Case {
    const char* what;
    TcpOwner before;
    bool same_user;
    TcpOwner after;
    bool allowed;
  } cases[] = {
      {"a program of our own user", ours, true, ours, true},
      // A client that has sent all it will (FIN_WAIT2) still holds its end.
      {"half-closed meanwhile", ours, true, {true, 1234, 7}, true},
      {"a program of another user", ours, false, ours, false},
      // A Linux program under Wine, or a socket that no process holds.
      {"PID 0", {true, 0, 5}, true, {true, 0, 5}, false},
      {"the system", {true, 4, 5}, true, {true, 4, 5}, false},
      {"no row: the client is gone", {}, true, {}, false},
      {"gone by the second snapshot", ours, true, {}, false},
      {"another PID by then (reused)", ours, true, {true, 4321, 5}, false},
      {"TIME_WAIT", {true, 1234, 11}, true, {true, 1234, 11}, false},
      {"closed", ours, true, {true, 1234, 1}, false},
      {"deleted", ours, true, {true, 1234, 12}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::tcp_owner_allows(c.before, c.same_user, c.after), c.allowed) << c.what;
  }
}

}  // namespace
