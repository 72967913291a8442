#include "net/http_url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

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
      {"http://127.0.0.1:0", false},  // no port anyone listens on
      {"http://proxy.corp:00", false},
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

TEST(HttpWithoutCredentialsTest, Table) {
  struct Case {
    const char* url;
    const char* shown;
  } cases[] = {
      // Addresses the parser takes.
      {"https://user:secret@marbo.example/portal", "https://marbo.example/portal"},
      {"http://user@127.0.0.1:8080/x", "http://127.0.0.1:8080/x"},
      {"https://marbo.example/a@b", "https://marbo.example/a@b"},
      {"https://user:secret@marbo.example/a@b", "https://marbo.example/a@b"},
      {"HTTPS://Marbo.example//portal/", "HTTPS://Marbo.example//portal/"},
      // The parser writes an escaped host as its bytes, which here are no text.
      {"https://user:secret@%bb.example/p", "https://%bb.example/p"},
      // Addresses it refuses (a port out of range, a space, no scheme).
      {"https://user:secret@marbo.example:99999/portal", "https://marbo.example:99999/portal"},
      {"https://user@marbo.example:99999/portal", "https://marbo.example:99999/portal"},
      {"https://user:se@cret@marbo.example:99999/portal", "https://marbo.example:99999/portal"},
      {"https://user:secret@marbo.example:99999/a@b", "https://marbo.example:99999/a@b"},
      {"https://marbo.example:99999/a@b", "https://marbo.example:99999/a@b"},
      {"https://user:secret@marbo.example:99999?q=a@b", "https://marbo.example:99999?q=a@b"},
      {"https://user:secret@marbo.example:99999#a@b", "https://marbo.example:99999#a@b"},
      {"http:///user:secret@marbo.example:99999/p", "http:///marbo.example:99999/p"},
      {"https://us er:secret@marbo.example/portal", "https://marbo.example/portal"},
      // What is left once the text's user information goes may parse, with
      // user information of its own.
      {"https:/x@/user:secret@marbo.example/portal", "https://marbo.example/portal"},
      {"https:/x@/user:secret@marbo.example:99999/p", "https://marbo.example:99999/p"},
      {"user:secret@marbo.example/portal", "marbo.example/portal"},
      {"user@marbo.example:99999", "marbo.example:99999"},
      {"marbo.example/a@b", "marbo.example/a@b"},
      {"https://exa mple/portal", "https://exa mple/portal"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(net::http_without_credentials(c.url), c.shown) << c.url;
  }
}

TEST(HttpResolveTest, Table) {
  const std::string base = "https://marbo.example/portal/api/v1/edi/upload";
  struct Case {
    std::string location;
    std::optional<std::string> url;
  } cases[] = {
      {"/recibido?n=1", "https://marbo.example/recibido?n=1"},
      {"otra", "https://marbo.example/portal/api/v1/edi/otra"},
      {"//cdn.example/x", "https://cdn.example/x"},
      {"/con espacio", "https://marbo.example/con%20espacio"},
      {"http://exa mple/", std::nullopt},
      // The parser lets a space in the user information through, raw: no
      // exchange could use what it gives.
      {"//us er@cdn.example/x", std::nullopt},
      {"https://us er:clave@cdn.example/x", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(net::http_resolve(base, c.location), c.url) << c.location;
  }
}

}  // namespace
}  // namespace net
