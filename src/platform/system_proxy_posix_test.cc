// The system's proxy on Linux, through libproxy's reading of the proxy
// variables (what it has without desktop plugins), which it reads again on
// each call.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/system_proxy.h"
#include "platform/test_process.h"

namespace {

const char* const kVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                  "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// Each test starts with no proxy variable and leaves them as it found them.
class SystemProxyPosix : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVariables) {
      saved_[name] = platform::get_env(name);
      test_set_env(name, "");
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) test_set_env(name, value.value_or(""));
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(SystemProxyPosix, TheVariablesGiveTheProxyPerAddress) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* url;
    const char* proxies;
  };
  const Case kCases[] = {
      {"no variable: direct", {}, "https://marbo.prueba/portal", ""},
      {"https_proxy for an https address",
       {{"https_proxy", "http://proxy.prueba:3128"}},
       "https://marbo.prueba/portal",
       "http://proxy.prueba:3128"},
      {"http_proxy for an http address",
       {{"http_proxy", "http://proxy.prueba:8080"}},
       "http://marbo.prueba/portal",
       "http://proxy.prueba:8080"},
      {"no_proxy names the host",
       {{"https_proxy", "http://proxy.prueba:3128"}, {"no_proxy", "marbo.prueba"}},
       "https://marbo.prueba/portal",
       ""},
      {"no_proxy names another host",
       {{"https_proxy", "http://proxy.prueba:3128"}, {"no_proxy", "otro.prueba"}},
       "https://marbo.prueba/portal",
       "http://proxy.prueba:3128"},
      // The credentials stay, for the sign-in; the layer above keeps them
      // out of every text.
      {"credentials in the variable",
       {{"https_proxy", "http://ana:cl%40ve@proxy.prueba:3128"}},
       "https://marbo.prueba/portal",
       "http://ana:cl%40ve@proxy.prueba:3128"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const auto& [name, value] : c.env) test_set_env(name, value);
    const platform::SystemProxy got = platform::system_proxy_for(c.url);
    EXPECT_EQ(got.proxies, c.proxies);
    EXPECT_EQ(got.bypass, "");
    EXPECT_TRUE(got.status.ok);
    for (const auto& [name, value] : c.env) test_set_env(name, "");
  }
}

// The factory is shared: calls from several threads take turns on it (TSan
// sees any that do not) and each gets its own answer.
TEST_F(SystemProxyPosix, ManyThreadsAskAtOnce) {
  test_set_env("https_proxy", "http://proxy.prueba:3128");
  test_set_env("no_proxy", "directo.prueba");
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (size_t t = 0; t < wrong.size(); ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 50; ++i) {
        const bool direct = (i + t) % 2 == 0;
        const std::string want = direct ? "" : "http://proxy.prueba:3128";
        const std::string url = direct ? "https://directo.prueba/" : "https://marbo.prueba/";
        if (platform::system_proxy_for(url).proxies != want) ++wrong[t];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong, std::vector<int>(wrong.size(), 0));
}

}  // namespace
