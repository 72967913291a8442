// The request layer of the local API: the request and answer records, the
// three answer builders, the access rule and the route table.
//
// Thread-safety: handle_request runs on the request's own thread, many at
// once; it follows AppState's locking rule. Everything else here is pure.
#pragma once

#include <functional>
#include <string>

#include "base/json.h"
#include "platform/http_headers.h"
#include "platform/platform.h"

struct AppState;

struct Request {
  std::string method;             // exactly as sent
  std::string target;             // the request target, exactly as sent
  platform::HttpHeaders headers;  // in the order received
  std::string body;               // read for POST only
  // For a route that takes its body as a file (see body_to_file): the
  // temporary file that holds it, in place of `body`.
  platform::path body_file;
};

struct Response {
  unsigned status = 200;
  platform::HttpHeaders headers;
  std::string body;
  // Runs once the answer has been sent (or sending failed): the quit
  // endpoint ends the process from here, after its client has the answer.
  std::function<void()> after;
};

// The embedded page, with its content type, no-cache and framing rules.
Response respond_page();
// Compact JSON of `value`, keys in ascending byte order.
Response respond_json(const json& value);
// Plain text; 204 carries no body.
Response respond_text(unsigned status, std::string text);
// A request the program could not serve (too large, or a failure of its
// own): `status` with {"error": mensaje}.
Response respond_error(unsigned status, std::string mensaje);

// Whether the request comes from the user's own page or a local script:
// Host must name the loopback listener at `port`, and a browser request
// must not come from another site, except a GET of the page itself.
bool request_allowed(const Request& request, unsigned port);
// The answer to a request that request_allowed refused.
Response respond_forbidden();

// Whether the route of this request takes its body as a file rather than in
// memory: a file from the page may be larger than memory.
bool body_to_file(std::string_view method, std::string_view target);

// The answer to one allowed request. Takes the request by reference so that
// an upload's body is never copied.
Response handle_request(Request& request, AppState& state);
