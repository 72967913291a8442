// bench-sink: a service that takes uploads at memory speed, for benchmarks
// that set the program's uploads beside curl's. marbo-fake keeps each body
// whole and then reads it again, so beside it every client looks equally
// slow; this one throws each body away as it arrives.
//
//   bench-sink [--tls ROOT_PEM_FILE] [PORT]    (PORT 0, the default: a free one)
//
// It prints its address on standard output: "http://127.0.0.1:PORT", or with
// --tls "https://127.0.0.1:PORT", whose certificate (for 127.0.0.1 and
// localhost) the tests' root signs; that root is written to ROOT_PEM_FILE for
// the clients (curl --cacert). Every request, whatever its method and path,
// is answered 201 {"status":"ok"} once its body (Content-Length or chunked)
// has been read, and the connection is kept alive.
//
// Each connection has a thread of its own that reads, blocking, into one
// buffer of 1 MiB: memory does not grow with the body, and a read costs one
// system call per buffer (over TLS, per record: feeding OpenSSL a larger
// buffer at once cost more than it saved).
#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/test_temp_dir.h"
#include "upload/test_service.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kBufferSize = 1 << 20;
constexpr size_t kMaxLine = 64 * 1024;  // a head, or a chunk's size line
constexpr std::string_view kAnswer =
    "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: 15\r\n\r\n"
    R"({"status":"ok"})";
// curl and libcurl ask before a body of more than 1 MiB and wait up to a
// second for the go-ahead; servers give it at once, and so does the sink.
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// One connection's reading: buf[0, have) was read and not yet used.
template <class Stream>
class Reader {
 public:
  explicit Reader(Stream& stream) : stream_(stream), buf_(kBufferSize) {}

  // The bytes up to and including the first `end` (such as a head ending
  // in a blank line); nothing when the connection ends first or they do not
  // fit in kMaxLine.
  std::optional<std::string> take_through(std::string_view end) {
    for (size_t from = 0;;) {
      std::string_view seen(buf_.data(), have_);
      const size_t at = seen.find(end, from);
      if (at != std::string_view::npos) {
        std::string text(seen.substr(0, at + end.size()));
        consume(text.size());
        return text;
      }
      if (have_ >= kMaxLine || !fill()) return std::nullopt;
      from = seen.size() < end.size() ? 0 : seen.size() - end.size() + 1;
    }
  }

  // Reads and drops `n` bytes; false when the connection ends first.
  bool discard(uint64_t n) {
    const size_t held = static_cast<size_t>(std::min<uint64_t>(n, have_));
    consume(held);
    n -= held;
    while (n > 0) {
      boost::system::error_code ec;
      const size_t got = stream_.read_some(asio::buffer(buf_), ec);
      if (ec) return false;
      if (got > n) {  // the next request's first bytes: kept
        have_ = got;
        consume(static_cast<size_t>(n));
        return true;
      }
      n -= got;
    }
    return true;
  }

 private:
  bool fill() {
    boost::system::error_code ec;
    have_ += stream_.read_some(asio::buffer(buf_.data() + have_, buf_.size() - have_), ec);
    return !ec;
  }
  void consume(size_t n) {
    std::memmove(buf_.data(), buf_.data() + n, have_ - n);
    have_ -= n;
  }

  Stream& stream_;
  std::vector<char> buf_;
  size_t have_ = 0;
};

// The value of header `name` (lower case) in `head` (lower-cased), trimmed.
std::string field(const std::string& head, std::string_view name) {
  const std::string key = "\r\n" + std::string(name) + ":";
  const size_t at = head.find(key);
  if (at == std::string::npos) return {};
  const size_t from = head.find_first_not_of(" \t", at + key.size());
  const size_t to = head.find("\r\n", at + key.size());
  if (from >= to) return {};
  return head.substr(from, head.find_last_not_of(" \t", to - 1) + 1 - from);
}

