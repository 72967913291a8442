#include "upload/upload.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "core/app_state.h"
#include "core/network_settings.h"
#include "net/http_client.h"
#include "platform/test_process.h"
#include "platform/test_temp_dir.h"
#include "upload/service_client.h"
#include "upload/test_service.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using net::header_value;
namespace fs = std::filesystem;

const std::string kPath = "/api/v1/edi/upload";
const char kSummary[] = R"({"summary":{"published":12,"pending":0,"rejected":1,"failed":0}})";
const char kSummaryMessage[] = "CSV: 12 publicados, 0 pendientes, 1 rechazados, 0 con error";

// Whether `mensaje` tells of `t` at the host of `url` first, and ends with
// that URL and the library's words in parentheses.
testing::AssertionResult tells(const std::string& mensaje, Trouble t, const std::string& url) {
  const std::string head = sentence_start(trouble_text(t, {.host = url_host(url)}).what) + ".";
  if (!mensaje.starts_with(head)) {
    return testing::AssertionFailure() << mensaje << "\ndoes not start with " << head;
  }
  if (mensaje.find(" (" + url) == std::string::npos || !mensaje.ends_with(")")) {
    return testing::AssertionFailure() << mensaje << "\ndoes not end with (" << url << "...)";
  }
  return testing::AssertionSuccess();
}

// Time-outs short enough that a test that runs into them by mistake ends
// soon, long enough for a slow sanitizer build.
net::HttpLimits quick() {
  net::HttpLimits o;
  o.connect_timeout = 10s;
  o.stall_timeout = 10s;
  o.total_timeout = 20s;
  return o;
}

std::string boundary_of(const TestRequest& r) {
  std::string_view type = header_value(r.headers, "Content-Type").value_or("");
  const std::string_view prefix = "multipart/form-data; boundary=";
  return type.starts_with(prefix) ? std::string(type.substr(prefix.size())) : std::string();
}

std::string expected_body(const std::string& boundary, std::string_view quoted_name,
                          std::string_view content) {
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
         std::string(quoted_name) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
         std::string(content) + "\r\n--" + boundary + "--\r\n";
}

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override { use_api_url(service.url()); }

  void use_api_url(const std::string& url) {
    Settings s;
    s.api_url = url;
    s.api_key = "clave-secreta";
    state = make_app_state(dir.path(), s);
  }

  // The context of an upload now, with these limits.
  UploadContext context(const net::HttpLimits& options = quick()) {
    UploadContext ctx = upload_context(*state);
    ctx.limits = options;
    return ctx;
  }

  // Uploads and checks that the attempt left exactly its record in the
  // history.
  UploadRecord upload(std::string_view bytes, const std::string& name = "datos.csv",
                      const net::HttpLimits& options = quick()) {
    const size_t before = history_read(dir.path(), 1000).size();
    UploadRecord r = upload_file(context(options), name, Origin::manual, bytes);
    std::vector<UploadRecord> history = history_read(dir.path(), 1000);
    EXPECT_EQ(history.size(), before + 1);
    if (!history.empty()) {
      EXPECT_EQ(history.front(), r);
    }
    EXPECT_EQ(r.fichero, name);
    EXPECT_EQ(r.origen, Origin::manual);
    return r;
  }

  TempDir dir;
  TestService service;
  std::shared_ptr<AppState> state;
};

TEST_F(UploadTest, SendsTheExactMultipartRequest) {
  service.on(kPath, test_reply(201, kSummary));
  const std::string content = "a;b\r\n1;2\n\0fin"s;
  const uint64_t before = now_secs();
  UploadRecord r = upload(content, "informe \u00F1and\u00FA.csv");
  const uint64_t after = now_secs();

  EXPECT_EQ(r.estado, Outcome::uploaded);
  EXPECT_EQ(r.http, 201);
  EXPECT_EQ(r.mensaje, kSummaryMessage);
  EXPECT_GE(r.ts, static_cast<int64_t>(before));
  EXPECT_LE(r.ts, static_cast<int64_t>(after));

  std::vector<TestRequest> seen = service.requests();
  ASSERT_EQ(seen.size(), 1u);
  const TestRequest& q = seen[0];
  EXPECT_TRUE(q.raw.starts_with("POST " + kPath + " HTTP/1.1\r\n"));
  std::set<std::string> names;
  for (const auto& [name, value] : q.headers) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"Host", "User-Agent", "Accept", "X-Api-Key",
                                          "Content-Type", "Content-Length"}));
  EXPECT_EQ(header_value(q.headers, "Host"), "127.0.0.1:" + std::to_string(service.port()));
  EXPECT_TRUE(header_value(q.headers, "User-Agent").value_or("").starts_with("libcurl/"));
  EXPECT_EQ(header_value(q.headers, "Accept"), "*/*");
  EXPECT_EQ(header_value(q.headers, "X-Api-Key"), "clave-secreta");

  const std::string boundary = boundary_of(q);
  bool from_clock = false;
  for (uint64_t t = before; t <= after; ++t)
    from_clock |= boundary == "----brivola" + std::to_string(t);
  EXPECT_TRUE(from_clock) << boundary;
  EXPECT_EQ(q.body(), expected_body(boundary, "informe \u00F1and\u00FA.csv", content));
  EXPECT_EQ(header_value(q.headers, "Content-Length"), std::to_string(q.body().size()));
}

