// The one failure value of the program: what the system, the HTTP client or
// the way to the service refused, as a kind that code decides on and a
// detail that people read. It travels up from the OS layer through the HTTP
// client to the uploads unchanged; only where a record or a page message is
// made does it become words of ours. No decision ever reads the detail.
//
// Thread-safety: a plain value.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

enum class FailureKind : uint8_t {
  none,
  os,              // the system refused an operation on a file or folder
  held_elsewhere,  // another open of a file holds its lock; it may be free later
  // The file being sent could not be read whole as it went out.
  file_unreadable,
  // The multipart boundary occurs in the file: the request was stopped
  // before its body went out whole, so nothing was delivered.
  boundary_in_file,
  // No answer came from the service. Each of these concerns the way to the
  // service, never the file.
  bad_url,
  unknown_scheme,
  bad_request,  // a request header that would break the framing (a key with a line break)
  bad_header,   // a malformed header of the answer
  name_unknown,
  unreachable,  // refused or unreachable
  tls_failed,   // the handshake
  tls_expired,  // the certificate is out of its dates
  tls_name,     // the certificate is for another name
  untrusted_root,
  proxy_address,  // the proxy's address in the settings is not one
  proxy_unresolved,
  proxy_unreachable,
  proxy_sign_in_wanted,   // the proxy wants a sign-in (407) and none was given
  proxy_sign_in_refused,  // the proxy refused the sign-in given (407)
  proxy_refused,          // the proxy answered CONNECT with another refusal (403, 502...)
  pac_unreachable,        // the system's PAC file could not be fetched
  pac_failed,             // or could not be run
  connect_timed_out,
  stalled,  // connected, then nothing went out or came in for the stall time-out
  broken,   // the connection broke or closed without an answer
  bad_status,
  too_many_redirects,
};

struct [[nodiscard]] Status {
  bool ok = true;
  FailureKind kind = FailureKind::none;
  std::string message;  // what the library and the OS said, for people
  // What the failure names, where a person needs it: the proxy's host and
  // port, or the subject of a root nobody trusts.
  std::string subject;

  static Status Ok() { return {}; }
  // A refusal of the system.
  static Status Error(std::string message) {
    return {false, FailureKind::os, std::move(message), {}};
  }
  static Status Failed(FailureKind kind, std::string message, std::string subject = {}) {
    return {false, kind, std::move(message), std::move(subject)};
  }
};
