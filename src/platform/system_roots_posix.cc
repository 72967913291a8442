// The system's roots on Linux are wherever the distribution's OpenSSL looks
// by default; the HTTP client loads them from there itself.
#include "platform/system_roots.h"

namespace platform {

SystemRoots system_roots() {
  SystemRoots out;
  out.openssl_default_paths = true;
  return out;
}

}  // namespace platform