TEST_F(UploadTest, EmptyFileIsAPartWithoutContent) {
  service.on(kPath, test_reply(200));
  UploadRecord r = upload("");
  EXPECT_EQ(r.estado, Outcome::uploaded);
  EXPECT_EQ(r.mensaje, "");
  TestRequest q = service.requests().at(0);
  EXPECT_EQ(q.body(), expected_body(boundary_of(q), "datos.csv", ""));
}

TEST_F(UploadTest, QuoteAndLineBreaksOfTheNameAreEscapedInTheRequestOnly) {
  service.on(kPath, test_reply(201));
  struct Case {
    std::string name;
    std::string quoted;
  } cases[] = {
      {"a\"b.csv", "a%22b.csv"},
      {"x\r\nContent-Type: text/html\r\n\r\n.csv",
       "x%0D%0AContent-Type: text/html%0D%0A%0D%0A.csv"},
      {"dir\\sub/\u20AC 100%.csv", "dir\\sub/\u20AC 100%.csv"},
  };
  for (const Case& c : cases) {
    UploadRecord r = upload("x", c.name);
    EXPECT_EQ(r.fichero, c.name);
    TestRequest q = service.requests().back();
    EXPECT_EQ(q.body(), expected_body(boundary_of(q), c.quoted, "x")) << c.name;
  }
}

TEST_F(UploadTest, FileHoldingTheDelimiterGetsALongerBoundary) {
  service.on(kPath, test_reply(201));
  // Delimiters for this second and the next few, so that the clock cannot
  // step past them during the test.
  std::string content = "inicio\r\n";
  for (uint64_t t = now_secs(); t < now_secs() + 5; ++t) {
    content += "------brivola" + std::to_string(t) + "\r\n";
  }
  content += "fin";
  UploadRecord r = upload(content);
  EXPECT_EQ(r.estado, Outcome::uploaded);
  TestRequest q = service.requests().at(0);
  const std::string boundary = boundary_of(q);
  EXPECT_NE(content.find("--" + boundary.substr(0, boundary.rfind('-'))), std::string::npos);
  EXPECT_EQ(content.find("--" + boundary), std::string::npos) << boundary;
  EXPECT_EQ(q.body(), expected_body(boundary, "datos.csv", content));
}

// From a file, the delimiter is found as the bytes go out: that request
// stops before its body is whole, so the service never has it, and the file
// goes once, whole, with a longer boundary.
TEST_F(UploadTest, FileHoldingTheDelimiterGetsALongerBoundaryAndGoesOnce) {
  service.on(kPath, test_reply(201));
  std::string content(3 << 20, 'x');  // several reads of the client
  for (uint64_t t = now_secs(); t < now_secs() + 5; ++t) {
    content += "------brivola" + std::to_string(t) + "\r\n";
  }
  content += "fin";
  const platform::path file = dir.path() / "grande.csv";
  ASSERT_TRUE(platform::replace_file(file, content, false).ok);
  UploadRecord r = upload_file_at(context(), "grande.csv", Origin::automatic, file);
  EXPECT_EQ(r.estado, Outcome::uploaded) << r.mensaje;
  EXPECT_EQ(history_read(dir.path(), 10).size(), 1u);
  std::vector<TestRequest> seen = service.requests();
  ASSERT_EQ(seen.size(), 1u);
  const std::string boundary = boundary_of(seen[0]);
  EXPECT_EQ(content.find("--" + boundary), std::string::npos) << boundary;
  EXPECT_EQ(seen[0].body(), expected_body(boundary, "grande.csv", content));
}

TEST_F(UploadTest, ProxySettingsOfTheEnvironmentAreIgnored) {
  // Every proxy variable points at a port where nothing listens: an upload
  // that used one would fail.
  const char* const vars[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                              "HTTPS_PROXY", "all_proxy",  "ALL_PROXY"};
  const std::string nowhere = unreachable_url();
  for (const char* v : vars) test_set_env(v, nowhere);
  test_set_env("no_proxy", "");
  test_set_env("NO_PROXY", "");
  service.on(kPath, test_reply(201, kSummary));
  UploadRecord r = upload("x");
  for (const char* v : vars) test_set_env(v, "");
  EXPECT_EQ(r.estado, Outcome::uploaded) << r.mensaje;
  EXPECT_EQ(service.requests().size(), 1u);
}

TEST_F(UploadTest, FallsBackToTheSecondBaseOn404) {
  use_api_url(service.url() + "/portal/");
  service.on("/portal" + kPath, test_reply(404, "no aqu\u00ED"));
  service.on(kPath, test_reply(201, kSummary));
  UploadRecord r = upload("x");
  EXPECT_EQ(r.estado, Outcome::uploaded);
  EXPECT_EQ(r.http, 201);
  EXPECT_EQ(r.mensaje, kSummaryMessage);
  std::vector<TestRequest> seen = service.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/portal" + kPath);
  EXPECT_EQ(seen[1].target, kPath);
  // Both attempts carry the same body.
  EXPECT_EQ(seen[0].body(), seen[1].body());
}

TEST_F(UploadTest, TriesThePortalBaseSecond) {
  service.on("/portal" + kPath, test_reply(200, R"({"status":"ok"})"));
  UploadRecord r = upload("x");
  EXPECT_EQ(r.estado, Outcome::uploaded);
  EXPECT_EQ(r.mensaje, "ok");
  std::vector<TestRequest> seen = service.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, kPath);
  EXPECT_EQ(seen[1].target, "/portal" + kPath);
}

