/*
 * Checks the request layer without a socket or a running server. The HandlerTest cases pass
 * requests through run() straight to handle_request, over an application state built in a
 * temporary folder. Their requests carry no Host header, so they exercise the routes and endpoints
 * but not the access rule. The RequestAllowed cases do the reverse: they hand request_allowed
 * hand-built requests with chosen headers and need no state, as the rule depends on the request
 * and the port alone.
 */
#include "api/handler.h"

#include <gtest/gtest.h>

#include "core/app_state.h"
#include "platform/test_temp_dir.h"

namespace {

using net::header_value;

// GoogleTest builds a new fixture for each TEST_F, so saved settings and a changed heartbeat do
// not pass from one test to the next. Within one test, successive run() calls share the same
// state.
class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings s = default_settings();
    s.api_url = "http://127.0.0.1:9";  // nothing listens: the probe fails at once
    state_ = make_app_state(dir_.path(), s);
  }
  Response run(const std::string& method, const std::string& target, net::HttpHeaders headers = {},
               std::string body = "") {
    // The braces fill Request's members in declaration order, the fifth being body_file. The rest
    // keep their defaults: arrival stays null, so the endpoint sees a body that has already come
    // whole, in memory.
    Request r{method, target, std::move(headers), std::move(body), {}};
    return handle_request(r, *state_);
  }
  // Declared before state_, and so destroyed after it: the fixture lets go of the state before the
  // folder object goes.
  TempDir dir_;
  std::shared_ptr<AppState> state_;
};

// The rows run in order on one state, so a row may see what earlier ones changed. The upload row
// sends no X-Filename, and its answer falls back to the name "fichero".
TEST_F(HandlerTest, EveryRouteReachesItsEndpoint) {
  const std::string json_type = "application/json; charset=utf-8";
  const std::string text_type = "text/plain; charset=UTF-8";
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    std::string type;
    const char* body_start;  // what only that endpoint answers
  } cases[] = {
      {"GET", "/", 200, "text/html; charset=utf-8", "<!"},
      {"GET", "/api/estado", 200, json_type, "{\"carpeta\":"},
      {"GET", "/api/ajustes", 200, json_type, "{\"api_key\":"},
      {"GET", "/api/red", 200, json_type, "{\"certificados_sistema\":"},
      {"GET", "/api/registro?n=5", 200, json_type, "["},
      {"GET", "/api/progreso", 200, json_type, "{}"},
      {"POST", "/api/ajustes", 200, json_type, "{\"api_key\":"},
      {"POST", "/api/red", 200, json_type, "{\"certificados_sistema\":"},
      {"POST", "/api/subir", 200, json_type, "{\"estado\":\"error-red\",\"fichero\":\"fichero\""},
      {"POST", "/api/reenviar", 400, json_type, "{\"error\":"},
      {"POST", "/api/vigilar", 204, text_type, ""},
      {"POST", "/api/rechazados-vistos", 204, text_type, ""},
      {"POST", "/api/escanear", 204, text_type, ""},
      {"POST", "/api/probar", 200, json_type, "{\"mensaje\":"},
      {"POST", "/api/salir", 204, text_type, ""},
  };
  for (const Case& c : cases) {
    // run() returns the answer without calling its `after`, so the quit row can be tested here
    // without ending the test process.
    Response r = run(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    // header_value gives an optional: an absent header compares unequal to the expected text and
    // fails the check.
    EXPECT_EQ(header_value(r.headers, "Content-Type"), c.type) << c.target;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // anything else gives npos.
    EXPECT_EQ(r.body.rfind(c.body_start, 0), 0u) << c.target << ": " << r.body;
    if (std::string_view(c.target) != "/") {
      EXPECT_EQ(header_value(r.headers, "Cache-Control"), std::nullopt) << c.target;
    }
    // Only the quit endpoint ends the process, after its answer is sent.
    EXPECT_EQ(static_cast<bool>(r.after), std::string_view(c.target) == "/api/salir");
  }
}

TEST_F(HandlerTest, StatusWithAQueryIsAHeartbeat) {
  state_->ultimo_latido = 0;
  EXPECT_EQ(run("GET", "/api/estado?x=1").status, 200u);
  EXPECT_GT(state_->ultimo_latido.load(), 0);
  // Back to 0, or the time stored by the status request above would hide whether the next two
  // requests store one.
  state_->ultimo_latido = 0;
  run("GET", "/");
  run("POST", "/api/vigilar", {}, R"({"on":false})");
  EXPECT_EQ(state_->ultimo_latido.load(), 0) << "only the status is a heartbeat";
}

