// The HTTP client towards the Marbo service: one exchange, a request and its
// answer, no redirects followed (URL handling is in http_url.h, the trusted
// roots in tls_roots.h). One implementation for both systems, on libcurl
// with OpenSSL; no code outside net/ talks to the HTTP library.
//
// Exchanges share one cache of kept-alive connections (libcurl's, through a
// share handle), so that the uploads of a scan, and of scans close together,
// pay for one TCP connect and one TLS handshake. Nothing else survives an
// exchange: no cookie, answer cache or credential, and nothing enters it
// from the environment: an exchange goes through the proxy it is given, or
// straight to the service. TLS is 1.2 or newer, with the server name sent
// and the chain checked against the roots built into the program, plus the
// system's when asked (and `extra_roots_pem`, which only tests set).
// Exchanges that trust other roots, or sign in to a proxy as someone else,
// never share a connection.
//
// A kept-alive connection may turn out dead when it is used. The request is
// then sent again on a fresh connection only when its body had not been
// handed over whole, and only once: a request that went out whole may have
// reached the service, so it ends as a failure rather than risk a file
// delivered twice.
//
// Thread-safety: every function may be called from any thread at any time.
// The request's body pieces (and what their readers read) are borrowed for
// the length of the call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_headers.h"
#include "platform/platform.h"

namespace net {

// Fills `out` with the `size` bytes of a body piece that start at `offset`,
// or says why it cannot; the exchange then stops, its body never sent whole,
// and fails with that very failure, its kind included. Called on the exchange's thread as the body
// goes out, in order, and from offset 0 again when the body starts again.
using HttpBodyReader = std::function<Status(uint64_t offset, char* out, size_t size)>;

// One piece of a request body: bytes in memory, or `size` bytes that a
// reader gives as they are sent (a file larger than memory).
struct HttpBodyPiece {
  // Implicit, so that a body reads as its pieces: {head, bytes, tail}.
  HttpBodyPiece(std::string_view b) : bytes(b), size(b.size()) {}
  HttpBodyPiece(uint64_t n, HttpBodyReader r) : read(std::move(r)), size(n) {}

  std::string_view bytes;
  HttpBodyReader read;  // when set, in place of `bytes`
  uint64_t size = 0;
};

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  HttpHeaders headers;  // sent as given, after the client's own
  // The body, sent as these pieces one after another with their total
  // length declared up front, so a large file is never copied into one
  // buffer. Empty for a request without a body.
  std::vector<HttpBodyPiece> body;
  // When set, called on the exchange's thread with the number of body bytes
  // handed to the network so far, each time it grows (or starts again at 0
  // on a fresh connection). It must be quick: the transfer waits for it.
  std::function<void(uint64_t sent)> on_sent;
};

// A proxy an exchange goes through: an HTTPS service through a tunnel
// (CONNECT), a plain HTTP one by asking the proxy for the address.
struct HttpProxy {
  std::string url;  // "http://host:port" or "https://host:port"
  // With a user, the proxy's sign-in takes these (Basic, Digest, NTLM,
  // Negotiate, whichever it offers that is safest). Without, the exchange
  // signs in as the person signed in to the system, where it can (Negotiate
  // with a Kerberos ticket; on Windows, NTLM too).
  std::string user;
  std::string password;
};

// The longest answer body an exchange reads unless told otherwise.
inline constexpr size_t kMaxAnswerBody = 10 * 1024 * 1024;

// How an exchange may go. The program keeps one in AppState (the defaults;
// tests and benchmarks shorten the time-outs and trust a root of their own),
// and each exchange takes its roots of the system and its proxy from the
// network settings.
struct HttpLimits {
  std::chrono::milliseconds connect_timeout{30000};
  // The exchange fails once nothing has gone out or come in for this long
  // (counted in whole seconds), so a large file over a slow link still
  // arrives, however long it takes, while a dead link is given up.
  std::chrono::milliseconds stall_timeout{60000};
  // A bound on the whole exchange, for callers that must answer a person
  // soon (the connection test); zero for none.
  std::chrono::milliseconds total_timeout{0};
  // An answer body longer than this is dropped (read as empty) and its
  // reading stops there.
  size_t max_body = kMaxAnswerBody;
  // PEM roots trusted beside the built-in ones; empty in the program.
  std::string extra_roots_pem;
  // The roots the system trusts count beside the built-in ones.
  bool system_roots = false;
  // Nothing: straight to the service, whatever the environment says.
  const HttpProxy* proxy = nullptr;
};

// An answer (status != 0, `failure` ok) or why none came (status == 0): a
// failure of a kind that concerns the way to the service (bad_url through
// too_many_redirects), or the kind a body reader gave.
struct HttpResult {
  uint16_t status = 0;
  HttpHeaders headers;  // of the final answer, names as sent
  // The raw body bytes; empty when it could not be read whole (the
  // connection broke or the time ran out after the head arrived) or was
  // longer than `max_body`.
  std::string body;
  // Its subject: for an untrusted root, the root's subject (RFC 2253); for
  // the proxy's kinds, the proxy's host and port.
  Status failure;
};

HttpResult http_exchange(const HttpRequest& request, const HttpLimits& limits);

}  // namespace net