TEST_F(UploadTest, OutcomesOfTheTwoBases) {
  const std::string kCut =
      "La conexi\u00F3n con {h} se cort\u00F3 sin respuesta. Vuelve a intentarlo; si se repite, "
      "revisa la red o el proxy. ";
  TestReply dropped;
  dropped.drop = true;
  const std::string big(net::kMaxAnswerBody, 'x');
  struct Case {
    const char* what;
    TestReply first;
    std::optional<TestReply> second;  // nothing: must not be tried
    Outcome estado;
    unsigned http;
    std::string mensaje;  // "{2}" stands for the second URL
    bool whole = true;    // else the message only starts so
  } cases[] = {
      {"both 404", test_reply(404), test_reply(404), Outcome::network_error, 0,
       "El servicio no est\u00E1 en {h} (HTTP 404). Comprueba la direcci\u00F3n del servicio "
       "(settings.json o MARBO_API_URL). (HTTP 404 en {2})"},
      {"500 is the answer, and no verdict on the file",
       test_reply(500, "  fallo interno\n"),
       {},
       Outcome::network_error,
       500,
       "El servicio fall\u00F3 con datos.csv (HTTP 500). Vuelve a enviarlo m\u00E1s tarde; si "
       "sigue fallando, avisa al soporte de Marbo. ({1}: fallo interno)"},
      {"refusal with detail",
       test_reply(422, R"({"status":5,"detail":"Formato no v\u00e1lido"})"),
       {},
       Outcome::rejected,
       422,
       "Formato no v\u00E1lido"},
      {"first fails, second empty", dropped, test_reply(200), Outcome::uploaded, 200, ""},
      {"both fail", dropped, dropped, Outcome::network_error, 0, kCut + "({2}: ", false},
      {"404 then failure", test_reply(404), dropped, Outcome::network_error, 0,
       kCut + "({2}: ", false},
      // A 404 at the second address does not hide the first one's failure.
      {"failure then 404", dropped, test_reply(404), Outcome::network_error, 0,
       kCut + "({1}: ", false},
      {"body at the limit",
       test_reply(200, big),
       {},
       Outcome::uploaded,
       200,
       std::string(300, 'x') + "\u2026"},
      {"body over the limit", test_reply(422, big + "x"), {}, Outcome::rejected, 422, ""},
      {"invalid UTF-8",
       test_reply(400, "  no \xC3\x28 v\xE1lido \n"),
       {},
       Outcome::rejected,
       400,
       "no \uFFFD( v\uFFFDlido"},
  };
  for (const Case& c : cases) {
    TestService fresh;
    use_api_url(fresh.url());
    fresh.on(kPath, c.first);
    if (c.second) fresh.on("/portal" + kPath, *c.second);
    std::string mensaje = c.mensaje;
    if (size_t at = mensaje.find("{2}"); at != std::string::npos) {
      mensaje.replace(at, 3, fresh.url() + "/portal" + kPath);
    }
    if (size_t at = mensaje.find("{1}"); at != std::string::npos) {
      mensaje.replace(at, 3, fresh.url() + kPath);
    }
    if (size_t at = mensaje.find("{h}"); at != std::string::npos) {
      mensaje.replace(at, 3, url_host(fresh.url()));
    }
    UploadRecord r = upload("x");
    EXPECT_EQ(r.estado, c.estado) << c.what;
    EXPECT_EQ(r.http, c.http) << c.what;
    if (c.whole) {
      EXPECT_EQ(r.mensaje, mensaje) << c.what;
    } else {
      EXPECT_TRUE(r.mensaje.starts_with(mensaje)) << c.what << ": " << r.mensaje;
    }
    EXPECT_EQ(fresh.requests().size(), c.second ? 2u : 1u) << c.what;
  }
}

// What each answer says of the file, and of the service.
TEST_F(UploadTest, OnlyAVerdictOnTheFileIsOne) {
  TestReply dropped;
  dropped.drop = true;
  auto with_header = [](TestReply r, std::string name, std::string value) {
    r.headers.emplace_back(std::move(name), std::move(value));
    return r;
  };
  struct Case {
    const char* what;
    TestReply reply;  // at both base addresses
    Verdict verdict;
    unsigned http;
    std::optional<int64_t> retry_after_ms;
  } cases[] = {
      {"delivered", test_reply(201), Verdict::delivered, 201, {}},
      {"refused", test_reply(422), Verdict::refused, 422, {}},
      {"refused with 400", test_reply(400), Verdict::refused, 400, {}},
      {"key expired", test_reply(401), Verdict::key_refused, 401, {}},
      {"key without rights", test_reply(403), Verdict::key_refused, 403, {}},
      {"request time-out", test_reply(408), Verdict::busy, 408, {}},
      {"rate limit", with_header(test_reply(429), "Retry-After", "7"), Verdict::busy, 429, 7000},
      {"maintenance", with_header(test_reply(503), "retry-after", " 60 "), Verdict::busy, 503,
       60000},
      {"bad gateway", test_reply(502), Verdict::busy, 502, {}},
      {"gateway time-out", test_reply(504), Verdict::busy, 504, {}},
      {"this file fails", test_reply(500), Verdict::file_fault, 500, {}},
      {"not implemented", test_reply(501), Verdict::file_fault, 501, {}},
      {"a Retry-After that is no number nor date",
       with_header(test_reply(503), "Retry-After", "pronto"),
       Verdict::busy,
       503,
       {}},
      {"no such path at either address", test_reply(404), Verdict::wrong_address, 0, {}},
      {"no answer", dropped, Verdict::unreachable, 0, {}},
  };
  const fs::path file = dir / "datos.csv";
  write_test_file(file, "a;b\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestService fresh;
    use_api_url(fresh.url());
    fresh.on(kPath, c.reply);
    fresh.on("/portal" + kPath, c.reply);
    const platform::RangeFile open(file);
    const Attempt a = send_open_file(context(), "datos.csv", Origin::automatic, open);
    EXPECT_EQ(a.verdict, c.verdict);
    EXPECT_EQ(a.http, c.http);
    EXPECT_EQ(a.retry_after_ms, c.retry_after_ms);
    EXPECT_EQ(concerns_service(a.verdict), c.verdict != Verdict::delivered &&
                                               c.verdict != Verdict::refused &&
                                               c.verdict != Verdict::file_fault);
  }
}

