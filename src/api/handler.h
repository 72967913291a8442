// The request layer of the local API: the page's answer, the access rule
// and the route table, above the endpoints.
//
// Thread-safety: handle_request runs on the request's own thread, many at
// once; it follows AppState's locking rule. Everything else here is pure.
#pragma once

#include <string_view>

#include "api/message.h"

struct AppState;

// The embedded page, with its content type, no-cache and framing rules.
Response respond_page();

// Whether the request comes from the user's own page or a local script:
// Host must name the loopback listener at `port`, and a browser request
// must not come from another site, except a GET of the page itself.
bool request_allowed(const Request& request, unsigned port);
// The answer to a request that request_allowed refused.
Response respond_forbidden();

// Whether the route of this request takes its body as a file rather than in
// memory: a file from the page may be larger than memory.
bool body_to_file(std::string_view method, std::string_view target);

// Whether the route of this request changes something outside the program's
// memory: saves a file, uploads or scans, reaches the service or the
// desktop's folder chooser, or ends the program. The request fuzz target calls only the routes that
// do not.
bool route_writes(std::string_view method, std::string_view target);

// The answer to one allowed request. Takes the request by reference so that
// an upload's body is never copied.
Response handle_request(Request& request, AppState& state);
