// The real proxy of the proxy tests: scripts/test_proxy.sh starts one squid
// for a whole test program, in a network namespace whose /etc/hosts leads
// the service's name (marbo.prueba) to 127.0.0.1, and describes it in
// BRIVOLA_PRUEBA_SQUID. This reads that description, and watches squid's
// access log.
//
// Squid writes a line to its access log when a transaction ends: for a
// CONNECT, when the tunnel closes. A test that waits for a tunnel's line
// closes it first (stops the client, or the service).
//
// Thread-safety: pure functions; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

struct SquidSetup {
  std::string problem;  // not empty: the description could not be read, and why
  std::string host;     // the service's name, 127.0.0.1 in the namespace
  // On 127.0.0.1: open to all; Basic sign-in; Digest sign-in; TLS
  // inspection (every CONNECT decrypted, with certificates of bump_ca's).
  uint16_t open_port = 0;
  uint16_t basic_port = 0;
  uint16_t digest_port = 0;
  uint16_t bump_port = 0;
  platform::path access_log;
  platform::path bump_ca;  // PEM of the inspection's CA
  std::string basic_user, basic_password;
  std::string digest_user, digest_password;
  // The system's bundle (/etc/ssl/certs/ca-certificates.crt, OpenSSL's
  // default paths) holds the inspection's CA too: test_proxy.sh --system-roots.
  bool system_roots = false;
};

// The squid of BRIVOLA_PRUEBA_SQUID; nothing when it is not set (the test
// program runs without test_proxy.sh).
std::optional<SquidSetup> squid_setup();

// Where the access log ends now: what is logged later lies after it.
size_t squid_log_mark(const SquidSetup& setup);
// The whole lines logged after `mark`, so far.
std::vector<std::string> squid_log_lines(const SquidSetup& setup, size_t mark);
// Waits at most `limit` for a line logged after `mark` that contains `text`:
// that line, or nothing.
std::optional<std::string> wait_squid_log(const SquidSetup& setup, size_t mark,
                                          std::string_view text, std::chrono::milliseconds limit);
