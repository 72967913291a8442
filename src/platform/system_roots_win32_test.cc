// The system's roots on Windows, through this test's own certificate stores
// (the Wine prefix's, under Wine): a certificate placed in the current
// user's ROOT or CA store is found, and is no longer once the Disallowed
// store holds it too. On a real Windows, adding to the user's ROOT store
// asks the user first; the tests run under Wine, which does not.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/system_roots.h"
#include "platform/test_system_network.h"

namespace {

// A self-signed certificate made for this test alone.
constexpr char kTestRootPem[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBtjCCAV2gAwIBAgIUGskYOkSBNwhOHeZGU83OWXD/2nMwCgYIKoZIzj0EAwIw\n"
    "MDEuMCwGA1UEAwwlQnJpdm9sYSBwcnVlYmEgZGUgYWxtYWNlbiBkZWwgc2lzdGVt\n"
    "YTAgFw0yNjEyMTcwMjE5MjNaGA8yMTI2MTEyMzAyMTkyM1owMDEuMCwGA1UEAwwl\n"
    "QnJpdm9sYSBwcnVlYmEgZGUgYWxtYWNlbiBkZWwgc2lzdGVtYTBZMBMGByqGSM49\n"
    "AgEGCCqGSM49AwEHA0IABHTV58RxsgemqiundIPyrtjLMr0+h+SSFSgh4q+Z07Ax\n"
    "Ah0hnYIF1HsYttn7YTOPotApMN11t/aA4FFV4gefs8mjUzBRMB0GA1UdDgQWBBSX\n"
    "AZ4rVZgvwbE/lRVaecjY5EasWDAfBgNVHSMEGDAWgBSXAZ4rVZgvwbE/lRVaecjY\n"
    "5EasWDAPBgNVHRMBAf8EBTADAQH/MAoGCCqGSM49BAMCA0cAMEQCIDKeWqM6WpDE\n"
    "2hkitUojUd8sEoFMtZmyGxOhDPS88OEnAiBKUPCltT7iM99ST3nn20BJCcCZVU0F\n"
    "wNt3hv03Qy8WRg==\n"
    "-----END CERTIFICATE-----\n";

bool found(const std::string& der) {
  const std::vector<std::string> roots = platform::system_roots().der;
  return std::find(roots.begin(), roots.end(), der) != roots.end();
}

TEST(SystemRootsWin32, TheUsersStoresCountLessWhatIsDisallowed) {
  EXPECT_FALSE(platform::system_roots().openssl_default_paths);
  for (const char* store : {"ROOT", "CA"}) {
    SCOPED_TRACE(store);
    std::string der;
    {
      const ScopedStoreCertificate placed(store, kTestRootPem);
      ASSERT_EQ(placed.problem(), "");
      der = placed.der();
      EXPECT_TRUE(found(der));
      const ScopedStoreCertificate disallowed("Disallowed", kTestRootPem);
      ASSERT_EQ(disallowed.problem(), "");
      EXPECT_FALSE(found(der));
    }
    EXPECT_FALSE(found(der));
  }
}

}  // namespace
