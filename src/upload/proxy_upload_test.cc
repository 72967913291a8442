// Uploads from a company network, beside the real squid that
// scripts/test_proxy.sh starts: straight out whatever the environment says
// unless asked, through the proxy the settings name or the one the system
// gives, signed in as asked, through one tunnel for many files, and refused
// with a reason a person can act on when the proxy or its inspecting root
// stands in the way. The proxy's password is in no text the program shows.
// On Windows the system's proxy and roots are those the tests write into
// the user's Internet Options and ROOT store.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/app_state.h"
#include "core/network_settings.h"
#include "history/history.h"
#include "net/test_http.h"
#include "platform/platform.h"
#include "platform/test_process.h"
#include "platform/test_system_network.h"
#include "platform/test_temp_dir.h"
#include "upload/service_client.h"
#include "upload/squid_test.h"
#include "upload/test_service.h"
#include "upload/upload.h"

using namespace std::chrono_literals;

namespace {

constexpr auto kLogWait = 10s;
const std::string kPath = "/api/v1/edi/upload";

// Sets an environment variable for the length of a scope.
struct ScopedEnv {
  std::string name;
  ScopedEnv(std::string n, const std::string& value) : name(std::move(n)) {
    test_set_env(name, value);
  }
  ~ScopedEnv() { test_set_env(name, ""); }
};

class ProxyUploadTest : public SquidTest {
 public:
  // A program's state whose service is `service`, going the way `red` says.
  std::shared_ptr<AppState> program(const TestService& service, const NetworkSettings& red) {
    Settings s;
    s.api_url = service.url();
    s.api_key = "clave-de-api";
    std::shared_ptr<AppState> state = make_app_state(dir.path(), s);
    state->client.connect_timeout = 10s;
    state->client.total_timeout = 20s;
    state->client.extra_roots_pem = test_root_pem();
    EXPECT_TRUE(save_network_settings(*state, red).ok);
    return state;
  }

  std::string proxy_url(uint16_t port, const std::string& credentials = "") const {
    return "http://" + credentials + "127.0.0.1:" + std::to_string(port);
  }

