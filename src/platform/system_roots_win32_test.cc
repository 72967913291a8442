// The system's roots on Windows, through this test's own certificate stores
// (the Wine prefix's, under Wine): a certificate placed in the current
// user's ROOT or CA store is found, and is no longer once the Disallowed
// store holds it too. On a real Windows, adding to the user's ROOT store
// asks the user first; the tests run under Wine, which does not.
#include <windows.h>
// windows.h first: wincrypt.h needs its types.
#include <gtest/gtest.h>
#include <wincrypt.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/system_roots.h"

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

std::string test_root_der() {
  DWORD size = 0;
  ::CryptStringToBinaryA(kTestRootPem, 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr,
                         nullptr);
  std::string der(size, '\0');
  ::CryptStringToBinaryA(kTestRootPem, 0, CRYPT_STRING_BASE64HEADER,
                         reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr);
  der.resize(size);
  return der;
}

bool found(const std::string& der) {
  const std::vector<std::string> roots = platform::system_roots().der;
  return std::find(roots.begin(), roots.end(), der) != roots.end();
}

// The certificate in one of the current user's stores while it lives. Wine
// writes a store's changes to the registry only on a commit (Windows at
// once), and other openers see only what is written.
class Placed {
 public:
  Placed(const wchar_t* store_name, const std::string& der)
      : store_(::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER,
                               store_name)) {
    if (!store_ || !::CertAddEncodedCertificateToStore(
                       store_, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                       static_cast<DWORD>(der.size()), CERT_STORE_ADD_NEW, &cert_)) {
      return;
    }
    ::CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr);
  }
  ~Placed() {
    if (cert_) {
      ::CertDeleteCertificateFromStore(cert_);  // frees the context too
      ::CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr);
    }
    if (store_) ::CertCloseStore(store_, 0);
  }
  Placed(const Placed&) = delete;
  Placed& operator=(const Placed&) = delete;
  bool ok() const { return cert_ != nullptr; }

 private:
  HCERTSTORE store_ = nullptr;
  PCCERT_CONTEXT cert_ = nullptr;
};

TEST(SystemRootsWin32, TheUsersStoresCountLessWhatIsDisallowed) {
  const std::string der = test_root_der();
  ASSERT_FALSE(der.empty());
  EXPECT_FALSE(platform::system_roots().openssl_default_paths);
  struct Store {
    const wchar_t* name;
    const char* trace;
  };
  for (const Store& store : {Store{L"ROOT", "ROOT"}, Store{L"CA", "CA"}}) {
    SCOPED_TRACE(store.trace);
    ASSERT_FALSE(found(der)) << "left over from an earlier run";
    {
      Placed placed(store.name, der);
      ASSERT_TRUE(placed.ok());
      EXPECT_TRUE(found(der));
      Placed disallowed(L"Disallowed", der);
      ASSERT_TRUE(disallowed.ok());
      EXPECT_FALSE(found(der));
    }
    EXPECT_FALSE(found(der));
  }
}

}  // namespace