// A chunked body: each size line, its bytes and their CRLF, then the
// trailer up to its blank line.
template <class Stream>
bool discard_chunked(Reader<Stream>& in) {
  for (;;) {
    std::optional<std::string> line = in.take_through("\r\n");
    if (!line) return false;
    const uint64_t size = std::strtoull(line->c_str(), nullptr, 16);
    if (size == 0) break;
    if (!in.discard(size + 2)) return false;
  }
  for (;;) {
    std::optional<std::string> line = in.take_through("\r\n");
    if (!line) return false;
    if (*line == "\r\n") return true;
  }
}

template <class Stream>
void serve(Stream& stream) {
  Reader<Stream> in(stream);
  for (;;) {
    std::optional<std::string> head = in.take_through("\r\n\r\n");
    if (!head) return;
    std::transform(head->begin(), head->end(), head->begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    boost::system::error_code ec;
    if (field(*head, "expect") == "100-continue") asio::write(stream, asio::buffer(kContinue), ec);
    const bool body_read =
        field(*head, "transfer-encoding") == "chunked"
            ? discard_chunked(in)
            : in.discard(std::strtoull(field(*head, "content-length").c_str(), nullptr, 10));
    if (!body_read) return;
    asio::write(stream, asio::buffer(kAnswer), ec);
    if (ec || field(*head, "connection") == "close") return;
  }
}

int usage() {
  std::fputs("usage: bench-sink [--tls ROOT_PEM_FILE] [PORT]\n", stderr);
  return 2;
}

struct Options {
  std::string root_file;  // empty: plain HTTP
  unsigned long port = 0;
};

std::optional<Options> options_of(std::vector<std::string> args) {
  Options options;
  if (args.size() >= 2 && args[0] == "--tls") {
    options.root_file = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() > 1) return std::nullopt;
  if (!args.empty()) {
    char* end = nullptr;
    options.port = std::strtoul(args[0].c_str(), &end, 10);
    if (args[0].empty() || *end != '\0' || options.port > 65535) return std::nullopt;
  }
  return options;
}

// Serves each connection on a thread of its own, for ever.
[[noreturn]] void accept_all(tcp::acceptor& acceptor, asio::ssl::context& ssl, bool tls) {
  boost::system::error_code ec;
  for (;;) {
    tcp::socket socket(acceptor.get_executor());
    acceptor.accept(socket, ec);
    if (ec) continue;
    // Answers leave in one write each; without this a kept-alive client
    // would wait on a delayed acknowledgement.
    socket.set_option(tcp::no_delay(true), ec);
    std::thread([&ssl, tls, socket = std::move(socket)]() mutable {
      if (!tls) return serve(socket);
      asio::ssl::stream<tcp::socket> stream(std::move(socket), ssl);
      boost::system::error_code handshake;
      stream.handshake(asio::ssl::stream_base::server, handshake);
      if (!handshake) serve(stream);
    }).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = platform::command_line(argc, argv);
  args.erase(args.begin());
  const std::optional<Options> options = options_of(std::move(args));
  if (!options) return usage();

  const bool tls = !options->root_file.empty();
  asio::ssl::context ssl(asio::ssl::context::tls_server);
  if (tls) {
    const TestCertificate& own = test_certificate(TestTls::trusted);
    ssl.use_certificate_chain(asio::buffer(own.cert));
    ssl.use_private_key(asio::buffer(own.key), asio::ssl::context::pem);
    write_test_file(platform::path_from_text(options->root_file), test_root_pem());
  }

  asio::io_context io;
  boost::system::error_code ec;
  tcp::acceptor acceptor(io);
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"),
                               static_cast<uint16_t>(options->port));
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(128, ec);
  if (ec) {
    std::fprintf(stderr, "bench-sink: cannot listen on port %lu: %s\n", options->port,
                 ec.message().c_str());
    return 1;
  }
  std::printf("%s://127.0.0.1:%u\n", tls ? "https" : "http",
              unsigned{acceptor.local_endpoint().port()});
  std::fflush(stdout);
  accept_all(acceptor, ssl, tls);
}
