/*
 * Checks the two string parsers behind proxy_route from tables of literal rows: one turns a system
 * proxy list into an address, the other decides whether a host skips the proxy. Both work on their
 * arguments alone, so the rows need no system lookup, no network and no order among them.
 */
#include "upload/proxy_route.h"

#include <gtest/gtest.h>

namespace {

// An "=" anywhere in the list selects the per-scheme reading. There a socks entry is only
// remembered while the loop looks for the scheme's own, so "http=web:80;socks=sk:1080" gives https
// the socks4a address, while "https=;http=web:80" skips the empty address and ends with "".
TEST(ProxyFromList, EachFormTheSystemWritesGivesTheProxyForTheScheme) {
  struct Case {
    const char* list;
    const char* scheme;
    // The prefix is how the proxy itself is spoken to, not the request's scheme; "" means a direct
    // connection.
    const char* proxy;
  };
  const Case cases[] = {
      {"", "https", ""},
      // Internet Options: one proxy for all, or one per scheme.
      {"proxy.corp:3128", "https", "http://proxy.corp:3128"},
      {"proxy.corp:3128", "http", "http://proxy.corp:3128"},
      {"http=web:80;https=tls:8443", "https", "http://tls:8443"},
      {"http=web:80;https=tls:8443", "http", "http://web:80"},
      {"HTTPS=tls:8443", "https", "http://tls:8443"},
      {"http=web:80", "https", ""},  // no proxy for that scheme: direct
      {"http=web:80;socks=sk:1080", "https", "socks4a://sk:1080"},
      {"https=;http=web:80", "https", ""},
      // A PAC's answer, in order of preference.
      {"PROXY a.corp:8080; PROXY b.corp:8080; DIRECT", "https", "http://a.corp:8080"},
      {"DIRECT", "https", ""},
      {"HTTPS secure.corp:443", "https", "https://secure.corp:443"},
      {"SOCKS5 sk:1080", "http", "socks5h://sk:1080"},
      {"SOCKS4 sk:1080", "http", "socks4a://sk:1080"},
      // The desktop's, through libproxy.
      {"http://proxy.corp:3128", "https", "http://proxy.corp:3128"},
      {"direct://", "https", ""},
      {"socks5://sk:1080", "https", "socks5h://sk:1080"},
      {"[::1]:3128", "https", "http://[::1]:3128"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(proxy_from_list(c.list, c.scheme), c.proxy) << c.list << " / " << c.scheme;
  }
}

TEST(ProxyBypassed, WildcardsLocalNamesAndTheMachineItself) {
  struct Case {
    const char* bypass;
    const char* host;
    bool direct;
  };
  const Case cases[] = {
      {"", "marbo.example", false},
      {"*.corp", "files.corp", true},
      {"*.corp", "files.corp.example", false},
      {"*.CORP", "Files.Corp", true},
      {"10.*;192.168.*", "192.168.1.9", true},
      {"10.*;192.168.*", "172.16.0.1", false},
      {"marbo.example", "marbo.example", true},
      {"marbo.example", "xmarbo.example", false},
      {"*marbo*", "api.marbo.net", true},
      {"a.corp, b.corp  c.corp", "c.corp", true},
      {"http://*.corp", "x.corp", true},
      {"<local>", "intranet", true},
      {"<local>", "intranet.corp", false},
      // The machine itself never goes through a proxy, unless the list
      // says otherwise.
      {"", "localhost", true},
      {"", "127.0.0.1", true},
      {"", "[::1]", true},
      {"<-loopback>", "127.0.0.1", false},
      {"<-loopback>;127.*", "127.0.0.1", true},
      // Many stars cannot make the match slow.
      {"*a*a*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(proxy_bypassed(c.bypass, c.host), c.direct) << c.bypass << " / " << c.host;
  }
}

}  // namespace
