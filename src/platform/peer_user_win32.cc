// The owner of a loopback connection's client end on Windows: the process
// that the TCP table names for it, and the user in that process's token.
// (GetOwnerModuleFromTcpEntry is never called: under Wine it is a stub that
// ends the process.)
#include <winsock2.h>
// winsock2.h first: windows.h would otherwise bring the old winsock.h.
#include <ws2tcpip.h>
// ws2tcpip.h before iphlpapi.h, which needs its IPv6 types.
#include <iphlpapi.h>
#include <windows.h>

#include <cstring>
#include <vector>

#include "platform/peer_user.h"
#include "platform/platform_win32.h"
#include "platform/socket_endpoint.h"

namespace platform {

namespace {

// Our own user, read once.
const std::vector<uint8_t>& own_user() {
  static const std::vector<uint8_t> sid = token_user_sid(::GetCurrentProcess());
  return sid;
}

bool same_user(HANDLE process) {
  const std::vector<uint8_t>& ours = own_user();
  if (ours.empty()) return false;
  std::vector<uint8_t> theirs = token_user_sid(process);
  return !theirs.empty() &&
         ::EqualSid(const_cast<uint8_t*>(ours.data()), const_cast<uint8_t*>(theirs.data()));
}

// One snapshot of the connections of one address family. The buffer starts
// large enough for a few thousand: asking for the size first would cost a
// second snapshot, and under Wine each one takes milliseconds.
bool tcp_table(ULONG family, std::vector<uint8_t>* buf) {
  if (buf->empty()) buf->resize(64 * 1024);
  DWORD size = static_cast<DWORD>(buf->size());
  for (int tries = 0; tries < 5; ++tries) {
    DWORD rc = ::GetExtendedTcpTable(buf->data(), &size, FALSE, family,
                                     TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    if (rc == NO_ERROR) return true;
    if (rc != ERROR_INSUFFICIENT_BUFFER) return false;
    buf->resize(size + 4096);  // room for connections opened meanwhile
    size = static_cast<DWORD>(buf->size());
  }
  return false;
}

// The client's end: its local address and port are the client's, its
// remote ones ours. A dual-stack client is in the IPv6 table with mapped
// addresses.
TcpOwner find_owner(const TcpEndpoint& client, const TcpEndpoint& server) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  std::vector<uint8_t> buf;
  if (std::memcmp(client.address.data(), kMapped, 12) == 0 &&
      std::memcmp(server.address.data(), kMapped, 12) == 0 && tcp_table(AF_INET, &buf)) {
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& r = table->table[i];
      if (std::memcmp(&r.dwLocalAddr, client.address.data() + 12, 4) == 0 &&
          std::memcmp(&r.dwRemoteAddr, server.address.data() + 12, 4) == 0 &&
          ::ntohs(static_cast<u_short>(r.dwLocalPort)) == client.port &&
          ::ntohs(static_cast<u_short>(r.dwRemotePort)) == server.port) {
        return {true, r.dwOwningPid, r.dwState};
      }
    }
  }
  if (tcp_table(AF_INET6, &buf)) {
    const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buf.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCP6ROW_OWNER_PID& r = table->table[i];
      if (std::memcmp(r.ucLocalAddr, client.address.data(), 16) == 0 &&
          std::memcmp(r.ucRemoteAddr, server.address.data(), 16) == 0 &&
          ::ntohs(static_cast<u_short>(r.dwLocalPort)) == client.port &&
          ::ntohs(static_cast<u_short>(r.dwRemotePort)) == server.port) {
        return {true, r.dwOwningPid, r.dwState};
      }
    }
  }
  return {};
}

// Whether bytes, or the client's end of the stream, have come on `s` within
// `ms`.
bool readable_within(SOCKET s, long ms) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(s, &readable);
  timeval limit{ms / 1000, (ms % 1000) * 1000};
  return ::select(0, &readable, nullptr, nullptr, &limit) == 1;
}

}  // namespace

bool peer_is_same_user(intptr_t socket) {
  const SOCKET s = static_cast<SOCKET>(socket);
  sockaddr_storage peer{}, self{};
  int pl = sizeof peer, sl = sizeof self;
  if (::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&self), &sl) != 0) {
    return false;
  }
  const std::optional<TcpEndpoint> client = endpoint_of(peer), server = endpoint_of(self);
  if (!client || !server) return false;
  // Wine hands a socket to its process only when the process first uses
  // it: until the client has sent its request, its end shows no process.
  // (On Windows a live connection always shows its process.) A client heard
  // from before the look has used it; one not yet heard from is looked at
  // once more when its first bytes come, within a second.
  const bool heard = readable_within(s, 0);
  TcpOwner before = find_owner(*client, *server);
  if (before.found && before.pid == 0 && before.state == MIB_TCP_STATE_ESTAB && !heard &&
      readable_within(s, 1000)) {
    before = find_owner(*client, *server);
  }
  if (!before.found || before.pid == 0 || before.pid == 4) return false;
  // Another user's process cannot be opened at all: that refuses it too.
  const OsHandle process =
      owned(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, before.pid));
  if (!process) return false;
  const bool same = same_user(as_handle(process));
  // While we hold the process its PID cannot go to another one: the same
  // row with the same PID now means the user we saw owns the connection.
  const TcpOwner after = find_owner(*client, *server);
  return tcp_owner_allows(before, same, after);
}

}  // namespace platform