// A sign-in or portal page of the network answers a POST with a redirect to
// itself: whatever it answers then, the service never had the file.
TEST_F(UploadTest, ARedirectToAnotherSiteIsNoReceipt) {
  TestService portal;
  portal.on("/login", test_reply(200, "<html>Inicie sesi\u00F3n</html>"));
  service.on(kPath, test_redirect(302, portal.url() + "/login"));
  UploadRecord r = upload("x");
  EXPECT_EQ(r.estado, Outcome::network_error);
  EXPECT_EQ(r.http, 200);
  EXPECT_TRUE(r.mensaje.starts_with("La petici\u00F3n acab\u00F3 en otro sitio")) << r.mensaje;
  EXPECT_EQ(service.requests().size(), 1u) << "the second address is not tried";
  // On the service's own origin a redirect is followed as before.
  service.on(kPath, test_redirect(303, "/recibido"));
  service.on("/recibido", test_reply(200, R"({"status":"recibido"})"));
  EXPECT_EQ(upload("x").estado, Outcome::uploaded);
}

// Records of files that stay in the watched folder say that they go again;
// those of the page, which the user sends again or not, do not.
TEST_F(UploadTest, ARecordOfAFileThatStaysSaysItGoesAgain) {
  service.on(kPath, test_reply(503));
  service.on("/portal" + kPath, test_reply(503));
  const UploadRecord page = upload_file(context(), "p.csv", Origin::manual, "x");
  const UploadRecord scan = upload_file(context(), "s.csv", Origin::automatic, "x");
  const std::string url = service.url() + "/api/v1/edi/upload";
  EXPECT_EQ(page.mensaje,
            "El servicio no est\u00E1 disponible (HTTP 503). Vuelve a intentarlo dentro de unos "
            "minutos. (" +
                url + ")");
  EXPECT_EQ(scan.mensaje,
            "El servicio no est\u00E1 disponible (HTTP 503). Se volver\u00E1 a enviar en el "
            "pr\u00F3ximo intento. (" +
                url + ")");
  EXPECT_EQ(scan.estado, Outcome::network_error);
  EXPECT_EQ(scan.http, 503);
}

TEST_F(UploadTest, UnreachablePortIsConnectionFailed) {
  const std::string url = unreachable_url();
  use_api_url(url);
  UploadRecord r = upload("x");
  EXPECT_EQ(r.estado, Outcome::network_error);
  EXPECT_EQ(r.http, 0);
  EXPECT_TRUE(tells(r.mensaje, Trouble::refused, url + "/portal" + kPath));
}

TEST_F(UploadTest, AddressesThatLeadNowhere) {
  struct Case {
    std::string api_url;
    Trouble trouble;
  } cases[] = {
      {"", Trouble::bad_address},
      {"http://exa mple", Trouble::bad_address},
      {"ftp://127.0.0.1", Trouble::bad_address},
      {"file:///tmp", Trouble::bad_address},
      {"http://nadie.invalid", Trouble::name_unknown},
  };
  for (const Case& c : cases) {
    use_api_url(c.api_url);
    UploadRecord r = upload("x");
    EXPECT_EQ(r.estado, Outcome::network_error);
    EXPECT_TRUE(tells(r.mensaje, c.trouble, c.api_url + "/portal" + kPath));
  }
}

// However long the words of an attempt (here an address of 6,000 bytes in
// a failure), the record handed back is the one appended, cut alike.
TEST_F(UploadTest, ALongMessageIsCutAlikeInTheAnswerAndTheHistory) {
  const std::string url = "ftp://127.0.0.1/" + std::string(6000, 'p');
  use_api_url(url);
  UploadRecord r = upload("x");
  const std::string whole =
      trouble_message(Trouble::bad_address, {.detail = url + "/portal" + kPath + ": "});
  EXPECT_EQ(r.mensaje.size(), kMostTextBytes);
  EXPECT_EQ(r.mensaje, whole.substr(0, kMostTextBytes - 3) + "\u2026");
  std::vector<UploadRecord> history = history_read(dir.path(), 10);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].mensaje, r.mensaje);
}

TEST_F(UploadTest, MalformedAnswers) {
  struct Case {
    std::string raw;
  } cases[] = {
      // The service closes after each answer. Where the head can be read it
      // says so; otherwise the next base's request could go out on the kept
      // connection just before the close arrives.
      {"HTTP/1.1 999 Raro\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n"},
      {"basura\r\n\r\n"},
      {
          "HTTP/1.1 200 OK\r\nSin dos puntos\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
      },
  };
  for (const Case& c : cases) {
    TestReply bad;
    bad.raw = c.raw;
    service.on(kPath, bad);
    service.on("/portal" + kPath, bad);
    UploadRecord r = upload("x");
    EXPECT_EQ(r.estado, Outcome::network_error);
    EXPECT_TRUE(tells(r.mensaje, Trouble::bad_answer, service.url() + "/portal" + kPath)) << c.raw;
  }
}

