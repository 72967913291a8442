// The owner rules of loopback connections: what is the same on every OS.
#include "platform/peer_user.h"

#include <charconv>
#include <cstring>
#include <optional>

namespace platform {

namespace {

// MIB_TCP_STATE values.
constexpr uint32_t kWinClosed = 1, kWinListen = 2, kWinTimeWait = 11, kWinDeleteTcb = 12;

std::string_view next_field(std::string_view& line) {
  size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  size_t end = line.find_first_of(" \t");
  std::string_view field = line.substr(0, end);
  line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  return field;
}

template <typename T>
bool parse_number(std::string_view text, int base, T* out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out, base);
  return ec == std::errc() && end == text.data() + text.size();
}

// "0100007F:1F90" (IPv4) or 32 hex digits and a port (IPv6): each group of
// eight digits is one 32-bit word of the address as this machine stores it.
std::optional<TcpEndpoint> parse_endpoint(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view hex = text.substr(0, colon);
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  uint8_t bytes[16];
  for (size_t i = 0; i < hex.size() / 8; ++i) {
    uint32_t word = 0;
    if (!parse_number(hex.substr(i * 8, 8), 16, &word)) return std::nullopt;
    std::memcpy(bytes + i * 4, &word, 4);
  }
  uint16_t port = 0;
  if (!parse_number(text.substr(colon + 1), 16, &port)) return std::nullopt;
  if (hex.size() == 8) return ipv4_endpoint({bytes[0], bytes[1], bytes[2], bytes[3]}, port);
  TcpEndpoint e;
  std::memcpy(e.address.data(), bytes, 16);
  e.port = port;
  return e;
}

}  // namespace

bool socket_row_allows(const SocketRow& row, uint16_t our_port, uint32_t our_uid,
                       bool ours_closed) {
  return row.inode != 0 && row.state != kTcpListen && row.remote_port == our_port &&
         row.uid == our_uid && !ours_closed;
}

TcpEndpoint ipv4_endpoint(const std::array<uint8_t, 4>& address, uint16_t port) {
  TcpEndpoint e;
  e.address[10] = 0xff;
  e.address[11] = 0xff;
  std::memcpy(e.address.data() + 12, address.data(), 4);
  e.port = port;
  return e;
}

std::vector<SocketRow> proc_tcp_rows(std::string_view text, const TcpEndpoint& local,
                                     const TcpEndpoint& remote) {
  // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt
  // uid timeout inode ..."; the first line is that heading.
  std::vector<SocketRow> rows;
  while (!text.empty()) {
    size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    std::string_view f[10];
    for (std::string_view& field : f) field = next_field(line);
    std::optional<TcpEndpoint> l = parse_endpoint(f[1]);
    std::optional<TcpEndpoint> r = parse_endpoint(f[2]);
    if (!l || !r || *l != local || *r != remote) continue;
    SocketRow row;
    row.remote_port = r->port;
    // A row that matches but does not parse whole is one nobody can vouch for.
    if (!parse_number(f[3], 16, &row.state) || !parse_number(f[7], 10, &row.uid) ||
        !parse_number(f[9], 10, &row.inode)) {
      row = SocketRow{};
    }
    rows.push_back(row);
  }
  return rows;
}

bool tcp_owner_allows(const TcpOwner& before, bool same_user, const TcpOwner& after) {
  if (!before.found || !after.found || before.pid != after.pid) return false;
  if (before.pid == 0 || before.pid == 4) return false;
  for (const TcpOwner* o : {&before, &after}) {
    if (o->state == kWinClosed || o->state == kWinListen || o->state == kWinTimeWait ||
        o->state == kWinDeleteTcb) {
      return false;
    }
  }
  return same_user;
}

}  // namespace platform
