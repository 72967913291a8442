// The system's roots on Windows: the certificate stores that Windows itself
// builds chains from. The current user's ROOT store alone is not enough: a
// root that Group Policy pushes lands in the policy and enterprise stores.
#include <windows.h>
// windows.h first: wincrypt.h needs its types.
#include <wincrypt.h>

#include <memory>
#include <set>

#include "platform/system_roots.h"

namespace platform {

namespace {

struct StoreCloser {
  void operator()(HCERTSTORE s) const { ::CertCloseStore(s, 0); }
};
using Store = std::unique_ptr<void, StoreCloser>;

constexpr DWORD kLocations[] = {
    CERT_SYSTEM_STORE_CURRENT_USER,
    CERT_SYSTEM_STORE_LOCAL_MACHINE,
    CERT_SYSTEM_STORE_CURRENT_USER_GROUP_POLICY,
    CERT_SYSTEM_STORE_LOCAL_MACHINE_GROUP_POLICY,
    CERT_SYSTEM_STORE_LOCAL_MACHINE_ENTERPRISE,
};

// Nothing when this location has no such store (OPEN_EXISTING: we never
// make one) or we may not read it.
Store open_store(DWORD location, const wchar_t* name) {
  return Store(::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                               location | CERT_STORE_OPEN_EXISTING_FLAG | CERT_STORE_READONLY_FLAG,
                               name));
}

// The SHA-1 thumbprint, by which Windows itself matches the Disallowed
// stores; empty when it cannot be had.
std::string thumbprint(PCCERT_CONTEXT cert) {
  BYTE hash[20];
  DWORD size = sizeof hash;
  if (!::CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, hash, &size)) return {};
  return std::string(reinterpret_cast<const char*>(hash), size);
}

// Calls `each` for every certificate of the store `name` in every location.
// The enumeration frees each context when it moves on.
template <class Each>
void for_each_certificate(const wchar_t* name, Each each) {
  for (DWORD location : kLocations) {
    const Store store = open_store(location, name);
    if (!store) continue;
    for (PCCERT_CONTEXT c = ::CertEnumCertificatesInStore(store.get(), nullptr); c;
         c = ::CertEnumCertificatesInStore(store.get(), c)) {
      each(c);
    }
  }
}

}  // namespace

SystemRoots system_roots() {
  std::set<std::string> disallowed;
  for_each_certificate(L"Disallowed", [&](PCCERT_CONTEXT c) { disallowed.insert(thumbprint(c)); });

  // The user's stores show the machine's too: each certificate once.
  SystemRoots out;
  std::set<std::string> taken;
  for (const wchar_t* name : {L"ROOT", L"CA"}) {
    for_each_certificate(name, [&](PCCERT_CONTEXT c) {
      std::string id = thumbprint(c);
      if (id.empty() || disallowed.contains(id) || !taken.insert(std::move(id)).second) return;
      out.der.emplace_back(reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded);
    });
  }
  return out;
}

}  // namespace platform