TEST_F(UploadTest, SeeOtherBecomesAGetWithoutBody) {
  for (unsigned status : {301u, 302u, 303u}) {
    service.on(kPath, test_redirect(status, "/recibido?n=1"));
    service.on("/recibido", test_reply(200, R"({"status":"aceptado","reference":"R1"})"));
    UploadRecord r = upload("contenido");
    EXPECT_EQ(r.estado, Outcome::uploaded);
    EXPECT_EQ(r.http, 200);
    EXPECT_EQ(r.mensaje, "aceptado \u00B7 ref R1");
    std::vector<TestRequest> seen = service.requests();
    const TestRequest& get = seen.back();
    EXPECT_EQ(get.method, "GET") << status;
    EXPECT_EQ(get.target, "/recibido?n=1");
    EXPECT_EQ(get.body(), "");
    EXPECT_FALSE(header_value(get.headers, "Content-Type"));
    EXPECT_FALSE(header_value(get.headers, "Content-Length"));
    EXPECT_EQ(header_value(get.headers, "X-Api-Key"), "clave-secreta");  // same origin
  }
}

TEST_F(UploadTest, TheKeyNeverLeavesTheServiceOrigin) {
  TestService other;
  service.on(kPath, test_redirect(302, other.url() + "/fuera"));
  other.on("/fuera", test_redirect(302, service.url() + "/vuelta"));
  service.on("/vuelta", test_reply(200));
  UploadRecord r = upload("x");
  EXPECT_EQ(r.estado, Outcome::uploaded);
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_FALSE(header_value(other.requests()[0].headers, "X-Api-Key"));
  // The chain's own origin was left once: the key is not sent again.
  EXPECT_FALSE(header_value(service.requests().back().headers, "X-Api-Key"));
}

TEST_F(UploadTest, TemporaryRedirectIsTheAnswer) {
  for (unsigned status : {307u, 308u, 300u, 304u}) {
    TestService fresh;
    use_api_url(fresh.url());
    fresh.on(kPath, test_redirect(status, "/otro"));
    UploadRecord r = upload("x");
    EXPECT_EQ(r.estado, Outcome::rejected);
    EXPECT_EQ(r.http, status);
    EXPECT_EQ(fresh.requests().size(), 1u) << status;
  }
}

TEST_F(UploadTest, FifthRedirectFails) {
  // Every path sends the client one step further.
  service.script([](const TestRequest& q) {
    std::string next = q.target.find("/paso") == 0 ? q.target + "x" : "/paso";
    return test_redirect(302, next);
  });
  UploadRecord r = upload("x");
  EXPECT_EQ(r.estado, Outcome::network_error);
  EXPECT_EQ(r.http, 0);
  EXPECT_TRUE(tells(r.mensaje, Trouble::too_many_redirects, service.url() + "/portal" + kPath));
  EXPECT_NE(r.mensaje.find(": at " + service.url() + "/pasoxxx"), std::string::npos) << r.mensaje;
  // Per base: the POST and four redirects followed.
  EXPECT_EQ(service.requests().size(), 10u);
}

TEST_F(UploadTest, FourthRedirectIsStillFollowed) {
  service.script([](const TestRequest& q) {
    if (q.target == "/paso4") return test_reply(201, R"({"status":"fin"})");
    std::string next =
        q.target == kPath ? "/paso1" : "/paso" + std::to_string(q.target.back() - '0' + 1);
    return test_redirect(303, next);
  });
  UploadRecord r = upload("x");
  EXPECT_EQ(r.estado, Outcome::uploaded);
  EXPECT_EQ(r.mensaje, "fin");
  EXPECT_EQ(service.requests().size(), 5u);
}

TEST_F(UploadTest, RedirectWithoutLocationIsTheAnswer) {
  service.on(kPath, test_reply(302, "sin destino"));
  UploadRecord r = upload("x");
  EXPECT_EQ(r.estado, Outcome::rejected);
  EXPECT_EQ(r.http, 302);
  EXPECT_EQ(r.mensaje, "sin destino");
}

TEST_F(UploadTest, RedirectToSomethingThatIsNotAUrl) {
  service.script([](const TestRequest&) { return test_redirect(302, "http://exa mple/"); });
  UploadRecord r = upload("x");
  EXPECT_EQ(r.estado, Outcome::network_error);
  EXPECT_TRUE(tells(r.mensaje, Trouble::bad_answer, service.url() + "/portal" + kPath));
}

TEST_F(UploadTest, SlowAnswerTimesOut) {
  TestReply slow = test_reply(200);
  slow.delay = 10s;
  service.script([slow](const TestRequest&) { return slow; });
  net::HttpLimits options = quick();
  options.stall_timeout = 1s;
  const auto start = std::chrono::steady_clock::now();
  UploadRecord r = upload("x", "datos.csv", options);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s) << "given up before any answer came";
  EXPECT_EQ(r.estado, Outcome::network_error);
  EXPECT_TRUE(tells(r.mensaje, Trouble::timed_out, service.url() + "/portal" + kPath));
}

