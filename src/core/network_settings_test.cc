#include "core/network_settings.h"

#include <gtest/gtest.h>

#include "core/app_state.h"
#include "core/settings.h"
#include "platform/test_process.h"
#include "platform/test_temp_dir.h"

// Readable failures: the record as its file text.
void PrintTo(const NetworkSettings& n, std::ostream* os) { *os << network_settings_text(n); }

namespace {

NetworkSettings network(ProxyMode proxy, std::string url, bool roots) {
  return NetworkSettings{proxy, std::move(url), roots};
}

TEST(ProxyMode, EachModeHasOneTextAndBack) {
  const std::pair<ProxyMode, std::string_view> modes[] = {
      {ProxyMode::none, "ninguno"}, {ProxyMode::system, "sistema"}, {ProxyMode::manual, "manual"}};
  for (const auto& [mode, text] : modes) {
    EXPECT_EQ(proxy_mode_text(mode), text);
    EXPECT_EQ(proxy_mode_from_text(text), mode) << text;
  }
  for (std::string_view other : {"", "Manual", "none", "ninguno ", "sistema\n"}) {
    EXPECT_FALSE(proxy_mode_from_text(other)) << other;
  }
}

TEST(ParseNetworkSettings, ValidTexts) {
  struct Case {
    std::string text;
    NetworkSettings want;
  } cases[] = {
      {"{}", NetworkSettings{}},
      {R"( {"proxy":"ninguno"} )", NetworkSettings{}},
      {R"({"proxy":"sistema","certificados_sistema":true})", network(ProxyMode::system, "", true)},
      {R"({"proxy":"manual","proxy_url":"http://proxy.corp:3128"})",
       network(ProxyMode::manual, "http://proxy.corp:3128", false)},
      // Kept as written: the client decodes it when it uses it.
      {R"({"proxy":"manual","proxy_url":"https://dom%5Cana:p%40ss@proxy:8443/"})",
       network(ProxyMode::manual, "https://dom%5Cana:p%40ss@proxy:8443/", false)},
      // An address kept for later while another mode is chosen.
      {R"({"proxy":"ninguno","proxy_url":"http://ana:clave@proxy:3128"})",
       network(ProxyMode::none, "http://ana:clave@proxy:3128", false)},
      {R"({"certificados_sistema":false,"otro":[1,{"a":null}],"proxy":"sistema"})",
       network(ProxyMode::system, "", false)},
  };
  for (const Case& c : cases) {
    std::optional<NetworkSettings> got = parse_network_settings(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseNetworkSettings, InvalidTextsGiveNothing) {
  const std::string bad[] = {
      "",
      "[]",
      R"(["manual","http://proxy:3128"])",
      R"("ninguno")",
      "\xEF\xBB\xBF{}",
      R"({} x)",
      R"({"proxy":"Manual"})",
      R"({"proxy":"none"})",
      R"({"proxy":null})",
      R"({"proxy":1})",
      R"({"proxy":"manual"})",
      R"({"proxy":"manual","proxy_url":""})",
      R"({"proxy_url":"proxy.corp:3128"})",
      R"({"proxy":"manual","proxy_url":"http://proxy.corp"})",
      R"({"proxy":"manual","proxy_url":"socks5://proxy.corp:1080"})",
      R"({"proxy":"manual","proxy_url":"http://proxy.corp:3128/pac"})",
      R"({"proxy":"sistema","proxy_url":" "})",
      R"({"proxy_url":null})",
      R"({"certificados_sistema":1})",
      R"({"certificados_sistema":"true"})",
      R"({"proxy":"sistema","proxy":"ninguno"})",
      "{\"proxy_url\":\"http://ana:\xff@proxy:3128\"}",
      std::string(100000, '[') + std::string(100000, ']'),
  };
  for (const std::string& t : bad) EXPECT_FALSE(parse_network_settings(t)) << t.substr(0, 60);
}

TEST(NetworkSettingsText, ThreeKeysInAscendingOrderAndReadsBack) {
  const NetworkSettings n = network(ProxyMode::manual, "http://ana:\"x\"@proxy:3128", true);
  EXPECT_EQ(network_settings_text(n),
            "{\n"
            "  \"certificados_sistema\": true,\n"
            "  \"proxy\": \"manual\",\n"
            "  \"proxy_url\": \"http://ana:\\\"x\\\"@proxy:3128\"\n"
            "}");
  EXPECT_EQ(network_settings_json(NetworkSettings{}).dump(),
            R"({"certificados_sistema":false,"proxy":"ninguno","proxy_url":""})");
  for (const NetworkSettings& r :
       {NetworkSettings{}, n, network(ProxyMode::system, "https://p:1/", false)}) {
    EXPECT_EQ(parse_network_settings(network_settings_text(r)), r);
  }
}

TEST(LoadNetworkSettings, MissingOrBadFilesGiveTheDefaultsAndStayAsTheyAre) {
  TempDir empty;
  EXPECT_EQ(load_network_settings(empty.path()), NetworkSettings{});
  EXPECT_FALSE(std::filesystem::exists(network_settings_path(empty.path())));

  const std::string files[] = {
      R"({"proxy":"manual"})",  // no address
      R"({"proxy":"sistema","certificados_sistema":"sí"})",
      "{\"proxy\":\"sistema\"}\xff",  // not UTF-8
      "\xEF\xBB\xBF{\"proxy\":\"sistema\"}",
      R"({"proxy":"sistema")",
  };
  for (const std::string& f : files) {
    TempDir dir;
    write_test_file(network_settings_path(dir.path()), f);
    EXPECT_EQ(load_network_settings(dir.path()), NetworkSettings{}) << f;
    EXPECT_EQ(read_test_file(network_settings_path(dir.path())), f);
  }

  TempDir dir;
  write_test_file(network_settings_path(dir.path()), R"({"certificados_sistema":true})");
  EXPECT_EQ(load_network_settings(dir.path()), network(ProxyMode::none, "", true));
}

TEST(SaveNetworkSettings, PutsInEffectAndWritesRedJsonAlone) {
  TempDir dir;
  auto state = make_app_state(dir.path(), default_settings());
  const NetworkSettings n = network(ProxyMode::manual, "http://ana:clave@proxy:3128", true);
  ASSERT_TRUE(save_network_settings(*state, n).ok);
  EXPECT_EQ(current_network(*state), n);
  EXPECT_EQ(read_test_file(network_settings_path(dir.path())), network_settings_text(n));
  // settings.json is not written, and no temporary file stays.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(SaveNetworkSettings, TheFileIsForItsOwnerAlone) {
  if (std::optional<std::string> wine = wine_version()) {
    GTEST_SKIP() << "Wine " << *wine << " keeps no DACL of a file's own: it derives one from "
                 << "the Unix mode";
  }
  TempDir dir;
  auto state = make_app_state(dir.path(), default_settings());
  ASSERT_TRUE(save_network_settings(*state, NetworkSettings{}).ok);
  EXPECT_TRUE(owner_only_file(network_settings_path(dir.path())));
}

TEST(SaveNetworkSettings, AFailedWriteIsToldAndTheRecordStaysInEffect) {
  TempDir dir;
  auto state = make_app_state(dir / "no-existe", default_settings());
  const NetworkSettings n = network(ProxyMode::system, "", true);
  platform::Status saved = save_network_settings(*state, n);
  EXPECT_FALSE(saved.ok);
  EXPECT_FALSE(saved.message.empty());
  EXPECT_EQ(current_network(*state), n);
}

// Two copies of the program on one data folder: each AppState is one copy.
TEST(ReloadNetworkSettings, EachCopyActsOnTheLastSavedRecord) {
  TempDir dir;
  auto one = make_app_state(dir.path(), default_settings());
  auto two = make_app_state(dir.path(), default_settings());
  const NetworkSettings first = network(ProxyMode::manual, "http://proxy:3128", false);
  ASSERT_TRUE(save_network_settings(*one, first).ok);
  EXPECT_EQ(current_network(*two), first);

  const NetworkSettings second = network(ProxyMode::system, "", true);
  ASSERT_TRUE(save_network_settings(*two, second).ok);
  EXPECT_EQ(current_network(*one), second);

  // A hand edit gone wrong, then the file removed: the record in effect stays.
  ASSERT_TRUE(platform::replace_file(network_settings_path(dir.path()), "{\"proxy\":", true).ok);
  EXPECT_EQ(current_network(*one), second);
  ASSERT_TRUE(platform::remove_file(network_settings_path(dir.path())).ok);
  EXPECT_EQ(current_network(*one), second);
}

TEST(ReloadNetworkSettings, TheTwoFilesArePickedUpEachOnItsOwn) {
  TempDir dir;
  auto one = make_app_state(dir.path(), default_settings());
  auto two = make_app_state(dir.path(), default_settings());
  Settings s = default_settings();
  s.api_key = "clave";
  EXPECT_TRUE(save_settings(*one, s).ok);
  EXPECT_EQ(current_network(*two), NetworkSettings{}) << "settings.json is not red.json";
  EXPECT_EQ(current_settings(*two), s);

  const NetworkSettings n = network(ProxyMode::system, "", false);
  ASSERT_TRUE(save_network_settings(*one, n).ok);
  EXPECT_EQ(current_settings(*two), s);
  EXPECT_EQ(current_network(*two), n);
  EXPECT_EQ(load_settings(dir.path()), s) << "a save of red.json leaves settings.json alone";
}

}  // namespace