  // A request through the open port that the test waits for in the log:
  // squid logs in the order transactions end, so what the program sent
  // before it through squid is logged before it.
  void wait_for_sentinel(size_t mark) {
    TestService sentinel(TestTls::none, 0, squid.host);
    sentinel.script([](const TestRequest&) { return test_reply(200, "centinela"); });
    const std::string url = sentinel.url() + "/centinela";
    http_raw(squid.open_port, "GET " + url + " HTTP/1.1\r\nHost: " + squid.host +
                                  "\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(wait_squid_log(squid, mark, "GET " + url + " ", kLogWait));
  }

  // Uploads the way the system gives to a plain service of its own, and
  // checks that squid carried the upload or not.
  void upload_the_systems_way(bool through_squid);

  TempDir dir;
};

// A service on the test's host name that takes every upload.
void take_uploads(TestService& service) {
  service.script([](const TestRequest&) {
    return test_reply(201, R"({"summary":{"published":1,"pending":0,"rejected":0,"failed":0}})");
  });
}

NetworkSettings manual(const std::string& url) {
  NetworkSettings red;
  red.proxy = ProxyMode::manual;
  red.proxy_url = url;
  return red;
}

// Whether squid logged a request to `service` after `mark`. Plain services
// only: squid logs a tunnel when it closes, and the program keeps its own
// open.
bool logged_for(const SquidSetup& squid, size_t mark, const TestService& service) {
  const std::string authority = squid.host + ":" + std::to_string(service.port());
  for (const std::string& line : squid_log_lines(squid, mark)) {
    if (line.find("http://" + authority + "/") != std::string::npos) return true;
  }
  return false;
}

// A plain service that takes uploads, on a port that none of this process's
// earlier ones had: the system's answer is kept a while per address, and no
// upload may meet the one kept for another. They live as long as the
// process.
const TestService& fresh_service(const std::string& host) {
  static auto* services = new std::deque<TestService>;
  TestService& service = services->emplace_back(TestTls::none, 0, host);
  take_uploads(service);
  return service;
}

void ProxyUploadTest::upload_the_systems_way(bool through_squid) {
  const TestService& service = fresh_service(squid.host);
  NetworkSettings red;
  red.proxy = ProxyMode::system;
  const size_t mark = squid_log_mark(squid);
  UploadRecord r =
      upload_file(upload_context(*program(service, red)), "sistema.csv", Origin::manual, "a;b\n");
  EXPECT_EQ(r.estado, Outcome::uploaded) << r.mensaje;
  ASSERT_NO_FATAL_FAILURE(wait_for_sentinel(mark));
  EXPECT_EQ(logged_for(squid, mark, service), through_squid);
}

TEST_F(ProxyUploadTest, WithoutAProxySetTheEnvironmentsProxyIsNotUsed) {
  TestService service(TestTls::none, 0, squid.host);
  take_uploads(service);
  const std::string through = proxy_url(squid.open_port);
  ScopedEnv http_proxy("http_proxy", through), https_proxy("https_proxy", through);
  const size_t mark = squid_log_mark(squid);
  UploadRecord r = upload_file(upload_context(*program(service, NetworkSettings{})), "directo.csv",
                               Origin::manual, "a;b\n");
  EXPECT_EQ(r.estado, Outcome::uploaded) << r.mensaje;
  ASSERT_NO_FATAL_FAILURE(wait_for_sentinel(mark));
  EXPECT_FALSE(logged_for(squid, mark, service));
}

TEST_F(ProxyUploadTest, ThroughTheProxyOfTheSettings) {
  // A plain service is asked for by its address; an HTTPS one is reached
  // through a tunnel, its own certificate checked as ever.
  for (TestTls tls : {TestTls::none, TestTls::trusted}) {
    TestService service(tls, 0, squid.host);
    take_uploads(service);
    const size_t mark = squid_log_mark(squid);
    UploadRecord r =
        upload_file(upload_context(*program(service, manual(proxy_url(squid.open_port)))),
                    "via.csv", Origin::manual, "a;b\n");
    EXPECT_EQ(r.estado, Outcome::uploaded) << r.mensaje;
    EXPECT_EQ(service.requests().size(), 1u);
    if (tls == TestTls::none) {
      const std::string url =
          "http://" + squid.host + ":" + std::to_string(service.port()) + kPath;
      EXPECT_TRUE(wait_squid_log(squid, mark, "POST " + url + " ", kLogWait)) << url;
    }
  }
}

TEST_F(ProxyUploadTest, OneTunnelCarriesTheFilesOfAScan) {
  TestService service(TestTls::trusted, 0, squid.host);
  take_uploads(service);
  std::shared_ptr<AppState> state = program(service, manual(proxy_url(squid.open_port)));
  for (int i = 0; i < 20; ++i) {
    UploadRecord r = upload_file(upload_context(*state), "f" + std::to_string(i) + ".csv",
                                 Origin::manual, "a;b\n");
    ASSERT_EQ(r.estado, Outcome::uploaded) << r.mensaje;
  }
  EXPECT_EQ(service.requests().size(), 20u);
  EXPECT_EQ(service.connections(), 1u);
}

struct SignInCase {
  const char* name;
  uint16_t SquidSetup::*port;
  std::string credentials;
  Outcome estado;
  std::string reason;  // what the message says after the proxy's address
};

const std::string kWrongPassword = "contrasena-equivocada";

// Uploads through each case's sign-in port, to a plain and to an HTTPS
// service: what the upload ends as, and the reason given.
void check_sign_in(ProxyUploadTest& test, const std::vector<SignInCase>& cases) {
  for (TestTls tls : {TestTls::none, TestTls::trusted}) {
    for (const SignInCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (tls == TestTls::none ? ", http" : ", https"));
      TestService service(tls, 0, test.squid.host);
      take_uploads(service);
      const uint16_t port = test.squid.*c.port;
      std::shared_ptr<AppState> state =
          test.program(service, manual(test.proxy_url(port, c.credentials)));
      UploadRecord r = upload_file(upload_context(*state), "firmado.csv", Origin::manual, "a;b\n");
      EXPECT_EQ(r.estado, c.estado) << r.mensaje;
      if (c.estado == Outcome::uploaded) {
        // Once, however many rounds the sign-in took.
        EXPECT_EQ(service.requests().size(), 1u);
        continue;
      }
      EXPECT_TRUE(service.requests().empty());
      EXPECT_TRUE(r.mensaje.starts_with("El proxy 127.0.0.1:" + std::to_string(port) + c.reason))
          << r.mensaje;
      // The password is in nothing the program keeps or shows.
      std::string history;
      const platform::Status read = platform::read_file(history_path(test.dir.path()), &history);
      EXPECT_TRUE(read.ok) << read.message;
      EXPECT_EQ(history.find(kWrongPassword), std::string::npos);
    }
  }
}

const std::string kWanted =
    " pide iniciar sesi\u00F3n (407). Pon el usuario y la contrase\u00F1a del proxy en "
    "Configuraci\u00F3n \u2192 Red. (";
const std::string kRefused =
    " no acept\u00F3 el usuario y la contrase\u00F1a (407). Rev\u00EDsalos en Configuraci\u00F3n "
    "\u2192 Red. (";

TEST_F(ProxyUploadTest, BasicSignIn) {
  check_sign_in(
      *this, {
                 {"right", &SquidSetup::basic_port,
                  squid.basic_user + ":" + squid.basic_password + "@", Outcome::uploaded, ""},
                 {"none", &SquidSetup::basic_port, "", Outcome::network_error, kWanted},
                 {"wrong", &SquidSetup::basic_port, squid.basic_user + ":" + kWrongPassword + "@",
                  Outcome::network_error, kRefused},
             });
}

TEST_F(ProxyUploadTest, DigestSignIn) {
  if (wine_version()) {
    GTEST_SKIP() << "Wine has no WDigest, the Windows package that libcurl's Digest goes "
                    "through when it signs in with the system's packages";
  }
  check_sign_in(
      *this, {
                 {"right", &SquidSetup::digest_port,
                  squid.digest_user + ":" + squid.digest_password + "@", Outcome::uploaded, ""},
                 {"wrong", &SquidSetup::digest_port, squid.digest_user + ":" + kWrongPassword + "@",
                  Outcome::network_error, kRefused},
             });
}

TEST_F(ProxyUploadTest, AProxyOutOfReachIsNamed) {
  TestService service(TestTls::trusted, 0, squid.host);
  take_uploads(service);
  // Nothing listens on the port after squid's last.
  const uint16_t nowhere = static_cast<uint16_t>(squid.bump_port + 1);
  UploadRecord r = upload_file(upload_context(*program(service, manual(proxy_url(nowhere)))),
                               "x.csv", Origin::manual, "a;b\n");
  EXPECT_EQ(r.estado, Outcome::network_error);
  EXPECT_TRUE(r.mensaje.starts_with("No se pudo conectar con el proxy 127.0.0.1:" +
                                    std::to_string(nowhere) + ". Revisa el proxy en "))
      << r.mensaje;
}

// A proxy that answers CONNECT with a refusal of its own (here squid, which
// finds nothing at the service's port) is named, with its answer in the
// library's words, not taken for a connection that broke.
TEST_F(ProxyUploadTest, AProxyThatRefusesTheWayIsNamed) {
  std::shared_ptr<AppState> state;
  {
    TestService gone(TestTls::trusted, 0, squid.host);
    state = program(gone, manual(proxy_url(squid.open_port)));
  }
  UploadRecord r = upload_file(upload_context(*state), "x.csv", Origin::manual, "a;b\n");
  EXPECT_EQ(r.estado, Outcome::network_error);
  EXPECT_TRUE(r.mensaje.starts_with("El proxy 127.0.0.1:" + std::to_string(squid.open_port) +
                                    " no abri\u00F3 el paso al servicio. "))
      << r.mensaje;
  EXPECT_TRUE(r.mensaje.ends_with(" 503)")) << r.mensaje;
}

// Why an upload through squid's inspecting port is refused while the
// system's roots do not count.
const std::string kUntrustedInspection =
    " lo emiti\u00F3 una ra\u00EDz en la que no se conf\u00EDa (CN=Brivola proxy CA,O=Brivola "
    "prueba). Si tu red inspecciona HTTPS, marca \u00ABConfiar en los certificados del "
    "sistema\u00BB en Configuraci\u00F3n \u2192 Red. (";

// A proxy that inspects HTTPS shows the service a certificate of its own
// root: refused, naming that root and the option, until the system's roots
// count and hold it.
TEST_F(ProxyUploadTest, AnInspectingProxyNeedsTheSystemsRoots) {
  TestService service(TestTls::trusted, 0, squid.host);
  take_uploads(service);
  NetworkSettings red = manual(proxy_url(squid.bump_port));
  red.system_roots = squid.system_roots;
  UploadRecord r =
      upload_file(upload_context(*program(service, red)), "x.csv", Origin::manual, "a;b\n");
  if (squid.system_roots) {
    EXPECT_EQ(r.estado, Outcome::uploaded) << r.mensaje;
    EXPECT_EQ(service.requests().size(), 1u);
    return;
  }
  EXPECT_EQ(r.estado, Outcome::network_error);
  EXPECT_TRUE(
      r.mensaje.starts_with("El certificado de " + url_host(service.url()) + kUntrustedInspection))
      << r.mensaje;
  EXPECT_TRUE(service.requests().empty());
}

// On Linux the system's proxy is the environment's, through libproxy, with
// its own list of addresses to reach directly.
TEST_F(ProxyUploadTest, TheSystemsProxyAndItsExceptions) {
  if (!system_settings_missing()) {
    GTEST_SKIP() << "sets Linux's proxy variables; Windows takes its proxy from Internet "
                    "Options, which InternetOptionsUploadTest tests";
  }
  for (bool excepted : {false, true}) {
    SCOPED_TRACE(excepted ? "no_proxy" : "http_proxy");
    ScopedEnv http_proxy("http_proxy", proxy_url(squid.open_port));
    ScopedEnv no_proxy("no_proxy", excepted ? squid.host : "");
    upload_the_systems_way(!excepted);
  }
}

// On Windows the system's proxy is the user's Internet Options, which these
// tests write and put back.
class InternetOptionsUploadTest : public ProxyUploadTest {
 public:
  void SetUp() override {
    if (const std::optional<std::string> missing = system_settings_missing()) {
      GTEST_SKIP() << "writes Windows' Internet Options, " << *missing
                   << "; ProxyUploadTest.TheSystemsProxyAndItsExceptions tests those";
    }
    ASSERT_NO_FATAL_FAILURE(ProxyUploadTest::SetUp());
    if (IsSkipped()) return;
    ASSERT_EQ(options.problem(), "");
  }

