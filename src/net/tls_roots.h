// The roots an exchange trusts, and TLS set up with nothing else: the
// public roots built into the program, plus the system's when asked (and
// extra ones, which only tests give), kept as shared certificate stores.
// When a chain ends at a root nobody here trusts, its subject is noted for
// the failure's message. Only net/*.cc and tests include it: it names
// libcurl's and OpenSSL's types.
//
// Thread-safety: every function may be called from any thread at any time.
// An UntrustedRootNote belongs to the thread that made it.
#pragma once

#include <curl/curl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace net {

struct RootStoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using RootStore = std::unique_ptr<X509_STORE, RootStoreFree>;

// The built-in roots, `extra_pem` and (with `system`) the system's, as one
// store shared with every other exchange that trusts the same; nothing when
// memory runs out.
RootStore roots_store(std::string_view extra_pem, bool system);

// TLS 1.2 or newer, the server's name and chain checked against `roots`
// alone, for the service's TLS and an HTTPS proxy's. `roots` is null only
// for an exchange without TLS, and must outlive the transfer.
void configure_tls(CURL* h, X509_STORE* roots);

// While it lives, a chain checked on this thread that ends at a root nobody
// here trusts leaves that root's subject (RFC 2253) in `*subject`. TLS runs
// on the thread that calls curl_easy_perform: make one around that call.
class UntrustedRootNote {
 public:
  explicit UntrustedRootNote(std::string* subject);
  ~UntrustedRootNote();
  UntrustedRootNote(const UntrustedRootNote&) = delete;
  UntrustedRootNote& operator=(const UntrustedRootNote&) = delete;
};

// How many trusted root certificates the program carries.
size_t http_builtin_root_count();

}  // namespace net
