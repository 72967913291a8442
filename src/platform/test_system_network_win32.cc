// The registry's Internet Options and the system certificate stores, as a
// test places them for the program to find.
#include <windows.h>
// windows.h first: wincrypt.h needs its types.
#include <wincrypt.h>

#include "platform/platform_win32.h"
#include "platform/test_system_network.h"

namespace {

constexpr wchar_t kConnections[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
constexpr wchar_t kValue[] = L"DefaultConnectionSettings";

// The value's layout: a version (0x46), a change counter, the flags, then
// the proxy, its bypass list and the PAC address, each as a length and
// narrow text, then fields of automatic detection that we leave zero.
std::string connection_settings(const InternetOptions& options) {
  std::string out;
  auto put = [&out](uint32_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); };
  put(0x46);
  put(1);
  put(options.flags);
  for (const std::string* s : {&options.proxy, &options.bypass, &options.pac_url}) {
    put(static_cast<uint32_t>(s->size()));
    out += *s;
  }
  out.append(32, '\0');
  return out;
}

bool set_value(HKEY key, const std::string& value) {
  return ::RegSetValueExW(key, kValue, 0, REG_BINARY, reinterpret_cast<const BYTE*>(value.data()),
                          static_cast<DWORD>(value.size())) == ERROR_SUCCESS;
}

std::string pem_to_der(const std::string& pem) {
  DWORD size = 0;
  if (!::CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr,
                              nullptr)) {
    return "";
  }
  std::string der(size, '\0');
  if (!::CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER,
                              reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr)) {
    return "";
  }
  der.resize(size);
  return der;
}

}  // namespace

std::optional<std::string> system_settings_missing() { return std::nullopt; }

struct ScopedInternetOptions::Key {
  HKEY handle = nullptr;
};

ScopedInternetOptions::ScopedInternetOptions() {
  HKEY k = nullptr;
  const LSTATUS opened = ::RegCreateKeyExW(HKEY_CURRENT_USER, kConnections, 0, nullptr, 0,
                                           KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &k, nullptr);
  if (opened != ERROR_SUCCESS) {
    problem_ =
        "the key of Internet Options' connections does not open: error " + std::to_string(opened);
    return;
  }
  key_ = std::make_unique<Key>(Key{k});
  DWORD size = 0;
  if (::RegQueryValueExW(k, kValue, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
    std::string old(size, '\0');
    ::RegQueryValueExW(k, kValue, nullptr, nullptr, reinterpret_cast<BYTE*>(old.data()), &size);
    saved_ = old.substr(0, size);
  }
}

ScopedInternetOptions::~ScopedInternetOptions() {
  if (!key_) return;
  if (saved_) {
    set_value(key_->handle, *saved_);
  } else {
    ::RegDeleteValueW(key_->handle, kValue);
  }
  ::RegCloseKey(key_->handle);
}

bool ScopedInternetOptions::write(const InternetOptions& options) {
  return key_ && set_value(key_->handle, connection_settings(options));
}

// Wine writes a store's changes to the registry only on a commit (Windows
// at once), and other openers see only what is written.
struct ScopedStoreCertificate::Placed {
  HCERTSTORE store = nullptr;
  PCCERT_CONTEXT cert = nullptr;
};

ScopedStoreCertificate::ScopedStoreCertificate(const std::string& store, const std::string& pem)
    : der_(pem_to_der(pem)) {
  if (der_.empty()) {
    problem_ = "the certificate is no PEM";
    return;
  }
  HCERTSTORE opened =
      ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER,
                      platform::wide(store).c_str());
  if (!opened) {
    problem_ =
        "the user's " + store + " store does not open: error " + std::to_string(::GetLastError());
    return;
  }
  placed_ = std::make_unique<Placed>(Placed{opened, nullptr});
  if (!::CertAddEncodedCertificateToStore(
          opened, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der_.data()),
          static_cast<DWORD>(der_.size()), CERT_STORE_ADD_NEW, &placed_->cert)) {
    const DWORD error = ::GetLastError();
    problem_ = error == static_cast<DWORD>(CRYPT_E_EXISTS)
                   ? "the certificate is in the user's " + store +
                         " store already, left over from an earlier run"
                   : "the certificate does not go into the user's " + store + " store: error " +
                         std::to_string(error);
    placed_->cert = nullptr;
    return;
  }
  ::CertControlStore(opened, 0, CERT_STORE_CTRL_COMMIT, nullptr);
}

ScopedStoreCertificate::~ScopedStoreCertificate() {
  if (!placed_) return;
  if (placed_->cert) {
    ::CertDeleteCertificateFromStore(placed_->cert);  // frees the context too
    ::CertControlStore(placed_->store, 0, CERT_STORE_CTRL_COMMIT, nullptr);
  }
  ::CertCloseStore(placed_->store, 0);
}
