// What the files of net/ that call libcurl share: its one-time start, its
// handles as owning pointers, and reading a URL with its parser. Only
// net/*.cc include it; the rest of the program sees no libcurl type.
//
// Thread-safety: every function may be called from any thread at any time;
// a handle belongs to the thread that holds it.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace net {

// Before the first use of libcurl (and of OpenSSL, which it starts).
inline void init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(char* s) const { curl_free(s); }
};
// libcurl's easy and multi handles are the same type to C++.
struct MultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
using Easy = std::unique_ptr<CURL, CurlFree>;
using Multi = std::unique_ptr<CURLM, MultiFree>;
using Url = std::unique_ptr<CURLU, CurlFree>;
using Slist = std::unique_ptr<curl_slist, CurlFree>;
using CurlText = std::unique_ptr<char, CurlFree>;

// A URL handle for `text`, or nothing with curl's reason. Any scheme parses,
// so that the caller can tell a bad URL from one we do not speak.
Url parse_url(std::string_view text, std::string* reason);

// One part of a parsed URL; empty when it has none.
std::string url_part(CURLU* u, CURLUPart part, unsigned flags = 0);

}  // namespace net