// Over a slow line a large file takes far longer than a cap on the whole
// exchange would allow; while its bytes move the exchange goes on, and the
// file arrives.
TEST_F(UploadTest, ALargeFileOverASlowLineArrivesHoweverLongItTakes) {
  // The system's buffers take the whole file at once here; only the count
  // at the wire shows it trickle out.
  if (std::optional<std::string> wine = wine_version()) {
    GTEST_SKIP() << "Wine " << *wine << " has no SIO_TCP_INFO: a send that waits in the "
                 << "system's buffers shows no progress";
  }
  service.read_rate(256 * 1024);
  service.on(kPath, test_reply(201, kSummary));
  const std::string big(1 << 20, 'd');  // about 4 s at that rate
  net::HttpLimits options = quick();
  options.stall_timeout = 1s;
  options.total_timeout = 0ms;
  UploadRecord r = upload(big, "grande.csv", options);
  EXPECT_EQ(r.estado, Outcome::uploaded) << r.mensaje;
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_NE(service.requests()[0].body().find(big), std::string_view::npos);
}

TEST_F(UploadTest, BodyCutByTheTimeOutCountsAsEmpty) {
  TestReply slow = test_reply(200, R"({"status":"nunca visto"})");
  slow.body_delay = 5s;
  service.on(kPath, slow);
  net::HttpLimits options = quick();
  options.stall_timeout = 1s;
  UploadRecord r = upload("x", "datos.csv", options);
  EXPECT_EQ(r.estado, Outcome::uploaded);
  EXPECT_EQ(r.http, 200);
  EXPECT_EQ(r.mensaje, "");
}

TEST_F(UploadTest, TheTimeOutCoversTheWholeRedirectChain) {
  // Each step is well within the time-out; together they are not.
  service.script([](const TestRequest& q) {
    TestReply r = test_redirect(302, q.target == kPath ? "/a" : q.target + "a");
    if (q.target == "/aaa") r = test_reply(200);
    r.delay = 300ms;
    return r;
  });
  net::HttpLimits options = quick();
  options.total_timeout = 800ms;
  UploadRecord r = upload("x", "datos.csv", options);
  EXPECT_EQ(r.estado, Outcome::network_error);
  EXPECT_TRUE(tells(r.mensaje, Trouble::timed_out, service.url() + "/portal" + kPath));
}

TEST_F(UploadTest, CredentialsInTheAddressAreNotSent) {
  use_api_url("http://usuario:clave@127.0.0.1:" + std::to_string(service.port()));
  service.on(kPath, test_reply(201));
  UploadRecord r = upload("x");
  EXPECT_EQ(r.estado, Outcome::uploaded);
  EXPECT_FALSE(header_value(service.requests().at(0).headers, "Authorization"));
}

TEST_F(UploadTest, CredentialsInTheAddressNeverReachTheMessageOrHistory) {
  use_api_url("http://usuario:clave@127.0.0.1:" + std::to_string(service.port()));
  service.on(kPath, test_reply(404));
  service.on("/portal" + kPath, test_reply(404));
  UploadRecord r = upload("x");
  EXPECT_TRUE(r.mensaje.ends_with(
      "(HTTP 404 en http://127.0.0.1:" + std::to_string(service.port()) + "/portal" + kPath + ")"))
      << r.mensaje;
  EXPECT_EQ(read_test_file(history_path(dir.path())).find("clave@"), std::string::npos);
}

TEST_F(UploadTest, CredentialsInAnAddressThatDoesNotParseNeverReachTheMessageOrHistory) {
  struct Case {
    std::string api_url;
    std::string start;
  } cases[] = {
      {"https://user:secret@marbo.example:99999/portal",
       "https://marbo.example:99999" + kPath + ": "},
      {"https://user:secret@marbo.example:99999/a@b",
       "https://marbo.example:99999/a@b/portal" + kPath + ": "},
      {"user:secret@marbo.example/portal", "marbo.example" + kPath + ": "},
  };
  for (const Case& c : cases) {
    use_api_url(c.api_url);
    UploadRecord r = upload("x");
    EXPECT_EQ(r.estado, Outcome::network_error);
    EXPECT_NE(r.mensaje.find(" (" + c.start), std::string::npos) << r.mensaje;
    EXPECT_EQ(r.mensaje.find("secret"), std::string::npos) << r.mensaje;
  }
  EXPECT_EQ(read_test_file(history_path(dir.path())).find("secret"), std::string::npos);
}

