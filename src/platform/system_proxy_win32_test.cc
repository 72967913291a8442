// The system's proxy on Windows, from Internet Options written into this
// test's own registry (the Wine prefix's, under Wine): a fixed proxy with
// its bypass list, and a PAC file served by a test server.
#include <windows.h>
// windows.h first: the others need its types.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/system_proxy.h"
#include "upload/test_service.h"

namespace {

constexpr wchar_t kConnections[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
constexpr wchar_t kValue[] = L"DefaultConnectionSettings";

// Flags of DefaultConnectionSettings, as Internet Options writes them.
constexpr uint32_t kDirect = 1, kFixedProxy = 2, kPacUrl = 4, kAutoDetect = 8;

// The value's layout: a version (0x46), a change counter, the flags, then
// the proxy, its bypass list and the PAC address, each as a length and
// narrow text, then fields of automatic detection that we leave zero.
std::string connection_settings(uint32_t flags, const std::string& proxy, const std::string& bypass,
                                const std::string& pac_url) {
  std::string out;
  auto put = [&out](uint32_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); };
  put(0x46);
  put(1);
  put(flags);
  for (const std::string* s : {&proxy, &bypass, &pac_url}) {
    put(static_cast<uint32_t>(s->size()));
    out += *s;
  }
  out.append(32, '\0');
  return out;
}

struct KeyCloser {
  void operator()(HKEY k) const { ::RegCloseKey(k); }
};
using Key = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

// Each test writes the user's connection settings and puts back what was
// there before (or nothing).
class SystemProxyWin32 : public ::testing::Test {
 protected:
  void SetUp() override {
    HKEY k = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, kConnections, 0, nullptr, 0,
                                KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    key_.reset(k);
    DWORD size = 0;
    if (::RegQueryValueExW(key_.get(), kValue, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
      std::string old(size, '\0');
      ::RegQueryValueExW(key_.get(), kValue, nullptr, nullptr, reinterpret_cast<BYTE*>(old.data()),
                         &size);
      saved_ = old.substr(0, size);
    }
  }
  void TearDown() override {
    if (!key_) return;
    if (saved_) {
      write(*saved_);
    } else {
      ::RegDeleteValueW(key_.get(), kValue);
    }
  }
  void write(const std::string& value) {
    ASSERT_EQ(::RegSetValueExW(key_.get(), kValue, 0, REG_BINARY,
                               reinterpret_cast<const BYTE*>(value.data()),
                               static_cast<DWORD>(value.size())),
              ERROR_SUCCESS);
  }

 private:
  Key key_;
  std::optional<std::string> saved_;
};

TEST_F(SystemProxyWin32, InternetOptionsGiveTheFixedProxyAndItsBypassList) {
  struct Case {
    const char* name;
    uint32_t flags;
    const char* proxy;
    const char* bypass;
  };
  const Case kCases[] = {
      {"one proxy for all", kDirect | kFixedProxy, "proxy.prueba:3128", "<local>;*.corp.prueba"},
      {"a proxy per scheme", kDirect | kFixedProxy, "http=proxy.prueba:80;https=proxy.prueba:443",
       ""},
      {"proxy off", kDirect, "", ""},
      // The test's network has no WPAD: detection finds nothing and the
      // fixed proxy holds, as for Windows itself.
      {"automatic detection finds no script", kDirect | kFixedProxy | kAutoDetect,
       "proxy.prueba:3128", "<local>"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    write(connection_settings(c.flags, c.proxy, c.bypass, ""));
    const platform::SystemProxy got = platform::system_proxy_for("https://marbo.prueba/portal");
    EXPECT_EQ(got.proxies, c.proxy);
    EXPECT_EQ(got.bypass, c.bypass);
    EXPECT_EQ(got.error, platform::SystemProxyError::none) << got.detail;
  }
}

TEST_F(SystemProxyWin32, APacFileChoosesPerAddressAndItsFailuresAreTold) {
  TestService pac;
  pac.on("/proxy.pac", test_reply(200,
                                  "function FindProxyForURL(url, host) {\n"
                                  "  if (host == \"directo.prueba\") return \"DIRECT\";\n"
                                  "  return \"PROXY pac.prueba:8080\";\n"
                                  "}\n"));
  pac.on("/roto.pac", test_reply(200, "function FindProxyForURL(url, host) { return ( }\n"));
  ASSERT_NE(pac.port(), 0);

  // With detection on too, its failure (no WPAD here) leads to the address.
  for (uint32_t detect : {0u, kAutoDetect}) {
    SCOPED_TRACE(detect ? "with automatic detection" : "the address alone");
    write(connection_settings(kDirect | kPacUrl | detect, "", "", pac.url() + "/proxy.pac"));
    platform::SystemProxy got = platform::system_proxy_for("https://marbo.prueba/portal");
    EXPECT_EQ(got.error, platform::SystemProxyError::none) << got.detail;
    EXPECT_EQ(got.proxies, "pac.prueba:8080");
    got = platform::system_proxy_for("https://directo.prueba/portal");
    EXPECT_EQ(got.error, platform::SystemProxyError::none) << got.detail;
    EXPECT_EQ(got.proxies, "");
  }

  struct Failure {
    const char* name;
    std::string pac_url;
    platform::SystemProxyError error;
  };
  const Failure kFailures[] = {
      {"nothing listens", unreachable_url() + "/proxy.pac",
       platform::SystemProxyError::pac_unreachable},
      {"the script does not run", pac.url() + "/roto.pac", platform::SystemProxyError::pac_failed},
  };
  for (const Failure& f : kFailures) {
    SCOPED_TRACE(f.name);
    write(connection_settings(kDirect | kPacUrl, "", "", f.pac_url));
    const platform::SystemProxy got = platform::system_proxy_for("https://marbo.prueba/portal");
    EXPECT_EQ(got.error, f.error) << got.detail;
    EXPECT_EQ(got.proxies, "");
    EXPECT_NE(got.detail.find(f.pac_url), std::string::npos) << got.detail;
  }
}

}  // namespace
