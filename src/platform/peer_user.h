// Who is at the other end of a loopback connection: whether the client's
// socket belongs to the operating-system user this program runs as. The
// local server asks this of each accepted connection before it reads a byte
// of it, so that other users of a shared machine (a terminal server, a
// shared Linux box) cannot use the API, which hands out the user's key and
// steers the user's files.
//
// Thread-safety: peer_is_same_user may be called from any thread, many at
// once (on Linux the calls take turns on one netlink socket, held open for
// the life of the process). The rules below it are pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace platform {

// Whether the client end of the accepted TCP connection `socket` (a
// descriptor, or a SOCKET on Windows) is held by a process of our own user.
// False whenever that cannot be established: the client has already closed
// or reset, its owner cannot be looked at, the system will not show its
// socket table, or the system is one where no way to ask is known (neither
// Linux nor Windows).
//
// Linux: the system's socket table through sock_diag, an exact lookup of
// the connection's four-tuple (about a microsecond, whatever the number of
// other connections), else /proc/net/tcp and tcp6. Windows: the process
// that owns the client's end in the TCP table, and the user of that
// process's token.
bool peer_is_same_user(intptr_t socket);

// Linux: the same check through /proc/net/tcp and tcp6 alone, the way taken
// when sock_diag is not available. For tests and the benchmark; defined on
// POSIX systems only.
bool peer_is_same_user_from_proc(intptr_t socket);

// --- The decisions, apart from the calls that feed them ---

// Linux: the client's socket as the system's socket table describes it.
struct SocketRow {
  uint8_t state = 0;         // TCP state as the kernel numbers it
  uint16_t remote_port = 0;  // the port it is connected to
  uint32_t uid = 0;          // its owner
  uint64_t inode = 0;        // 0 once no process holds the socket
};

// The kernel's TCP states that the rules name.
constexpr uint8_t kTcpClose = 7;
constexpr uint8_t kTcpListen = 10;

// Linux: whether the row found for the client's end of a connection to our
// `our_port` lets the connection in. A client that closed leaves a row
// without inode and with uid 0 (it would read as root); an exact lookup
// that finds no connection may answer with a listening socket of the same
// address and port; a port freed by a reset may already belong to another
// connection. So: held by a process (inode not 0), of user `our_uid`, not
// listening, connected to our port, and our own end (looked at after the
// row) not closed by a reset meanwhile.
bool socket_row_allows(const SocketRow& row, uint16_t our_port, uint32_t our_uid, bool ours_closed);

// An address and port of either IP version; IPv4 in its IPv6-mapped form
// (::ffff:a.b.c.d), as a dual-stack socket sees it.
struct TcpEndpoint {
  std::array<uint8_t, 16> address{};
  uint16_t port = 0;
  bool operator==(const TcpEndpoint&) const = default;
};
TcpEndpoint ipv4_endpoint(const std::array<uint8_t, 4>& address, uint16_t port);

// Linux: the rows of /proc/net/tcp or /proc/net/tcp6 (their whole text)
// whose local end is `local` and remote end `remote`. The kernel writes each
// 32-bit word of an address in the machine's own byte order; the text must
// come from this machine.
std::vector<SocketRow> proc_tcp_rows(std::string_view text, const TcpEndpoint& local,
                                     const TcpEndpoint& remote);

// Windows: the client's end in one snapshot of the system's TCP table.
struct TcpOwner {
  bool found = false;
  uint32_t pid = 0;    // the owning process
  uint32_t state = 0;  // MIB_TCP_STATE numbering
};

// Windows: whether the connection is let in, given the owner of the
// client's end in a snapshot taken before the owning process was opened,
// whether that process's token names our own user, and a second snapshot
// taken while the process was still held open. PID 0 (a socket no process
// holds, or one of a Linux process under Wine) and 4 (the system) are
// nobody's; a PID that changed between the snapshots may have been reused
// by another program.
bool tcp_owner_allows(const TcpOwner& before, bool same_user, const TcpOwner& after);

}  // namespace platform