TEST_F(UploadTest, KeyWithALineBreakIsNotSent) {
  Settings s = copy_settings(*state);
  s.api_key = "clave\r\nX-Inyectada: 1";
  state = make_app_state(dir.path(), s);
  service.on(kPath, test_reply(201));
  UploadRecord r = upload("x");
  EXPECT_EQ(r.estado, Outcome::network_error);
  EXPECT_TRUE(tells(r.mensaje, Trouble::bad_request, service.url() + "/portal" + kPath));
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(UploadTest, TrustedTlsService) {
  TestService tls(TestTls::trusted);
  use_api_url(tls.url());
  tls.on(kPath, test_reply(201, kSummary));
  net::HttpLimits options = quick();
  options.extra_roots_pem = test_root_pem();
  UploadRecord r = upload("x", "datos.csv", options);
  EXPECT_EQ(r.estado, Outcome::uploaded) << r.mensaje;
  EXPECT_EQ(r.mensaje, kSummaryMessage);
  ASSERT_EQ(tls.requests().size(), 1u);
  EXPECT_EQ(tls.requests()[0].sni, "localhost");
}

// Each is refused before a byte of the request (the key) leaves, and each
// cause is told apart: a chain that ends at a root nobody here trusts names
// that root, and the option that lets a company's own root count when it is
// off; a certificate for another name, or out of its dates, says so.
TEST_F(UploadTest, EachCauseOfAFailedCertificateIsTold) {
  struct Case {
    TestTls kind;
    bool root_known;
    bool system_roots;
    Trouble trouble;
    std::string subject;
  } cases[] = {
      {TestTls::untrusted, true, false, Trouble::tls_untrusted, "CN=Brivola rogue root"},
      // The system's roots do not hold a test's root either.
      {TestTls::untrusted, true, true, Trouble::tls_untrusted, "CN=Brivola rogue root"},
      {TestTls::wrong_name, true, false, Trouble::tls_name, ""},
      {TestTls::expired, true, false, Trouble::tls_expired, ""},
      // The machine's own store is consulted only when asked.
      {TestTls::trusted, false, false, Trouble::tls_untrusted, "CN=Brivola test root"},
  };
  for (const Case& c : cases) {
    TestService tls(c.kind);
    use_api_url(tls.url());
    NetworkSettings red;
    red.system_roots = c.system_roots;
    ASSERT_TRUE(save_network_settings(*state, red).ok);
    net::HttpLimits options = quick();
    if (c.root_known) options.extra_roots_pem = test_root_pem();
    UploadRecord r = upload("x", "datos.csv", options);
    EXPECT_EQ(r.estado, Outcome::network_error);
    const std::string url = tls.url() + "/portal" + kPath;
    const std::string start = trouble_message(c.trouble, {.host = url_host(url),
                                                          .subject = c.subject,
                                                          .system_roots = c.system_roots}) +
                              " (" + url + ": ";
    EXPECT_TRUE(r.mensaje.starts_with(start)) << r.mensaje << "\n" << start;
    EXPECT_TRUE(tls.requests().empty());
  }
}

TEST_F(UploadTest, ParallelUploadsEachLeaveTheirRecord) {
  // Over TLS too: the connections share one store of roots.
  TestService tls(TestTls::trusted);
  for (TestService* svc : {&service, &tls}) {
    TempDir own;
    Settings s = copy_settings(*state);
    s.api_url = svc->url();
    auto st = make_app_state(own.path(), s);
    net::HttpLimits options = quick();
    options.extra_roots_pem = svc == &tls ? test_root_pem() : "";
    svc->on(kPath, test_reply(201, kSummary));
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        UploadContext ctx = upload_context(*st);
        ctx.limits = options;
        upload_file(ctx, "f" + std::to_string(i), Origin::manual, std::string(100000, 'a' + i));
      });
    }
    for (auto& t : threads) t.join();
    std::vector<UploadRecord> history = history_read(own.path(), 100);
    ASSERT_EQ(history.size(), 4u);
    std::set<std::string> names;
    for (const UploadRecord& r : history) {
      names.insert(r.fichero);
      EXPECT_EQ(r.estado, Outcome::uploaded) << r.mensaje;
    }
    EXPECT_EQ(names.size(), 4u);
    EXPECT_EQ(svc->requests().size(), 4u);
  }
}

TEST_F(UploadTest, UploadsOneAfterAnotherShareOneConnection) {
  TestService tls(TestTls::trusted);
  for (TestService* svc : {&service, &tls}) {
    use_api_url(svc->url());
    net::HttpLimits options = quick();
    if (svc == &tls) options.extra_roots_pem = test_root_pem();
    svc->on(kPath, test_reply(201, kSummary));
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(upload("fichero " + std::to_string(i), "datos.csv", options).estado,
                Outcome::uploaded);
    }
    EXPECT_EQ(svc->requests().size(), 5u);
    EXPECT_EQ(svc->connections(), 1u) << svc->url();
  }
}

TEST_F(UploadTest, ServiceClosingTheKeptConnectionStillGetsEachFileOnce) {
  // A close the service announces, and one it does not: the client learns of
  // the second only from the connection itself, so the next upload starts
  // once the close is on its way. (Sent into the close, a request that went
  // out whole is never sent again; another test holds that case.)
  TestReply announced = test_reply(201, kSummary);
  announced.headers = {{"Connection", "close"}};
  announced.close = true;
  TestReply unannounced = test_reply(201, kSummary);
  unannounced.close = true;
  for (const TestReply& closing : {announced, unannounced}) {
    TestService svc;
    use_api_url(svc.url());
    svc.on(kPath, closing);
    EXPECT_EQ(upload("primero").estado, Outcome::uploaded);
    ASSERT_TRUE(svc.wait_closed(1, 10s));
    EXPECT_EQ(upload("segundo").estado, Outcome::uploaded);
    std::vector<TestRequest> seen = svc.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[0].body().find("primero"), std::string_view::npos);
    EXPECT_NE(seen[1].body().find("segundo"), std::string_view::npos);
    EXPECT_EQ(svc.connections(), 2u);
  }
}

TEST_F(UploadTest, RequestSentWholeOnAKeptConnectionThatDiesIsNotSentAgain) {
  service.on(kPath, test_reply(201, kSummary));
  EXPECT_EQ(upload("primero").estado, Outcome::uploaded);
  // The service takes the whole request and goes without answering: it may
  // have kept the file, so sending it again could deliver it twice.
  TestReply drop;
  drop.drop = true;
  service.on(kPath, drop);
  UploadRecord r = upload("segundo");
  EXPECT_EQ(r.estado, Outcome::network_error);
  EXPECT_EQ(r.http, 0);
  std::vector<TestRequest> seen = service.requests();
  size_t copies = 0;
  for (const TestRequest& q : seen) copies += q.body().find("segundo") != std::string_view::npos;
  // Once to each base address, never twice to one.
  EXPECT_EQ(copies, 2u);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].target, kPath);
  EXPECT_EQ(seen[2].target, "/portal" + kPath);
}

