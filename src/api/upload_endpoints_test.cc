/*
 * Drives post_subir, post_reenviar and post_probar directly, with no web page, against a scripted
 * local service. A test sets the service's replies, calls the endpoint, then compares the JSON
 * answer with the requests the service received and the records in the history. The state is
 * rebuilt over one data directory whenever the settings change, so records written earlier in a
 * test are still there to be counted. ResendTest adds a watched folder with its rechazados
 * directory, where files are put by hand before they are asked for again.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "api/endpoints.h"
#include "base/trouble_text.h"
#include "core/app_state.h"
#include "history/history.h"
#include "platform/test_temp_dir.h"
#include "upload/test_service.h"

namespace {

using net::header_value;

// Paths under the configured address. Where that address answers 404, the same path is tried under
// "/portal", which is why several tests set replies at both.
const std::string kUpload = "/api/v1/edi/upload";
const std::string kHealth = "/api/health";
const char kMissingKey[] = "Falta la clave de API \u2014 ponla en Configuraci\u00F3n.";

class UploadEndpointsTest : public ::testing::Test {
 protected:
  void SetUp() override { configure(service.url(), "clave"); }

  // Replaces the whole state but keeps the data directory. The settings start from a bare
  // Settings, so a watched folder set earlier would be lost; tests that need one change the
  // settings in place.
  void configure(const std::string& api_url, const std::string& api_key) {
    Settings s;
    s.api_url = api_url;
    s.api_key = api_key;
    state = make_app_state(dir.path(), s);
  }

  // A body that is not JSON becomes a null value, so the comparisons that follow fail instead of
  // the parse ending the test.
  json answer_of(const Response& r) {
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(header_value(r.headers, "Content-Type"), "application/json; charset=utf-8");
    return json_parse(r.body).value_or(json());
  }

  // Members are destroyed in reverse order, so the fixture lets go of the state before the service
  // and the directory it was built on.
  TempDir dir;
  TestService service;
  std::shared_ptr<AppState> state;
};

TEST_F(UploadEndpointsTest, MissingKeyIsAnsweredWithoutSendingOrRecording) {
  // Blank means more than empty: ASCII white space counts, and so do the no-break space and the
  // ideographic space in UTF-8. A key made only of these must be treated as no key.
  for (const char* key : {"", " \t\r\n", "\u00A0\u3000"}) {
    configure(service.url(), key);
    Response r = post_subir(*state, "informe.csv", {.bytes = "datos"});
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, std::string(R"({"estado":"error-red","fichero":"informe.csv","http":0,)") +
                          R"("mensaje":")" + kMissingKey + R"(","motivo":"clave"})");
  }
  // Checked after the loop, so one request or record from any of the three keys would show here.
  EXPECT_TRUE(service.requests().empty());
  EXPECT_TRUE(history_read(dir.path(), 10).empty());
}

TEST_F(UploadEndpointsTest, FileNameDecoding) {
  configure(service.url(), "");  // the missing-key answer shows the decoded name
  // A percent sign is decoded only when two hex digits follow it. In "100%4" just one character is
  // left, so the text stays as it is; in "%4g" the second is no digit. "%C3%28x" gives the bytes
  // C3 28 and "x"; C3 cannot be followed by "(", so it alone becomes U+FFFD. A plus sign is not a
  // space, path separators are kept, and "%00a" needs an explicit length because its first byte is
  // zero.
  struct Case {
    std::string header;
    std::string name;
  } cases[] = {
      {"", "fichero"},
      {"datos.csv", "datos.csv"},
      {"%E2%82%AC%20precios.csv", "\u20AC precios.csv"},
      {"%e2%82%ac%20precios.csv", "\u20AC precios.csv"},
      {"%41%62%63", "Abc"},
      {"a%2Bb+c", "a+b+c"},
      {"100%", "100%"},
      {"100%4", "100%4"},
      {"%4", "%4"},
      {"%zz.csv", "%zz.csv"},
      {"%4g", "%4g"},
      {"%C3%28x", "\uFFFD(x"},
      {"%FF", "\uFFFD"},
      {"..%2F..%2Fetc%5Cpasswd", "../../etc\\passwd"},
      {"carpeta/sub\\f.csv", "carpeta/sub\\f.csv"},
      {"%22%0D%0A", "\"\r\n"},
      {"%00a", std::string("\0a", 2)},
  };
  for (const Case& c : cases) {
    json answer = answer_of(post_subir(*state, c.header, {.bytes = "x"}));
    EXPECT_EQ(answer["fichero"], c.name) << c.header;
  }
}

TEST_F(UploadEndpointsTest, EveryAttemptLeavesOneRecordEqualToTheAnswer) {
  // The second reply waits under "/portal" and differs from the first in the first three cases, so
  // trying it by mistake would change the answer: 201 followed by 500 must still be "subido". Only
  // a 404 moves on, and when both addresses give 404 the answer carries http 0, not 404.
  struct Case {
    TestReply first;
    TestReply second;
    const char* estado;
    unsigned http;
  } cases[] = {
      {test_reply(201, R"({"summary":{"published":2}})"), test_reply(500), "subido", 201},
      {test_reply(422, "formato"), test_reply(201), "rechazado", 422},
      {test_reply(500, "fallo"), test_reply(201), "error-red", 500},
      {test_reply(404), test_reply(404), "error-red", 0},
  };
  size_t records = 0;
  for (const Case& c : cases) {
    service.on(kUpload, c.first);
    service.on("/portal" + kUpload, c.second);
    json answer = answer_of(post_subir(*state, "a%20b.csv", {.bytes = "contenido"}));
    // Four keys and no more: "motivo" belongs to the missing-key answer alone.
    EXPECT_EQ(answer.size(), 4u);
    EXPECT_EQ(answer["estado"], c.estado);
    EXPECT_EQ(answer["http"], c.http);
    EXPECT_EQ(answer["fichero"], "a b.csv");

    std::vector<UploadRecord> history = history_read(dir.path(), 100);
    // Counts across the cases: the history must grow by exactly one each time, and its front is
    // the newest record, the one this answer came from.
    ASSERT_EQ(history.size(), ++records);
    const UploadRecord& r = history.front();
    EXPECT_EQ(r.origen, Origin::manual);
    EXPECT_EQ(answer["estado"], std::string(estado_text(r)));
    EXPECT_EQ(answer["fichero"], r.fichero);
    EXPECT_EQ(answer["http"], r.http);
    EXPECT_EQ(answer["mensaje"], r.mensaje);
  }
}

// The empty name header becomes "fichero", and the message joins the service's status and
// reference. The body is compared as text because parsing it would hide spacing and key order.
TEST_F(UploadEndpointsTest, AnswerIsCompactWithKeysInOrder) {
  service.on(kUpload, test_reply(201, R"({"status":"aceptado","reference":"R1"})"));
  Response r = post_subir(*state, "", {.bytes = ""});
  EXPECT_EQ(r.body,
            R"({"estado":"subido","fichero":"fichero","http":201,"mensaje":"aceptado · ref R1"})");
}

TEST_F(UploadEndpointsTest, EmptyBodyIsSentAsAnEmptyFile) {
  service.on(kUpload, test_reply(201));
  answer_of(post_subir(*state, "vacio.csv", {.bytes = ""}));
  std::vector<TestRequest> seen = service.requests();
  ASSERT_EQ(seen.size(), 1u);
  std::string_view body = seen[0].body();
  // The first pair of line ends closes the part's headers, and the next one, straight before the
  // dashes, opens the boundary. Nothing between them means the file was sent with no bytes, not
  // left out.
  EXPECT_NE(
      body.find("filename=\"vacio.csv\"\r\nContent-Type: application/octet-stream\r\n\r\n\r\n--"),
      std::string_view::npos)
      << body;
}

// A refused file of the watched folder, sent again from the history.
class ResendTest : public UploadEndpointsTest {
 protected:
  // Stands in for the base SetUp instead of adding to it, so the state is made once, with the
  // watched folder already set.
  void SetUp() override {
    Settings s;
    s.api_url = service.url();
    s.api_key = "clave";
    s.carpeta = watched.path().string();
    state = make_app_state(dir.path(), s);
    std::filesystem::create_directories(rechazados);
  }
  Response resend(const std::string& name) {
    // Dumping through the JSON library escapes backslashes and zero bytes, so odd names reach the
    // endpoint exactly as the test wrote them.
    return post_reenviar(*state, json{{"fichero", name}}.dump());
  }

  // The two paths below are built from this one, so it must stay declared first.
  TempDir watched;
  std::filesystem::path uploaded = watched.path() / "uploaded";
  std::filesystem::path rechazados = uploaded / "rechazados";
};

TEST_F(ResendTest, FilesTheFileByTheNewVerdictWithANewRecord) {
  struct Case {
    TestReply reply;
    const char* estado;
    bool in_uploaded;
  } cases[] = {
      {test_reply(201, R"({"status":"aceptado"})"), "subido", true},
      {test_reply(422, R"({"detail":"Formato no v\u00e1lido"})"), "rechazado", false},
      {test_reply(503), "error-red", false},
  };
  size_t records = 0;
  for (const Case& c : cases) {
    // A delivered file ends up in "uploaded". Left there, the 201 case's copy would make the 422
    // case look delivered, so each case starts with the file in "rechazados" alone.
    std::filesystem::remove(uploaded / "pedido.csv");
    write_test_file(rechazados / "pedido.csv", "UNA:+.? ");
    service.on(kUpload, c.reply);
    json answer = answer_of(resend("pedido.csv"));
    EXPECT_EQ(answer["estado"], c.estado);
    EXPECT_EQ(answer["fichero"], "pedido.csv");
    EXPECT_NE(service.requests().back().body().find("UNA:+.? "), std::string_view::npos);
    EXPECT_EQ(std::filesystem::exists(uploaded / "pedido.csv"), c.in_uploaded) << c.estado;
    // The opposite of the line above: the file is in one place or the other, never in both or
    // neither. After a 503 it stays in "rechazados", where it can be asked for again.
    EXPECT_EQ(std::filesystem::exists(rechazados / "pedido.csv"), !c.in_uploaded) << c.estado;
    std::vector<UploadRecord> history = history_read(dir.path(), 100);
    ASSERT_EQ(history.size(), ++records);
    EXPECT_EQ(history.front().fichero, "pedido.csv");
    EXPECT_EQ(history.front().origen, Origin::manual);
    EXPECT_EQ(answer["estado"], std::string(estado_text(history.front())));
    EXPECT_EQ(answer["mensaje"], history.front().mensaje);
  }
}

// The name picks a file: nothing but a regular file of "rechazados" itself
// is ever sent.
TEST_F(ResendTest, NamesThatLeaveRechazadosAreRefused) {
  // Real files are placed where the bad names lead: "../x" is the one in "uploaded" and "../../x"
  // the one in the watched folder. A refusal therefore comes from the name itself and not from a
  // file that happens to be missing.
  write_test_file(watched.path() / "x", "fuera");
  write_test_file(uploaded / "x", "fuera");
  std::filesystem::create_directories(rechazados / "a");
  write_test_file(rechazados / "a" / "b", "dentro, más abajo");
  std::filesystem::create_directories(rechazados / "carpeta.csv");
  // A name that is not a plain file name gets 400 before anything is looked up. A plain name with
  // no regular file behind it gets 404, which includes the directories "a" and "carpeta.csv".
  struct Case {
    std::string name;
    unsigned status;
  } cases[] = {
      {"../x", 400},
      {"../../x", 400},
      {"..\\x", 400},
      {"a/b", 400},
      {"a\\b", 400},
      {"/etc/passwd", 400},
      {(watched.path() / "x").string(), 400},
      {"", 400},
      {".", 400},
      {"..", 400},
      {".. ", 400},
      {"...", 400},
      {" ", 400},
      {std::string("x\0.csv", 6), 400},
      {"nunca.csv", 404},
      {"carpeta.csv", 404},
      {"a", 404},
  };
  for (const Case& c : cases) {
    Response r = resend(c.name);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_TRUE(json_parse(r.body).value_or(json()).contains("error")) << c.name;
  }
  // A name with a drive of its own on Windows, a plain one elsewhere.
  EXPECT_NE(resend("C:x").status, 200u);
  // One body for each way the first check can fail: text that does not parse ("" and "{"), a value
  // that is no object, a name that is no string, and an object without "fichero".
  for (const char* body : {"", "[]", R"({"fichero":1})", R"({"nombre":"x"})", "{"}) {
    EXPECT_EQ(post_reenviar(*state, body).status, 400u) << body;
  }
  EXPECT_TRUE(service.requests().empty());
  EXPECT_TRUE(history_read(dir.path(), 10).empty());
}

TEST_F(ResendTest, ALinkInRechazadosIsNotFollowed) {
  write_test_file(watched.path() / "secreto.csv", "fuera");
  std::error_code linked;
  // The overload with an error code does not throw, so a system that forbids links skips the test
  // instead of failing it.
  std::filesystem::create_symlink(watched.path() / "secreto.csv", rechazados / "enlace.csv",
                                  linked);
  if (linked) GTEST_SKIP() << "no symbolic link can be made here: " << linked.message();
  // The service would accept the file, so a followed link would show up as a delivery; the 404 can
  // only come from refusing the link.
  service.on(kUpload, test_reply(201));
  EXPECT_EQ(resend("enlace.csv").status, 404u);
  EXPECT_TRUE(service.requests().empty());
  EXPECT_TRUE(std::filesystem::exists(watched.path() / "secreto.csv"));
  EXPECT_FALSE(std::filesystem::exists(uploaded / "enlace.csv"));
}

TEST_F(ResendTest, AFileNoLongerThereIsNotFound) {
  write_test_file(rechazados / "ido.csv", "x");
  std::filesystem::remove(rechazados / "ido.csv");
  Response r = resend("ido.csv");
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(json_parse(r.body).value_or(json())["error"],
            "ido.csv ya no est\u00E1 en uploaded/rechazados");
  EXPECT_TRUE(history_read(dir.path(), 10).empty());
}

TEST_F(ResendTest, WithoutAKeyNothingIsSentNorRecorded) {
  write_test_file(rechazados / "pedido.csv", "x");
  Settings s = current_settings(*state);
  s.api_key = " ";
  {
    // Changed in place under the state's mutex, because configure would build a new state without
    // the watched folder, and the file would not be found there.
    std::lock_guard lock(state->mu);
    state->ajustes = s;
  }
  json answer = answer_of(resend("pedido.csv"));
  EXPECT_EQ(answer["mensaje"], kMissingKey);
  EXPECT_TRUE(service.requests().empty());
  EXPECT_TRUE(std::filesystem::exists(rechazados / "pedido.csv"));
}

// One send of a file at a time: a second one asked for while the first
// travels is refused, and the file is sent once.
TEST_F(ResendTest, ASecondSendOfTheSameFileWhileOneRunsIsRefused) {
  write_test_file(rechazados / "pedido.csv", "x");
  write_test_file(rechazados / "otro.csv", "y");
  // Two signals make the overlap certain without sleeping: "arrived" says that the first send has
  // reached the service, and "gate" holds back its reply until the second send has been answered.
  std::promise<void> arrived;
  std::promise<void> gate;
  std::shared_future<void> open_gate = gate.get_future().share();
  bool first = true;
  service.script([&](const TestRequest&) {
    // Only the first request signals and waits. Later ones must pass straight through, since
    // setting a promise twice throws.
    if (std::exchange(first, false)) {
      arrived.set_value();
      open_gate.wait();
    }
    return test_reply(201);
  });
  // On its own thread, because this call does not return until the gate opens.
  std::thread one([&] { EXPECT_EQ(resend("pedido.csv").status, 200u); });
  arrived.get_future().wait();
  EXPECT_EQ(resend("pedido.csv").status, 409u);
  gate.set_value();
  one.join();
  // Another file goes through as usual. With it the service has seen two requests, one per file,
  // so the send answered with 409 never left.
  EXPECT_EQ(answer_of(resend("otro.csv"))["estado"], "subido");
  EXPECT_EQ(service.requests().size(), 2u);
  EXPECT_TRUE(std::filesystem::exists(uploaded / "pedido.csv"));
}

json probe(AppState& state) { return json_parse(post_probar(state).body).value_or(json()); }

// What the test says when the service answers at `base`.
std::string answers_at(const std::string& base, unsigned status) {
  return "El servicio contesta en " + base + " (HTTP " + std::to_string(status) +
         "). La clave de API no se comprueba aqu\u00ED: la comprueba el primer env\u00EDo de un "
         "fichero.";
}

TEST_F(UploadEndpointsTest, ProbeOutcomes) {
  // An answer below 500 counts as the service being there, even 401 or 499; 404 is the exception
  // and leads to the second address. For {404, 500} two requests are made and the message shows
  // 500 and the "/portal" address, since the last one tried decides.
  struct Case {
    unsigned first;
    unsigned second;  // 0: must not be tried
    bool ok;
    unsigned shown;  // the status of the message, from the last address tried
  } cases[] = {
      {404, 200, true, 200},  {401, 0, true, 401},  {200, 0, true, 200},
      {499, 0, true, 499},    {503, 0, false, 503}, {404, 404, false, 404},
      {404, 500, false, 500}, {303, 0, true, 303},  // a redirect without Location
  };
  for (const Case& c : cases) {
    // A new service for each case, so its request count starts at zero and no reply is left over
    // from the case before.
    TestService fresh;
    configure(fresh.url(), "clave");
    fresh.on(kHealth, test_reply(c.first, "cuerpo"));
    if (c.second) fresh.on("/portal" + kHealth, test_reply(c.second));
    const std::string base = fresh.url() + (c.second ? "/portal" : "");
    const std::string status = "HTTP " + std::to_string(c.shown) + " desde " + base + kHealth;
    std::string mensaje =
        c.ok ? answers_at(base, c.shown)
        : c.shown == 404
            ? trouble_message(
                  Trouble::wrong_address,
                  {.host = "127.0.0.1:" + std::to_string(fresh.port()), .detail = status})
            : trouble_message(Trouble::unavailable,
                              {.detail = status, .http = static_cast<uint16_t>(c.shown)});
    EXPECT_EQ(probe(*state), (json{{"mensaje", mensaje}, {"ok", c.ok}}))
        << c.first << " " << c.second;
    EXPECT_EQ(fresh.requests().size(), c.second ? 2u : 1u);
  }
}

// The test says what it checked: that the service answers, and where; that
// the key waits for the first upload, since nothing the service offers
// tells a good key from a bad one; and that no key is saved, when none is.
TEST_F(UploadEndpointsTest, ProbeSaysWhatItChecked) {
  // Starts with a space because the endpoint appends this sentence to whatever the check itself
  // had to say.
  const std::string no_key =
      " No hay ninguna clave de API guardada. Escr\u00EDbela en Configuraci\u00F3n y pulsa "
      "\u00ABGuardar ajustes\u00BB: sin ella no se env\u00EDa ning\u00FAn fichero.";
  const std::string nowhere = unreachable_url();
  struct Case {
    const char* what;
    std::string key;
    bool service_up;
    bool ok;
    std::string mensaje;  // its start, when it ends with the library's words
  } cases[] = {
      {"good", "clave", true, true, answers_at(service.url(), 200)},
      // The service's health check takes no key: a wrong one cannot be told.
      {"wrong key", "otra clave", true, true, answers_at(service.url(), 200)},
      {"no key saved", "", true, true, answers_at(service.url(), 200) + no_key},
      {"a key of blanks", " \t", true, true, answers_at(service.url(), 200) + no_key},
      {"service down", "clave", false, false,
       "No se pudo conectar con " + nowhere.substr(std::string("http://").size()) +
           ": nadie contesta en esa direcci\u00F3n. "},
      {"service down, no key", "", false, false, no_key},
  };
  service.on(kHealth, test_reply(200));
  for (const Case& c : cases) {
    configure(c.service_up ? service.url() : nowhere, c.key);
    const json answer = probe(*state);
    EXPECT_EQ(answer["ok"], c.ok) << c.what;
    const std::string mensaje = answer["mensaje"].get<std::string>();
    if (c.service_up) {
      EXPECT_EQ(mensaje, c.mensaje) << c.what;
    } else if (c.key.empty()) {
      // Both troubles are told at once: the failed connection comes first, in words not compared
      // here, and the missing key closes the message.
      EXPECT_TRUE(mensaje.ends_with(c.mensaje)) << c.what << ": " << mensaje;
    } else {
      EXPECT_TRUE(mensaje.starts_with(c.mensaje)) << c.what << ": " << mensaje;
    }
  }
}

TEST_F(UploadEndpointsTest, ProbeSendsAPlainGetWithoutKey) {
  // The address already ends in "/portal/", and the only reply is at the root. The check asks the
  // configured address first, without doubling the slash, and then goes back to the root: the
  // second address works in both directions.
  configure(service.url() + "/portal/", "clave");
  service.on(kHealth, test_reply(200));
  Response r = post_probar(*state);
  EXPECT_EQ(json_parse(r.body), (json{{"mensaje", answers_at(service.url(), 200)}, {"ok", true}}));
  std::vector<TestRequest> seen = service.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/portal" + kHealth);
  EXPECT_EQ(seen[1].target, kHealth);
  for (const TestRequest& q : seen) {
    EXPECT_EQ(q.method, "GET");
    // A key is configured, yet neither request carries it, so the check cannot tell whether the
    // key is a good one.
    EXPECT_FALSE(header_value(q.headers, "X-Api-Key"));
    EXPECT_FALSE(header_value(q.headers, "Content-Type"));
    EXPECT_EQ(q.body(), "");
  }
  EXPECT_TRUE(history_read(dir.path(), 10).empty());
}

TEST_F(UploadEndpointsTest, ProbeFollowsRedirectsAsGet) {
  TestReply moved = test_reply(307);
  // A relative target is resolved against the service itself. The message still names the
  // configured address, not "/salud", and a 204 without a body is answer enough.
  moved.headers = {{"Location", "/salud"}};
  service.on(kHealth, moved);
  service.on("/salud", test_reply(204));
  json answer = probe(*state);
  EXPECT_EQ(answer, (json{{"mensaje", answers_at(service.url(), 204)}, {"ok", true}}));
  EXPECT_EQ(service.requests().back().method, "GET");
}

// A sign-in page of the network that the check is led to answers for the
// network, not for the service.
TEST_F(UploadEndpointsTest, ProbeLedToAnotherSiteIsNoAnswerOfTheService) {
  // A second server on its own port is enough to be another site, so its 200 must not be taken for
  // the service's.
  TestService portal;
  portal.on("/login", test_reply(200, "<html>Inicie sesi\u00F3n</html>"));
  service.on(kHealth, test_redirect(302, portal.url() + "/login"));
  const json answer = probe(*state);
  EXPECT_EQ(answer["ok"], false);
  EXPECT_TRUE(answer["mensaje"].get<std::string>().starts_with(
      "La petici\u00F3n acab\u00F3 en otro sitio, no en el servicio (HTTP 200)."))
      << answer;
}

TEST_F(UploadEndpointsTest, ProbeFailures) {
  // A loop of redirects at both addresses.
  service.script([](const TestRequest& q) {
    TestReply r = test_reply(302);
    // Each target is one letter longer than the last, so no address ever repeats and the chain
    // ends only when the client gives up.
    r.headers = {{"Location", q.target + "x"}};
    return r;
  });
  json answer = probe(*state);
  EXPECT_EQ(answer["ok"], false);
  const std::string host = "127.0.0.1:" + std::to_string(service.port());
  EXPECT_TRUE(answer["mensaje"].get<std::string>().starts_with(
      "El servidor " + host + " redirige la petici\u00F3n una y otra vez."))
      << answer;
  // The configured address is the root, so finding "/portal" here shows that the second address
  // was tried after the first one looped.
  EXPECT_NE(
      answer["mensaje"].get<std::string>().find(" (" + service.url() + "/portal" + kHealth + ": "),
      std::string::npos)
      << answer;
}

}  // namespace
