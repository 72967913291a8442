// A small HTTP/1.1 client for tests of the local server: sends raw bytes or
// a simple request on a new connection and reads the whole answer.
//
// Thread-safety: pure functions; any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "net/http_headers.h"

struct HttpReply {
  bool ok = false;  // an answer was read
  int status = 0;
  net::HttpHeaders headers;  // of the final answer
  std::string body;
  std::string raw;  // everything received
};

// Sends `raw` to 127.0.0.1:`port` and reads until the server closes the
// connection or the time is up.
HttpReply http_raw(unsigned port, const std::string& raw,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));

// As http_raw, in two parts: sends `first`, calls `between`, then sends
// `rest` (a body that arrives while something else happens).
HttpReply http_raw_in_two(unsigned port, const std::string& first,
                          const std::function<void()>& between, const std::string& rest,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A request with "Host: 127.0.0.1:PORT", "Connection: close", the given extra
// headers, and Content-Length for POST.
HttpReply http_request(unsigned port, const std::string& method, const std::string& target,
                       const net::HttpHeaders& headers = {}, const std::string& body = "");
