// The wire's count on Windows: SIO_TCP_INFO (Windows 10 1703 and later;
// an older one refuses it, and then tells nothing).
#include <sdkddkver.h>
#if NTDDI_VERSION < NTDDI_WIN10_RS2
#undef NTDDI_VERSION
#define NTDDI_VERSION NTDDI_WIN10_RS2
#endif
#include <winsock2.h>
// winsock2.h first: windows.h would otherwise bring the old winsock.h.
#include <mstcpip.h>
#include <ws2tcpip.h>

#include "platform/socket_endpoint.h"
#include "platform/socket_progress.h"

namespace platform {

std::optional<uint64_t> wire_bytes(intptr_t socket) {
  DWORD version = 0;
  TCP_INFO_v0 info{};
  DWORD got = 0;
  if (::WSAIoctl(static_cast<SOCKET>(socket), SIO_TCP_INFO, &version, sizeof version, &info,
                 sizeof info, &got, nullptr, nullptr) != 0 ||
      got < sizeof info) {
    return std::nullopt;
  }
  return static_cast<uint64_t>(info.BytesOut) + static_cast<uint64_t>(info.BytesIn);
}

std::optional<uint16_t> local_port(intptr_t socket) {
  sockaddr_storage a{};
  int size = sizeof a;
  if (::getsockname(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(&a), &size) != 0) return std::nullopt;
  if (std::optional<TcpEndpoint> end = endpoint_of(a)) return end->port;
  return std::nullopt;
}

void widen_send_buffer(intptr_t socket, int bytes) {
  const SOCKET s = static_cast<SOCKET>(socket);
  int now = 0;
  int size = sizeof now;
  if (::getsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&now), &size) == 0 &&
      now >= bytes) {
    return;
  }
  ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
}

bool close_socket(intptr_t socket) { return ::closesocket(static_cast<SOCKET>(socket)) == 0; }

}  // namespace platform
