// On Linux the system's roots are OpenSSL's default paths, which the
// distribution fills (update-ca-certificates): no certificate is copied.
#include <gtest/gtest.h>

#include "platform/system_roots.h"

namespace {

TEST(SystemRootsPosix, TheyAreOpenSslsDefaultPaths) {
  const platform::SystemRoots roots = platform::system_roots();
  EXPECT_TRUE(roots.openssl_default_paths);
  EXPECT_TRUE(roots.der.empty());
}

}  // namespace
