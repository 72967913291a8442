// The owner of a loopback connection's client end on Linux: the socket
// table through sock_diag, else /proc/net/tcp and tcp6. Other POSIX systems
// have no way to ask that we know of, and refuse every connection.
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "platform/peer_user.h"
#include "platform/platform.h"
#include "platform/platform_posix.h"
#include "platform/socket_endpoint.h"

#ifdef __linux__
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#endif

namespace platform {

#ifdef __linux__

namespace {

// The two ends of an accepted connection.
struct Ends {
  sockaddr_storage client{};
  sockaddr_storage server{};
};

bool connection_ends(int fd, Ends* ends) {
  socklen_t cl = sizeof ends->client, sl = sizeof ends->server;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ends->client), &cl) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ends->server), &sl) != 0) {
    return false;
  }
  const int f = ends->client.ss_family;
  return (f == AF_INET || f == AF_INET6) && ends->server.ss_family == f;
}

// An end that connection_ends let through: IPv4 or IPv6, so it has one.
TcpEndpoint endpoint_of_end(const sockaddr_storage& a) { return *endpoint_of(a); }

uint16_t port_of(const sockaddr_storage& a) { return endpoint_of_end(a).port; }

// Whether our own end has been closed by the client's reset. A socket we
// cannot ask counts as closed.
bool ours_closed(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return true;
  return info.tcpi_state == kTcpClose;
}

// Every row must let the connection in, and there must be one.
bool rows_allow(const std::vector<SocketRow>& rows, int fd, uint16_t our_port) {
  if (rows.empty()) return false;
  const bool closed = ours_closed(fd);
  for (const SocketRow& row : rows) {
    if (!socket_row_allows(row, our_port, static_cast<uint32_t>(::geteuid()), closed)) {
      return false;
    }
  }
  return true;
}

// The client's rows in /proc/net/tcp and tcp6; none when neither can be
// read. A dual-stack client connected to our IPv4 listener is in tcp6.
std::vector<SocketRow> proc_rows(const Ends& ends) {
  const TcpEndpoint client = endpoint_of_end(ends.client), server = endpoint_of_end(ends.server);
  std::vector<SocketRow> rows;
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::string text;
    if (!read_file(file, &text).ok) continue;
    for (const SocketRow& row : proc_tcp_rows(text, client, server)) rows.push_back(row);
  }
  return rows;
}

enum class Lookup { found, missing, unavailable };

// One netlink socket for the life of the process: opening one per
// connection would cost more than the lookup itself. Calls take turns on it.
struct DiagSocket {
  std::mutex mutex;
  int fd = -1;
  uint32_t seq = 0;

  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

DiagSocket& diag_socket() {
  static DiagSocket* s = new DiagSocket;  // never destroyed: threads may outlive main
  return *s;
}

// The port and address of `a` as sock_diag names an end: both as on the
// wire, the address in the first 4 or all 16 bytes.
void copy_end(const sockaddr_storage& a, __be16* port, __be32* address) {
  if (a.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(a);
    *port = in.sin_port;
    std::memcpy(address, &in.sin_addr, 4);
  } else {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
    *port = in6.sin6_port;
    std::memcpy(address, &in6.sin6_addr, 16);
  }
}

// The question for the client's socket: its local end is the client's
// address and port, its remote end ours.
struct DiagRequest {
  nlmsghdr head;
  inet_diag_req_v2 req;
};

DiagRequest diag_request(const Ends& ends) {
  DiagRequest msg{};
  msg.head.nlmsg_len = sizeof msg;
  msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.head.nlmsg_flags = NLM_F_REQUEST;
  msg.req.sdiag_family = static_cast<uint8_t>(ends.client.ss_family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  // The kernel looks v4-mapped pairs up among the IPv4 connections itself.
  copy_end(ends.client, &msg.req.id.idiag_sport, msg.req.id.idiag_src);
  copy_end(ends.server, &msg.req.id.idiag_dport, msg.req.id.idiag_dst);
  return msg;
}

// Opens the netlink socket unless it is open; false when it cannot be.
bool diag_open(DiagSocket& d) {
  if (d.fd >= 0) return true;
  d.fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (d.fd < 0) return false;
  // The kernel answers within the send; the limit only guards a surprise.
  timeval limit{1, 0};
  ::setsockopt(d.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return true;
}

// What the kernel's answer `h` says of the client's socket.
Lookup answer_in(const nlmsghdr* h, SocketRow* row) {
  if (h->nlmsg_type == NLMSG_ERROR) {
    const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof *err)) return Lookup::unavailable;
    return err->error == -ENOENT ? Lookup::missing : Lookup::unavailable;
  }
  if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return Lookup::unavailable;
  }
  const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
  row->state = m->idiag_state;
  row->remote_port = ntohs(m->id.idiag_dport);
  row->uid = m->idiag_uid;
  row->inode = m->idiag_inode;
  return Lookup::found;
}

// The exact lookup of the client's socket, asked of the kernel.
Lookup sock_diag_lookup(const Ends& ends, SocketRow* row) {
  DiagRequest msg = diag_request(ends);
  DiagSocket& d = diag_socket();
  std::lock_guard<std::mutex> lock(d.mutex);
  if (!diag_open(d)) return Lookup::unavailable;
  msg.head.nlmsg_seq = ++d.seq;
  if (retry_eintr([&] { return ::send(d.fd, &msg, sizeof msg, 0); }) !=
      static_cast<ssize_t>(sizeof msg)) {
    d.reset();
    return Lookup::unavailable;
  }
  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    const ssize_t n = retry_eintr([&] { return ::recv(d.fd, buf, sizeof buf, 0); });
    if (n <= 0) {
      d.reset();  // a late answer must not be taken for the next one's
      return Lookup::unavailable;
    }
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      // Answers to an earlier question are passed by.
      if (h->nlmsg_seq == msg.head.nlmsg_seq) return answer_in(h, row);
    }
  }
}

}  // namespace

bool peer_is_same_user(intptr_t socket) {
  const int fd = static_cast<int>(socket);
  Ends ends;
  if (!connection_ends(fd, &ends)) return false;
  SocketRow row;
  switch (sock_diag_lookup(ends, &row)) {
    case Lookup::found:
      return rows_allow({row}, fd, port_of(ends.server));
    case Lookup::missing:
      // No such socket, as after a reset (our end is closed then), or no
      // TCP table behind sock_diag (a kernel without its module).
      if (ours_closed(fd)) return false;
      break;
    case Lookup::unavailable:
      break;
  }
  return peer_is_same_user_from_proc(socket);
}

bool peer_is_same_user_from_proc(intptr_t socket) {
  const int fd = static_cast<int>(socket);
  Ends ends;
  if (!connection_ends(fd, &ends)) return false;
  return rows_allow(proc_rows(ends), fd, port_of(ends.server));
}

#else

bool peer_is_same_user(intptr_t) { return false; }
bool peer_is_same_user_from_proc(intptr_t) { return false; }

#endif

}  // namespace platform