TEST_F(UploadTest, RedirectToAnotherOriginGetsNoKeyOnAKeptConnection) {
  TestService other;
  service.on(kPath, test_redirect(302, other.url() + "/aceptado"));
  other.on("/aceptado", test_reply(200, kSummary));
  // Another site's answer is no receipt of the service's.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(upload("x").estado, Outcome::network_error);
  std::vector<TestRequest> seen = other.requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const TestRequest& q : seen) {
    EXPECT_FALSE(header_value(q.headers, "X-Api-Key")) << q.raw;
  }
  EXPECT_EQ(other.connections(), 1u);
  EXPECT_EQ(service.connections(), 1u);
  for (const TestRequest& q : service.requests()) {
    EXPECT_EQ(header_value(q.headers, "X-Api-Key"), "clave-secreta");
  }
}

TEST_F(UploadTest, FileIsReadAsItIsSentAndAgainForTheSecondBase) {
  // The delimiter lies across the edge where the file's reading for the
  // boundary turns to its next piece.
  service.on(kPath, test_reply(404));
  service.on("/portal" + kPath, test_reply(201, kSummary));
  const size_t edge = 1 << 20;
  std::string content(edge - 8, 'a');
  upload("x");  // learns this second's boundary
  const std::string boundary = boundary_of(service.requests().back());
  content += "--" + boundary + "-1 más";
  const platform::path file = dir.path() / "grande.bin";
  ASSERT_TRUE(platform::replace_file(file, content, false).ok);
  UploadRecord r = upload_file_at(context(), "grande.bin", Origin::manual, file);
  EXPECT_EQ(r.estado, Outcome::uploaded) << r.mensaje;
  std::vector<TestRequest> seen = service.requests();
  ASSERT_EQ(seen.size(), 4u);
  const std::string sent = boundary_of(seen[3]);
  if (sent.substr(0, boundary.size()) == boundary) {  // the same second
    EXPECT_EQ(sent, boundary + "-2");
  }
  EXPECT_EQ(seen[2].body(), expected_body(sent, "grande.bin", content));
  EXPECT_EQ(seen[3].body(), seen[2].body());
}

// While the service has the whole body and has not answered yet, the
// upload is in flight with all of the file's bytes sent, framing not
// counted; a redirect's GET that follows sends nothing and changes nothing.
// Once the answer is in, nothing travels.
TEST_F(UploadTest, TellsTheFileBytesSentWhileItTravels) {
  const std::string content(3 << 20, 'x');  // several pieces of the client
  const platform::path file = dir.path() / "grande.xml";
  ASSERT_TRUE(platform::replace_file(file, content, false).ok);
  struct Case {
    const char* what;
    bool redirect;
    bool from_file;
  } cases[] = {
      {"answer held back", false, false},
      {"answer after a redirect", true, true},
  };
  for (const Case& c : cases) {
    if (c.redirect) service.on(kPath, test_redirect(303, "/recibido"));
    // The service holds its answer until the test lets it go, so the file is
    // still travelling however long the body took to arrive.
    std::promise<void> arrived;
    std::future<void> whole = arrived.get_future();
    std::promise<void> release;
    std::shared_future<void> answer = release.get_future().share();
    service.script([&arrived, answer](const TestRequest&) {
      arrived.set_value();
      answer.wait();
      return test_reply(201, kSummary);
    });
    std::atomic<bool> ended = false;
    std::thread t([&] {
      UploadRecord r = c.from_file ? upload_file_at(context(), "grande.xml", Origin::manual, file)
                                   : upload_file(context(), "grande.xml", Origin::manual, content);
      EXPECT_EQ(r.estado, Outcome::uploaded) << c.what;
      ended = true;
    });
    std::vector<Sending> seen;
    auto look = [&] {
      if (std::optional<Sending> s = progress_view(state->progreso).sending) seen.push_back(*s);
    };
    while (!ended && whole.wait_for(2ms) == std::future_status::timeout) look();
    // The whole body is at the service, so the client handed it all over. Its
    // meter ticks at least once a second, and the answer still waits: ten
    // ticks without the whole count is a fault, not a slow machine.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!ended && std::chrono::steady_clock::now() < deadline &&
           (seen.empty() || seen.back().enviados < content.size())) {
      std::this_thread::sleep_for(2ms);
      look();
    }
    look();
    release.set_value();
    t.join();
    ASSERT_FALSE(seen.empty()) << c.what;
    for (size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].fichero, "grande.xml");
      EXPECT_EQ(seen[i].origen, Origin::manual);
      EXPECT_EQ(seen[i].total, content.size());
      if (i > 0) {
        EXPECT_GE(seen[i].enviados, seen[i - 1].enviados) << c.what;
      }
    }
    EXPECT_EQ(seen.back().enviados, content.size()) << c.what;
    EXPECT_FALSE(progress_view(state->progreso).sending) << c.what;
  }
}

TEST_F(UploadTest, FileThatCannotBeReadIsErrorRed) {
  UploadRecord r = upload_file_at(context(), "falta.csv", Origin::manual, dir.path() / "falta.csv");
  EXPECT_EQ(r.estado, Outcome::network_error);
  EXPECT_TRUE(service.requests().empty());
  EXPECT_EQ(history_read(dir.path(), 10).size(), 1u);
}

}  // namespace
