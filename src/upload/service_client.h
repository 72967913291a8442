// The client of the Marbo service, above one HTTP exchange: a request with
// its redirects followed and its failure told in one line, the two base
// addresses an upload or a probe tries, the message drawn from an answer,
// and the probe of whether the service is there.
//
// Thread-safety: exchange_following_redirects and probe_service may run on
// many threads at once (request threads and the folder-watch thread); the
// other functions are pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/trouble_text.h"
#include "core/network_settings.h"
#include "net/http_client.h"

// The answer a request came to once its redirects were followed, or why
// there was none.
struct FinalAnswer {
  uint16_t status = 0;       // 0: no answer, see `failure`
  net::HttpHeaders headers;  // of the final answer
  std::string body;          // raw bytes, empty beyond `max_body` or when unreadable
  // A redirect led the request away from the first URL's origin (scheme,
  // host or port): the answer is another site's, not the service's.
  bool left_origin = false;
  // Why no answer came, when status is 0. For a failure along a redirect
  // chain its message names where the chain had led.
  Status failure;
};

// Sends `request` and follows redirects: 301, 302 and 303 become a GET
// without body; 307 and 308 are followed only by a request that started as a
// GET (a file is never sent twice) and are the answer otherwise. At most four
// are followed, the fifth fails as FailureKind::too_many_redirects. The API
// key header is dropped once a redirect leaves the first URL's origin. Each
// request goes the way `red` gives to its address; a failure whose cause is
// known (the proxy, its PAC file, a root nobody trusts) has that kind.
// `limits` give the time-outs (the total one, when set, for the whole
// chain), the longest answer body and the extra roots; `red` the rest.
FinalAnswer exchange_following_redirects(net::HttpRequest request, const net::HttpLimits& limits,
                                         const NetworkSettings& red);

// The host, with its port when the URL names one, of `url`: what a
// message names as where.
std::string url_host(std::string_view url);

// The facts of a failure of a request to `url` that its message names: the
// host it concerns (the service's, or the proxy's), the root nobody trusts.
TroubleFacts failure_facts(std::string_view url, const Status& failure, bool system_roots,
                           TroubleFacts facts = {});

// The message of a failure of a request to `url`, for the history and the
// page: the words of trouble_text.h for its kind, with `facts` (what the
// program does next) and the host it concerns; the URL and the library's
// words in parentheses. Unless `system_roots`, a root nobody trusts points
// to trusting the system's roots. One line of valid UTF-8.
std::string failure_description(std::string_view url, const Status& failure, bool system_roots,
                                TroubleFacts facts = {});

// The two base addresses to try, in order.
std::vector<std::string> upload_bases(std::string_view api_url);

// The record's message for an answer body (raw bytes; invalid UTF-8 is
// repaired first): at most 300 bytes of the service's words, and "…"
// where they were cut.
std::string answer_message(std::string_view body);

// Whether the service answers at either base address of the settings' API
// URL, and the message the page shows of it.
struct ProbeResult {
  bool ok = false;
  std::string mensaje;
};

// Tries the two bases' health paths of `api_url` with GET and no key, within
// 10 seconds each: any answer of the service below 500 but 404 means it is
// there. The service has no check of a key that tells a good one from a
// bad one, so the message says the key is left to the first upload.
ProbeResult probe_service(std::string_view api_url, const NetworkSettings& red,
                          const net::HttpLimits& limits);
