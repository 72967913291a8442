// The root certificates that the system trusts, for users whose network
// inspects HTTPS with a company root installed in every PC. The HTTP client
// adds them to its own trust store when the user asks it to; this layer only
// says where they are.
//
// Thread-safety: system_roots may be called from any thread, many at once;
// it keeps nothing between calls.
#pragma once

#include <string>
#include <vector>

namespace platform {

struct SystemRoots {
  std::vector<std::string> der;        // DER certificates the system trusts (Windows)
  bool openssl_default_paths = false;  // true: load OpenSSL's default verify paths (Linux)
};

// Windows: the roots (the ROOT stores) and intermediates (the CA stores) of
// the current user, of the machine, of Group Policy for both and of the
// machine's enterprise store, less those the Disallowed stores hold; a store
// that does not open is passed over. The intermediates are no anchors of
// trust: they only complete chains that a server sends without them.
// Linux: no certificates, but OpenSSL's default paths (the distribution's
// bundle and hashed folder, or SSL_CERT_FILE / SSL_CERT_DIR).
SystemRoots system_roots();

}  // namespace platform
