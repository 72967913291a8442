// Uploads from a company network, beside the real squid that
// scripts/test_proxy.sh starts: straight out whatever the environment says
// unless asked, through the proxy the settings name or the one the system
// gives, signed in as asked, through one tunnel for many files, and refused
// with a reason a person can act on when the proxy or its inspecting root
// stands in the way. The proxy's password is in no text the program shows.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "api/test_http.h"
#include "core/app_state.h"
#include "core/network_settings.h"
#include "history/history.h"
#include "platform/platform.h"
#include "platform/test_process.h"
#include "platform/test_temp_dir.h"
#include "upload/test_service.h"
#include "upload/squid_test.h"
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

TEST_F(ProxyUploadTest, WithoutAProxySetTheEnvironmentsProxyIsNotUsed) {
  TestService service(TestTls::none, 0, squid.host);
  take_uploads(service);
  const std::string through = proxy_url(squid.open_port);
  ScopedEnv http_proxy("http_proxy", through), https_proxy("https_proxy", through);
  const size_t mark = squid_log_mark(squid);
  Reg r = upload_file(*program(service, NetworkSettings{}), "directo.csv", "auto", "a;b\n");
  EXPECT_EQ(r.estado, "subido") << r.mensaje;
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
    Reg r = upload_file(*program(service, manual(proxy_url(squid.open_port))), "via.csv", "auto",
                        "a;b\n");
    EXPECT_EQ(r.estado, "subido") << r.mensaje;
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
    Reg r = upload_file(*state, "f" + std::to_string(i) + ".csv", "auto", "a;b\n");
    ASSERT_EQ(r.estado, "subido") << r.mensaje;
  }
  EXPECT_EQ(service.requests().size(), 20u);
  EXPECT_EQ(service.connections(), 1u);
}

struct SignInCase {
  const char* name;
  uint16_t SquidSetup::*port;
  std::string credentials;
  std::string estado;
  std::string reason;  // what the message ends with after the proxy's address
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
      Reg r = upload_file(*state, "firmado.csv", "auto", "a;b\n");
      EXPECT_EQ(r.estado, c.estado) << r.mensaje;
      if (c.estado == "subido") {
        // Once, however many rounds the sign-in took.
        EXPECT_EQ(service.requests().size(), 1u);
        continue;
      }
      EXPECT_TRUE(service.requests().empty());
      EXPECT_TRUE(r.mensaje.ends_with("el proxy 127.0.0.1:" + std::to_string(port) + c.reason))
          << r.mensaje;
      // The password is in nothing the program keeps or shows.
      std::string history;
      platform::read_file(history_path(test.dir.path()), &history);
      EXPECT_EQ(history.find(kWrongPassword), std::string::npos);
    }
  }
}

const std::string kWanted = " pide iniciar sesi\u00F3n (407)";
const std::string kRefused = " no acept\u00F3 el inicio de sesi\u00F3n (407)";

TEST_F(ProxyUploadTest, BasicSignIn) {
  check_sign_in(
      *this,
      {
          {"right", &SquidSetup::basic_port,
           squid.basic_user + ":" + squid.basic_password + "@", "subido", ""},
          {"none", &SquidSetup::basic_port, "", "error-red", kWanted},
          {"wrong", &SquidSetup::basic_port, squid.basic_user + ":" + kWrongPassword + "@",
           "error-red", kRefused},
      });
}

TEST_F(ProxyUploadTest, DigestSignIn) {
  if (wine_version()) {
    GTEST_SKIP() << "Wine has no WDigest, the Windows package that libcurl's Digest goes "
                    "through when it signs in with the system's packages";
  }
  check_sign_in(
      *this,
      {
          {"right", &SquidSetup::digest_port,
           squid.digest_user + ":" + squid.digest_password + "@", "subido", ""},
          {"wrong", &SquidSetup::digest_port, squid.digest_user + ":" + kWrongPassword + "@",
           "error-red", kRefused},
      });
}

TEST_F(ProxyUploadTest, AProxyOutOfReachIsNamed) {
  TestService service(TestTls::trusted, 0, squid.host);
  take_uploads(service);
  // Nothing listens on the port after squid's last.
  const uint16_t nowhere = static_cast<uint16_t>(squid.bump_port + 1);
  Reg r = upload_file(*program(service, manual(proxy_url(nowhere))), "x.csv", "auto", "a;b\n");
  EXPECT_EQ(r.estado, "error-red");
  EXPECT_TRUE(r.mensaje.ends_with(": Connection Failed: no se pudo conectar con el proxy "
                                  "127.0.0.1:" +
                                  std::to_string(nowhere)))
      << r.mensaje;
}

// A proxy that inspects HTTPS shows the service a certificate of its own
// root: refused, naming that root and the option, until the system's roots
// count and hold it.
TEST_F(ProxyUploadTest, AnInspectingProxyNeedsTheSystemsRoots) {
  TestService service(TestTls::trusted, 0, squid.host);
  take_uploads(service);
  NetworkSettings red = manual(proxy_url(squid.bump_port));
  red.system_roots = squid.system_roots;
  Reg r = upload_file(*program(service, red), "x.csv", "auto", "a;b\n");
  if (squid.system_roots) {
    EXPECT_EQ(r.estado, "subido") << r.mensaje;
    EXPECT_EQ(service.requests().size(), 1u);
    return;
  }
  EXPECT_EQ(r.estado, "error-red");
  EXPECT_TRUE(r.mensaje.ends_with(
      ": Connection Failed: el certificado lo emiti\u00F3 una ra\u00EDz en la que no se "
      "conf\u00EDa: CN=Brivola proxy CA,O=Brivola prueba; una red que inspecciona HTTPS "
      "necesita \"Confiar en los certificados del sistema\""))
      << r.mensaje;
  EXPECT_TRUE(service.requests().empty());
}

// On Linux the system's proxy is the environment's, through libproxy, with
// its own list of addresses to reach directly.
TEST_F(ProxyUploadTest, TheSystemsProxyAndItsExceptions) {
  if (wine_version()) {
    GTEST_SKIP() << "sets Linux's proxy variables; Windows takes its proxy from Internet "
                    "Options, which SystemProxyWin32 tests";
  }
  NetworkSettings red;
  red.proxy = ProxyMode::system;
  for (bool excepted : {false, true}) {
    SCOPED_TRACE(excepted ? "no_proxy" : "http_proxy");
    // A service of its own each time: the system's answer is kept a while
    // per address.
    TestService service(TestTls::none, 0, squid.host);
    take_uploads(service);
    ScopedEnv http_proxy("http_proxy", proxy_url(squid.open_port));
    ScopedEnv no_proxy("no_proxy", excepted ? squid.host : "");
    const size_t mark = squid_log_mark(squid);
    Reg r = upload_file(*program(service, red), "sistema.csv", "auto", "a;b\n");
    EXPECT_EQ(r.estado, "subido") << r.mensaje;
    ASSERT_NO_FATAL_FAILURE(wait_for_sentinel(mark));
    EXPECT_EQ(logged_for(squid, mark, service), !excepted);
  }
}

}  // namespace