  ScopedInternetOptions options;
};

// The fixed proxy, for all schemes or the request's own, less its bypass
// list.
TEST_F(InternetOptionsUploadTest, TheFixedProxyAndItsBypassList) {
  const std::string open = "127.0.0.1:" + std::to_string(squid.open_port);
  const std::string nowhere = "127.0.0.1:" + std::to_string(squid.bump_port + 1);
  struct Case {
    const char* name;
    InternetOptions options;
    bool through_squid;
  };
  const Case kCases[] = {
      {"one proxy for all", {kInternetDirect | kInternetFixedProxy, open, "<local>", ""}, true},
      {"the proxy for http",
       {kInternetDirect | kInternetFixedProxy, "https=" + nowhere + ";http=" + open, "", ""},
       true},
      {"the proxy switched off", {kInternetDirect, open, "", ""}, false},
      {"the bypass list names the host",
       {kInternetDirect | kInternetFixedProxy, open, "<local>;" + squid.host, ""},
       false},
      {"a wildcard of the bypass list",
       {kInternetDirect | kInternetFixedProxy, open, "*.prueba", ""},
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(options.write(c.options));
    upload_the_systems_way(c.through_squid);
  }
}

// A PAC file, run by WinHTTP, sends each host its own way.
TEST_F(InternetOptionsUploadTest, APacFileChoosesTheWay) {
  // Through squid for one host, directly for every other.
  const auto script_for = [this](const std::string& host) {
    const std::string proxy = "PROXY 127.0.0.1:" + std::to_string(squid.open_port);
    std::string script = "function FindProxyForURL(url, host) {\n";
    script += "  if (host == \"" + host + "\") return \"" + proxy + "\";\n";
    script += "  return \"DIRECT\";\n}\n";
    return test_reply(200, script);
  };
  TestService pac;
  pac.on("/servicio.pac", script_for(squid.host));
  pac.on("/otro.pac", script_for("otro.prueba"));
  ASSERT_NE(pac.port(), 0);
  struct Case {
    const char* name;
    std::string pac_path;
    bool through_squid;
  };
  const Case kCases[] = {
      {"the script names the service's host", "/servicio.pac", true},
      {"the script names another host", "/otro.pac", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(options.write({kInternetDirect | kInternetPacUrl, "", "", pac.url() + c.pac_path}));
    upload_the_systems_way(c.through_squid);
  }
}

// A company's root in the user's ROOT store: what an inspecting proxy
// shows, signed by it, is refused while the system's roots do not count,
// and taken once they do.
TEST_F(ProxyUploadTest, TheInspectingRootInTheUsersRootStoreCountsWithTheOption) {
  if (const std::optional<std::string> missing = system_settings_missing()) {
    GTEST_SKIP() << "places a root in Windows' ROOT store, " << *missing
                 << "; AnInspectingProxyNeedsTheSystemsRoots tests those under test_proxy.sh "
                    "--system-roots";
  }
  std::string ca;
  ASSERT_TRUE(platform::read_file(squid.bump_ca, &ca).ok);
  // Before any upload: the program reads the system's roots at the first
  // exchange that counts them and keeps them for minutes, so no earlier
  // test of this program counts them on Windows.
  const ScopedStoreCertificate placed("ROOT", ca);
  ASSERT_EQ(placed.problem(), "");
  for (bool system_roots : {false, true}) {
    SCOPED_TRACE(system_roots ? "counted" : "not counted");
    TestService service(TestTls::trusted, 0, squid.host);
    take_uploads(service);
    NetworkSettings red = manual(proxy_url(squid.bump_port));
    red.system_roots = system_roots;
    UploadRecord r =
        upload_file(upload_context(*program(service, red)), "x.csv", Origin::manual, "a;b\n");
    if (system_roots) {
      EXPECT_EQ(r.estado, Outcome::uploaded) << r.mensaje;
      EXPECT_EQ(service.requests().size(), 1u);
    } else {
      EXPECT_EQ(r.estado, Outcome::network_error);
      EXPECT_TRUE(r.mensaje.starts_with("El certificado de " + url_host(service.url()) +
                                        kUntrustedInspection))
          << r.mensaje;
      EXPECT_TRUE(service.requests().empty());
    }
  }
}

}  // namespace
