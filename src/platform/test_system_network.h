// What tests of a company network set in the system itself, for as long as
// a test needs it: the user's proxy settings of Internet Options and a
// certificate in one of the user's certificate stores. On Windows (under
// Wine, the test prefix's) these are the registry and the system stores;
// Linux has neither (its system proxy is libproxy's reading of the proxy
// variables, its system roots OpenSSL's default paths), and each says so.
//
// Thread-safety: one owner thread per object. Both change what the whole
// process (and, on Windows, every process of the user) sees while they live.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// Why this system has no Internet Options nor certificate stores of the
// user, and what it has instead, for the skip of a test that sets them;
// nothing on Windows.
std::optional<std::string> system_settings_missing();

// Flags of Internet Options' connection settings, as it writes them.
inline constexpr uint32_t kInternetDirect = 1;
inline constexpr uint32_t kInternetFixedProxy = 2;
inline constexpr uint32_t kInternetPacUrl = 4;
inline constexpr uint32_t kInternetAutoDetect = 8;

struct InternetOptions {
  uint32_t flags = kInternetDirect;
  std::string proxy;    // "host:port", or "http=host:port;https=host:port"
  std::string bypass;   // "<local>;*.corp"
  std::string pac_url;  // with kInternetPacUrl
};

// The user's Internet Options connection settings, written with write()
// while this lives; what was there before (or nothing) comes back at the
// end.
class ScopedInternetOptions {
 public:
  ScopedInternetOptions();
  ~ScopedInternetOptions();
  ScopedInternetOptions(const ScopedInternetOptions&) = delete;
  ScopedInternetOptions& operator=(const ScopedInternetOptions&) = delete;

  // Empty when the settings can be written; else why not.
  const std::string& problem() const { return problem_; }
  // Writes `options`; false when they could not be written.
  bool write(const InternetOptions& options);

 private:
  struct Key;
  std::unique_ptr<Key> key_;
  std::optional<std::string> saved_;
  std::string problem_;
};

// A certificate (PEM) in one of the current user's certificate stores
// ("ROOT", "CA", "Disallowed") while this lives. It must not be there yet:
// one left over from an earlier run is a problem, not a success.
class ScopedStoreCertificate {
 public:
  ScopedStoreCertificate(const std::string& store, const std::string& pem);
  ~ScopedStoreCertificate();
  ScopedStoreCertificate(const ScopedStoreCertificate&) = delete;
  ScopedStoreCertificate& operator=(const ScopedStoreCertificate&) = delete;

  // Empty once placed; else why not.
  const std::string& problem() const { return problem_; }
  // The certificate in DER, as the system's roots give it; empty when the
  // PEM could not be read.
  const std::string& der() const { return der_; }

 private:
  struct Placed;
  std::unique_ptr<Placed> placed_;
  std::string der_;
  std::string problem_;
};
