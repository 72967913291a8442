// The wire's count on Linux: TCP_INFO.
// The kernel's own tcp_info: the C library's lacks the byte counters.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>

#include "platform/socket_endpoint.h"
#include "platform/socket_progress.h"

namespace platform {

std::optional<uint64_t> wire_bytes(intptr_t socket) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) {
    return std::nullopt;
  }
  // Counters that the kernel of the day may not fill in.
  if (size < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
    return std::nullopt;
  }
  return info.tcpi_bytes_acked + info.tcpi_bytes_received;
}

std::optional<uint16_t> local_port(intptr_t socket) {
  sockaddr_storage a{};
  socklen_t size = sizeof a;
  if (::getsockname(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&a), &size) != 0) return std::nullopt;
  if (std::optional<TcpEndpoint> end = endpoint_of(a)) return end->port;
  return std::nullopt;
}

void widen_send_buffer(intptr_t, int) {}

bool close_socket(intptr_t socket) { return ::close(static_cast<int>(socket)) == 0; }

}  // namespace platform
