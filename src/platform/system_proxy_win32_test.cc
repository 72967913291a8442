// The system's proxy on Windows, from Internet Options written into this
// test's own registry (the Wine prefix's, under Wine): a fixed proxy with
// its bypass list, and a PAC file served by a test server.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/system_proxy.h"
#include "platform/test_system_network.h"
#include "upload/test_service.h"

namespace {

// Each test writes the user's connection settings and puts back what was
// there before (or nothing).
class SystemProxyWin32 : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(options_.problem(), ""); }
  void write(uint32_t flags, const std::string& proxy, const std::string& bypass,
             const std::string& pac_url) {
    ASSERT_TRUE(options_.write({flags, proxy, bypass, pac_url}));
  }

 private:
  ScopedInternetOptions options_;
};

TEST_F(SystemProxyWin32, InternetOptionsGiveTheFixedProxyAndItsBypassList) {
  struct Case {
    const char* name;
    uint32_t flags;
    const char* proxy;
    const char* bypass;
  };
  const Case kCases[] = {
      {"one proxy for all", kInternetDirect | kInternetFixedProxy, "proxy.prueba:3128",
       "<local>;*.corp.prueba"},
      {"a proxy per scheme", kInternetDirect | kInternetFixedProxy,
       "http=proxy.prueba:80;https=proxy.prueba:443", ""},
      {"proxy off", kInternetDirect, "", ""},
      // The test's network has no WPAD: detection finds nothing and the
      // fixed proxy holds, as for Windows itself.
      {"automatic detection finds no script",
       kInternetDirect | kInternetFixedProxy | kInternetAutoDetect, "proxy.prueba:3128", "<local>"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    write(c.flags, c.proxy, c.bypass, "");
    const platform::SystemProxy got = platform::system_proxy_for("https://marbo.prueba/portal");
    EXPECT_EQ(got.proxies, c.proxy);
    EXPECT_EQ(got.bypass, c.bypass);
    EXPECT_TRUE(got.status.ok) << got.status.message;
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
  for (uint32_t detect : {0u, kInternetAutoDetect}) {
    SCOPED_TRACE(detect ? "with automatic detection" : "the address alone");
    write(kInternetDirect | kInternetPacUrl | detect, "", "", pac.url() + "/proxy.pac");
    platform::SystemProxy got = platform::system_proxy_for("https://marbo.prueba/portal");
    EXPECT_TRUE(got.status.ok) << got.status.message;
    EXPECT_EQ(got.proxies, "pac.prueba:8080");
    got = platform::system_proxy_for("https://directo.prueba/portal");
    EXPECT_TRUE(got.status.ok) << got.status.message;
    EXPECT_EQ(got.proxies, "");
  }

  struct Failure {
    const char* name;
    std::string pac_url;
    FailureKind kind;
  };
  const Failure kFailures[] = {
      {"nothing listens", unreachable_url() + "/proxy.pac", FailureKind::pac_unreachable},
      {"the script does not run", pac.url() + "/roto.pac", FailureKind::pac_failed},
  };
  for (const Failure& f : kFailures) {
    SCOPED_TRACE(f.name);
    write(kInternetDirect | kInternetPacUrl, "", "", f.pac_url);
    const platform::SystemProxy got = platform::system_proxy_for("https://marbo.prueba/portal");
    EXPECT_FALSE(got.status.ok);
    EXPECT_EQ(got.status.kind, f.kind) << got.status.message;
    EXPECT_EQ(got.proxies, "");
    EXPECT_NE(got.status.message.find(f.pac_url), std::string::npos) << got.status.message;
  }
}

}  // namespace
