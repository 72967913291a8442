// A scripted stand-in for the Marbo service, for tests and for trying the
// program by hand (marbo-fake): an HTTP/1.1 server on 127.0.0.1, plain or
// TLS with certificates made at start-up, that records every request byte
// for byte and answers each one from a script. Connections are kept alive
// between requests; each answer leaves in one write with Nagle's algorithm
// off, so a kept-alive client never waits on a delayed acknowledgement.
//
//   TestService service;                               // http://127.0.0.1:<free port>
//   service.on("/api/v1/edi/upload", {.status = 201, .body = R"({"status":"ok"})"});
//   ... upload to service.url() ...
//   std::vector<TestRequest> seen = service.requests();
//
// A request is answered by the reply set with `on` for its path (the target
// without its query), else by the script, else with 404 and an empty body.
//
// Thread-safety: every member function may be called from any thread while
// the service runs. Scripts run on the service's own thread, one request at
// a time. The destructor stops the service and waits for its thread;
// connections still open are closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_headers.h"

struct TestReply {
  unsigned status = 200;
  // Sent as given; "Content-Length" is added unless present.
  net::HttpHeaders headers;
  std::string body;
  std::chrono::milliseconds delay{0};       // before the head is sent
  std::chrono::milliseconds body_delay{0};  // between the head and the body
  bool drop = false;                        // close the connection without answering
  bool close = false;                       // close the connection after answering
  // When not empty: these bytes are the whole answer, then the connection
  // closes (for malformed answers).
  std::string raw;
};

// A reply with this status and body.
TestReply test_reply(unsigned status, std::string body = {});
// A redirect to `location`.
TestReply test_redirect(unsigned status, std::string location);

struct TestRequest {
  std::string raw;  // exactly the bytes received: head, then body
  size_t head_size = 0;
  std::string method;
  std::string target;
  net::HttpHeaders headers;
  std::string sni;  // the server name of the TLS hello; empty for plain HTTP

  std::string_view body() const { return std::string_view(raw).substr(head_size); }
};

using TestScript = std::function<TestReply(const TestRequest&)>;

enum class TestTls {
  none,        // plain HTTP
  trusted,     // a certificate for localhost and 127.0.0.1 signed by test_root_pem()
  untrusted,   // the same names, signed by a root nobody trusts
  wrong_name,  // signed by test_root_pem(), but for another host name only
  expired,     // as trusted, but its time ended yesterday
};

class TestService {
 public:
  // Listens on 127.0.0.1:`port` (0: a free one). When the port cannot be
  // bound, port() is 0 and nothing is served. A `host` names the service in
  // url() and, over TLS, in its certificate in place of localhost and
  // 127.0.0.1: the name must lead to 127.0.0.1 (as marbo.prueba does in
  // scripts/test_proxy.sh).
  explicit TestService(TestTls tls = TestTls::none, uint16_t port = 0, std::string host = {});
  ~TestService();
  TestService(const TestService&) = delete;
  TestService& operator=(const TestService&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:<port>", or "https://localhost:<port>" so that the
  // client sends the name in its TLS hello; with a host, that name.
  std::string url() const;

  // Every request for `path` gets `reply` (replacing an earlier one).
  void on(std::string path, TestReply reply);
  // Requests without a reply of their own get the script's.
  void script(TestScript script);
  // Whether requests are kept for requests() (on by default; a long-running
  // fake turns it off so that its memory does not grow).
  void keep_requests(bool keep);
  // The requests received so far, in the order they arrived.
  std::vector<TestRequest> requests() const;
  // Reads request bodies no faster than `bytes_per_second` (0, the start:
  // as fast as they come), through a small receive buffer, as a service at
  // the end of a slow line: a client's upload trickles out.
  void read_rate(size_t bytes_per_second);
  // How many connections have been accepted so far.
  size_t connections() const;
  // Waits until the service has closed `n` connections in all (its socket
  // closed, for whatever reason), at most `limit`; false when it has not.
  bool wait_closed(size_t n, std::chrono::milliseconds limit) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The PEM root certificate that signs TestTls::trusted; a client that
// trusts it accepts that service.
const std::string& test_root_pem();

// What a service of `tls` presents, in PEM: its certificate and private key
// (for other test servers, such as the benchmarks' sink). Not for
// TestTls::none. Each process makes its own root and certificates on first
// use, so a client in another process needs that process's test_root_pem().
struct TestCertificate {
  std::string cert;
  std::string key;
};
const TestCertificate& test_certificate(TestTls tls);

// A URL where nothing listens: connecting is refused at once.
std::string unreachable_url();
