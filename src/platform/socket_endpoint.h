// A socket's end as getpeername and getsockname give it, in the form that
// the lookups of a connection's owner compare. Internal to src/platform/
// (peer_user_posix.cc, peer_user_win32.cc).
//
// Thread-safety: a pure function, callable from any thread.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
// winsock2.h first: windows.h would otherwise bring the old winsock.h.
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "platform/peer_user.h"

namespace platform {

// The address (IPv4 mapped into IPv6, as ipv4_endpoint makes it) and port;
// nothing for a family other than IPv4 and IPv6.
inline std::optional<TcpEndpoint> endpoint_of(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(a);
    std::array<uint8_t, 4> bytes;
    std::memcpy(bytes.data(), &in.sin_addr, 4);
    return ipv4_endpoint(bytes, ntohs(in.sin_port));
  }
  if (a.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
    TcpEndpoint e;
    std::memcpy(e.address.data(), &in6.sin6_addr, 16);
    e.port = ntohs(in6.sin6_port);
    return e;
  }
  return std::nullopt;
}

}  // namespace platform
