// What one attempt to send a file came to: the service's verdict on the
// file, or why there is none and whether that concerns the service as a
// whole. Only a verdict moves a file; an answer that says nothing of the
// file (the service down or busy, the key refused, a page of another site)
// leaves it to be sent again once the service can take it.
//
// Thread-safety: plain values and pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/status.h"

enum class Verdict {
  delivered,  // a 2xx: the service has the file
  refused,    // another 4xx, or a redirect the client does not follow: it will not take it
  // The service failed on this file (a 5xx other than 502, 503 and 504)
  // while it may take others: tried again, and set aside after a few.
  file_fault,
  // No verdict, and no file can go now:
  unreachable,    // no answer: the way to the service failed, timed out or broke
  busy,           // 408, 429, 502, 503, 504: the service asks to come back later
  key_refused,    // 401, 403: the key is refused, not the file
  wrong_address,  // 404 at both base addresses
  diverted,       // the POST was led to another site: a sign-in or portal page, no receipt
  // Nothing went out: the file could not be read before it was sent.
  unread,
};

// Whether no other file can be delivered now either, so that a scan stops
// and waits rather than try the rest.
bool concerns_service(Verdict v);

struct Attempt {
  Verdict verdict = Verdict::unreachable;
  uint16_t http = 0;   // the status of the answer that decided; 0 when none came
  std::string url;     // where that answer or failure came from
  Status failure;      // why no answer came (unreachable), or why nothing went (unread)
  std::string answer;  // the message drawn from the answer's body
  // The answer's Retry-After, in milliseconds from when it came.
  std::optional<int64_t> retry_after_ms;
};

// The verdict of a final answer of `status` to a POST of the file; with
// `left_origin`, the answer came from another origin than the service's.
Verdict verdict_of_status(uint16_t status, bool left_origin);
