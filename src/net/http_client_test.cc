#include "net/http_client.h"

#include <gtest/gtest.h>

namespace net {
namespace {

TEST(HttpProxyAddress, TakesApartWhatPeopleWriteAndRefusesTheRest) {
  struct Case {
    const char* text;
    bool ok;
    const char* url = "";
    const char* user = "";
    const char* password = "";
  };
  const Case cases[] = {
      {"http://proxy.corp:3128", true, "http://proxy.corp:3128"},
      {"http://proxy.corp:3128/", true, "http://proxy.corp:3128"},
      {"HTTPS://Proxy.Corp:443", true, "https://Proxy.Corp:443"},
      {"http://10.0.0.1:8080", true, "http://10.0.0.1:8080"},
      {"http://[::1]:3128", true, "http://[::1]:3128"},
      {"http://ana:secreto@proxy:3128", true, "http://proxy:3128", "ana", "secreto"},
      // Escaped as a URL needs; the proxy is given the bytes they stand for.
      {"http://dom%5Cana:p%40ss%3Aw@proxy:3128", true, "http://proxy:3128", "dom\\ana", "p@ss:w"},
      {"http://ana@proxy:3128", true, "http://proxy:3128", "ana"},
      {"proxy.corp:3128", false},           // no scheme
      {"http://proxy.corp", false},         // no port
      {"socks5://proxy.corp:1080", false},  // not a scheme the settings offer
      {"ftp://proxy.corp:21", false},
      {"http://proxy.corp:3128/pac", false},
      {"http://proxy.corp:3128/?a=1", false},
      {"http://proxy.corp:3128#x", false},
      {"http://:3128", false},
      {"http://proxy.corp:99999", false},
      {"http://proxy corp:3128", false},
      {"", false},
  };
  for (const Case& c : cases) {
    std::optional<HttpProxy> a = http_proxy_address(c.text);
    ASSERT_EQ(a.has_value(), c.ok) << c.text;
    if (!a) continue;
    EXPECT_EQ(a->url, c.url) << c.text;
    EXPECT_EQ(a->user, c.user) << c.text;
    EXPECT_EQ(a->password, c.password) << c.text;
  }
}

}  // namespace
}  // namespace net
