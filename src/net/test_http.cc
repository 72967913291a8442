#include "net/test_http.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <functional>
#include <vector>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Splits the raw answer into status, headers and body (Content-Length or
// everything after the head).
void parse(HttpReply& r) {
  size_t start = 0;
  // Interim 1xx answers come first; the final answer is the last head.
  for (;;) {
    size_t head_end = r.raw.find("\r\n\r\n", start);
    if (head_end == std::string::npos || r.raw.compare(start, 5, "HTTP/") != 0) return;
    std::string head = r.raw.substr(start, head_end - start);
    size_t sp = head.find(' ');
    if (sp == std::string::npos) return;
    r.status = std::atoi(head.c_str() + sp + 1);
    r.headers.clear();
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos) {
      size_t next = head.find("\r\n", pos + 2);
      std::string line =
          head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        size_t v = line.find_first_not_of(' ', colon + 1);
        r.headers.emplace_back(line.substr(0, colon), v == std::string::npos ? "" : line.substr(v));
      }
      pos = next;
    }
    start = head_end + 4;
    if (r.status >= 200) break;
  }
  r.ok = true;
  r.body = r.raw.substr(start);
  if (auto length = net::header_value(r.headers, "Content-Length")) {
    size_t len = std::stoul(std::string(*length));
    if (r.body.size() > len) r.body.resize(len);
  }
}

}  // namespace

HttpReply http_raw(unsigned port, const std::string& raw, std::chrono::milliseconds timeout) {
  return http_raw_in_two(port, raw, nullptr, "", timeout);
}

HttpReply http_raw_in_two(unsigned port, const std::string& first,
                          const std::function<void()>& between, const std::string& rest,
                          std::chrono::milliseconds timeout) {
  HttpReply reply;
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<uint16_t>(port)),
                 ec);
  if (ec) return reply;
  if (between) {
    asio::write(socket, asio::buffer(first), ec);
    if (ec) return reply;
    between();
  }
  // Sent while the answer is read: a server may answer before it has read
  // all of it.
  std::vector<asio::const_buffer> unsent;
  if (!between) unsent.push_back(asio::buffer(first));
  unsent.push_back(asio::buffer(rest));
  asio::async_write(socket, unsent, [](boost::system::error_code, size_t) {});
  asio::steady_timer timer(io, timeout);
  timer.async_wait([&](boost::system::error_code e) {
    if (!e) socket.close();
  });
  std::string buf(65536, '\0');
  std::function<void(boost::system::error_code, size_t)> on_read = [&](boost::system::error_code e,
                                                                       size_t n) {
    reply.raw.append(buf.data(), n);
    if (e) {
      timer.cancel();
    } else {
      socket.async_read_some(asio::buffer(buf), on_read);
    }
  };
  socket.async_read_some(asio::buffer(buf), on_read);
  io.run_for(timeout + std::chrono::milliseconds(100));
  parse(reply);
  return reply;
}

HttpReply http_request(unsigned port, const std::string& method, const std::string& target,
                       const net::HttpHeaders& headers, const std::string& body) {
  std::string raw = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  for (const auto& [n, v] : headers) raw += n + ": " + v + "\r\n";
  if (method == "POST" || !body.empty())
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  raw += "\r\n" + body;
  return http_raw(port, raw);
}
