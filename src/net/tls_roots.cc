// The trusted roots on OpenSSL, handed to libcurl's TLS.
#include "net/tls_roots.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include "net/curl_handles.h"
#include "platform/system_roots.h"

// The public roots, generated at build time from the build machine's bundle.
extern const std::string_view kCaRoots;

namespace net {
namespace {

void add_pem_certs(X509_STORE* store, std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return;
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  for (int i = 0; infos && i < sk_X509_INFO_num(infos); ++i) {
    if (X509* cert = sk_X509_INFO_value(infos, i)->x509) X509_STORE_add_cert(store, cert);
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  BIO_free(bio);
  // A root listed twice leaves an error behind that libcurl would later
  // report as the cause of an unrelated failure.
  ERR_clear_error();
}

// Adds the roots the system trusts to `store`, beside the built-in ones.
void add_system_roots(X509_STORE* store) {
  const platform::SystemRoots found = platform::system_roots();
  if (found.openssl_default_paths) X509_STORE_set_default_paths(store);
  for (const std::string& der : found.der) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
    if (X509* cert = d2i_X509(nullptr, &bytes, static_cast<long>(der.size()))) {
      X509_STORE_add_cert(store, cert);
      X509_free(cert);
    }
  }
  // As in add_pem_certs; a certificate the parser refused leaves one too.
  ERR_clear_error();
}

RootStore new_store(std::string_view extra_pem, bool system) {
  RootStore store(X509_STORE_new());
  if (store) {
    add_pem_certs(store.get(), kCaRoots);
    add_pem_certs(store.get(), extra_pem);
    if (system) add_system_roots(store.get());
  }
  return store;
}

}  // namespace

// The trusted roots as one certificate store, parsed once and shared by
// every connection (reading the ~150 roots costs more than a handshake).
// One store per set of extra roots (tests use one per process) and per use
// of the system's. Those are read again after a while, so that a root an
// administrator pushes to the machine counts without a restart.
RootStore roots_store(std::string_view extra_pem, bool system) {
  using Clock = std::chrono::steady_clock;
  struct Kept {
    std::string extra_pem;
    bool system;
    X509_STORE* store;
    Clock::time_point made;
  };
  static std::mutex mu;
  static auto* kept = new std::vector<Kept>;
  std::lock_guard<std::mutex> lock(mu);
  auto it = std::find_if(kept->begin(), kept->end(), [&](const Kept& k) {
    return k.extra_pem == extra_pem && k.system == system;
  });
  if (it != kept->end() && system && Clock::now() - it->made > std::chrono::minutes(10)) {
    X509_STORE_free(it->store);  // connections that use it hold their own reference
    kept->erase(it);
    it = kept->end();
  }
  if (it == kept->end()) {
    X509_STORE* store = new_store(extra_pem, system).release();
    if (!store) return nullptr;
    it = kept->insert(kept->end(), Kept{std::string(extra_pem), system, store, Clock::now()});
  }
  if (X509_STORE_up_ref(it->store) != 1) return nullptr;
  return RootStore(it->store);
}

namespace {

// The subject of the root that the chain being checked on this thread ends
// at when nobody here trusts it, while an UntrustedRootNote of that thread
// points it at its exchange's text.
thread_local std::string* untrusted_root = nullptr;

std::string name_text(const X509_NAME* name) {
  std::string text;
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return text;
  if (X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) >= 0) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    if (n > 0) text.assign(data, static_cast<size_t>(n));
  }
  BIO_free(bio);
  return text;
}

// Changes no verdict; notes the root a chain ends at when it is not
// trusted: the issuer the chain names but the store lacks, or the
// certificate that signed itself.
int note_untrusted(int preverify_ok, X509_STORE_CTX* ctx) {
  if (preverify_ok || !untrusted_root || !untrusted_root->empty()) return preverify_ok;
  const X509* cert = X509_STORE_CTX_get_current_cert(ctx);
  if (!cert) return preverify_ok;
  switch (X509_STORE_CTX_get_error(ctx)) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
      *untrusted_root = name_text(X509_get_issuer_name(cert));
      break;
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      *untrusted_root = name_text(X509_get_subject_name(cert));
      break;
    default:
      break;
  }
  return preverify_ok;
}

// Puts the exchange's store in place of whatever libcurl set up, so that
// nothing but our roots is ever trusted. For the proxy's TLS too, when it
// speaks HTTPS.
CURLcode use_roots(CURL*, void* ssl_ctx, void* store) {
  X509_STORE* s = static_cast<X509_STORE*>(store);
  if (X509_STORE_up_ref(s) != 1) return CURLE_OUT_OF_MEMORY;
  SSL_CTX* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  SSL_CTX_set_cert_store(ctx, s);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, note_untrusted);
  return CURLE_OK;
}

}  // namespace

void configure_tls(CURL* h, X509_STORE* roots) {
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Only the roots of our own store, never what libcurl would load.
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  if (roots) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, use_roots);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, roots);
  }
}

UntrustedRootNote::UntrustedRootNote(std::string* subject) { untrusted_root = subject; }

UntrustedRootNote::~UntrustedRootNote() { untrusted_root = nullptr; }

size_t http_builtin_root_count() {
  init_once();
  RootStore store = roots_store("", false);
  if (!store) return 0;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store.get());
  return objects ? static_cast<size_t>(sk_X509_OBJECT_num(objects)) : 0;
}

}  // namespace net
