// The local API's request and answer records, and the builders of the
// answers that every endpoint gives: JSON, plain text and an error.
//
// Thread-safety: pure; any thread.
#pragma once

#include <functional>
#include <string>

#include "base/json.h"
#include "net/http_headers.h"
#include "platform/platform.h"
#include "upload/arrival.h"

struct Request {
  std::string method;             // exactly as sent
  std::string target;             // the request target, exactly as sent
  net::HttpHeaders headers;       // in the order received
  std::string body;               // read for POST only
  // For a route that takes its body as a file (see body_to_file): the
  // temporary file that holds it, in place of `body`. Where no file could
  // hold it (the data folder is full or missing), a small body is in `body`
  // all the same; a larger one was read and dropped, and `body_unkept` says
  // why, in words for people.
  platform::path body_file;
  std::string body_unkept = {};
  // While `body_file` is still receiving the body, beside the endpoint
  // that sends it on: how far it has come, of `body_length` bytes.
  Arrival* arrival = nullptr;
  uint64_t body_length = 0;
};

struct Response {
  unsigned status = 200;
  net::HttpHeaders headers;
  std::string body;
  // Runs once the answer has been sent (or sending failed): the quit
  // endpoint ends the process from here, after its client has the answer.
  std::function<void()> after;
};

// Compact JSON of `value`, keys in ascending byte order.
Response respond_json(const json& value);
// Plain text; 204 carries no body.
Response respond_text(unsigned status, std::string text);
// A request the program could not serve (too large, or a failure of its
// own): `status` with {"error": mensaje}.
Response respond_error(unsigned status, std::string mensaje);