TEST_F(HandlerTest, FirstFileNameHeaderInAnyCaseIsTheName) {
  Settings s = copy_settings(*state_);
  s.api_key = "";  // answered without any upload
  EXPECT_TRUE(save_settings(*state_, s).ok);
  // Matching case exactly, or taking the last header, would give "dos". The first one wins and its
  // %20 is decoded, which makes "uno .csv".
  Response r = run("POST", "/api/subir", {{"x-filename", "uno%20.csv"}, {"X-Filename", "dos"}});
  EXPECT_NE(r.body.find("\"fichero\":\"uno .csv\""), std::string::npos) << r.body;
}

TEST(RequestAllowed, PortMustMatchExactly) {
  Request r{"GET", "/", {{"Host", "127.0.0.1:8765"}}, "", {}};
  EXPECT_TRUE(request_allowed(r, 8765));
  EXPECT_FALSE(request_allowed(r, 8766));
  r.headers = {{"host", "localhost:8765"}};
  EXPECT_TRUE(request_allowed(r, 8765));
  // Equal to 8765 as a number, yet refused: the leading zero makes it a different text.
  r.headers = {{"Host", "127.0.0.1:08765"}};
  EXPECT_FALSE(request_allowed(r, 8765));
}

TEST(RequestAllowed, OtherSitesMayOpenThePageAndReachNothingElse) {
  struct Case {
    const char* method;
    const char* target;
    // An empty list stands for a client that sends neither Origin nor Sec-Fetch-Site, such as a
    // script.
    net::HttpHeaders browser;  // what a browser adds besides Host
    bool allowed;
  } cases[] = {
      // A link from another site, or a typed address, opens the page.
      {"GET", "/", {{"Sec-Fetch-Site", "cross-site"}}, true},
      {"GET", "/?desde=correo", {{"Sec-Fetch-Site", "cross-site"}}, true},
      {"GET", "/", {{"Sec-Fetch-Site", "none"}}, true},
      // Reading the API from another site's page tells it the key.
      {"GET", "/api/ajustes", {{"Sec-Fetch-Site", "cross-site"}}, false},
      {"GET", "/api/ajustes", {{"Sec-Fetch-Site", "same-site"}}, false},
      {"GET", "/api/ajustes", {{"Origin", "http://evil.example"}}, false},
      {"GET", "/api/ajustes", {{"Origin", "null"}}, false},
      {"GET", "/api/red", {{"Sec-Fetch-Site", "cross-site"}}, false},
      {"POST", "/api/red", {{"Origin", "http://evil.example"}}, false},
      // Nor may it put a chooser in front of the user.
      {"POST", "/api/elegir-carpeta", {{"Sec-Fetch-Site", "cross-site"}}, false},
      {"POST", "/api/reenviar", {{"Origin", "http://evil.example"}}, false},
      {"POST", "/api/reenviar", {{"Sec-Fetch-Site", "same-site"}}, false},
      {"GET", "/api/estado?x=1", {{"sec-fetch-site", "cross-site"}}, false},
      {"GET", "/api/registro?n=5", {{"Sec-Fetch-Site", "same-site"}}, false},
      {"HEAD", "/", {{"Sec-Fetch-Site", "cross-site"}}, false},
      {"POST", "/", {{"Sec-Fetch-Site", "cross-site"}}, false},
      // The page itself, a typed address and scripts of this machine.
      {"GET", "/api/ajustes", {{"Sec-Fetch-Site", "same-origin"}}, true},
      {"GET", "/api/ajustes", {{"Origin", "http://127.0.0.1:8765"}}, true},
      {"GET", "/api/ajustes", {{"Sec-Fetch-Site", "none"}}, true},
      {"GET", "/api/ajustes", {}, true},
      {"POST", "/api/ajustes", {{"Origin", "http://localhost:8765"}}, true},
      {"POST", "/api/red", {{"Sec-Fetch-Site", "same-origin"}}, true},
      {"POST", "/api/elegir-carpeta", {{"Sec-Fetch-Site", "same-origin"}}, true},
      {"POST", "/api/reenviar", {{"Sec-Fetch-Site", "same-origin"}}, true},
  };
  for (const Case& c : cases) {
    Request r{c.method, c.target, {{"Host", "127.0.0.1:8765"}}, "", {}};
    r.headers.insert(r.headers.end(), c.browser.begin(), c.browser.end());
    EXPECT_EQ(request_allowed(r, 8765), c.allowed)
        << c.method << " " << c.target << " " << ::testing::PrintToString(c.browser);
  }
}

}  // namespace
