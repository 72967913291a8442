#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "api/endpoints.h"
#include "core/app_state.h"
#include "core/network_settings.h"
#include "history/history.h"
#include "platform/folder_chooser.h"
#include "platform/platform.h"
#include "platform/test_temp_dir.h"

namespace fs = std::filesystem;

namespace {

class StatusEndpoints : public ::testing::Test {
 protected:
  StatusEndpoints() {
    Settings s = default_settings();
    s.api_key = "clave";
    s.carpeta = w.path().string();
    state = make_app_state(data.path(), s);
  }
  void set(const std::function<void(Settings&)>& change) {
    std::lock_guard<std::mutex> lock(state->mu);
    change(state->ajustes);
  }
  json answer_of(const Response& r) {
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(net::header_value(r.headers, "Content-Type"), "application/json; charset=utf-8");
    std::optional<json> v = json_parse(r.body);
    EXPECT_TRUE(v) << r.body;
    return v.value_or(json());
  }
  void add_records(int n, int64_t ts, Outcome estado = Outcome::uploaded) {
    for (int i = 0; i < n; ++i) {
      history_append(data.path(),
                     UploadRecord{ts, "f" + std::to_string(i) + ".csv", Origin::automatic, estado,
                                  200, "m" + std::to_string(i)});
    }
  }

  TempDir data;
  TempDir w;
  std::shared_ptr<AppState> state;
};

void write_old(const fs::path& p) {
  write_test_file(p, "x");
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

TEST_F(StatusEndpoints, EstadoHasItsKeysInOrder) {
  const int64_t now = static_cast<int64_t>(now_secs());
  const int64_t today = now - now % 86400;
  history_append(data.path(), UploadRecord{today - 1, "ayer.csv", Origin::automatic,
                                           Outcome::uploaded, 200, ""});
  history_append(data.path(),
                 UploadRecord{today, "hoy.csv", Origin::automatic, Outcome::uploaded, 200, ""});
  history_append(data.path(),
                 UploadRecord{now, "mal.csv", Origin::manual, Outcome::rejected, 422, ""});
  write_old(w / "a.csv");
  write_old(w / "sub" / "b.xml");  // subfolders count
  write_old(w / "c.pdf");          // refused by the filter
  write_old(w / "uploaded" / "d.csv");
  write_test_file(w / "fresh.csv", "being written");  // not sent yet, but pending
  set([](Settings& s) {
    s.intervalo_seg = 2;  // as stored, not clamped
    s.api_key = "";       // pending files are counted without a key
  });
  state->vigilando = false;

  Response r = get_estado(*state);
  const std::string carpeta = json_dump(json(w.path().string()));
  const std::string ejemplo = json_dump(json(platform::example_watched_folder()));
  EXPECT_EQ(r.body, R"({"carpeta":)" + carpeta + R"(,"carpeta_ejemplo":)" + ejemplo +
                        R"(,"carpeta_problema":null,"configurada":false,"escaneo_ocupado":false,)"
                        R"("espera":null,"intervalo":2,)"
                        R"("pendientes":3,"rechazados_sin_ver":0,"sin_anotar":0,)"
                        R"("subidos_hoy":1,"total_reg":3,"version_prog":")" BRIVOLA_VERSION R"(",)"
                        R"("vigilando":false})");
}

TEST_F(StatusEndpoints, EstadoReportsBlankFolderAsStoredAndKeyWithBlanks) {
  set([](Settings& s) {
    s.carpeta = "  \t";
    s.api_key = " \u3000 ";
  });
  state->vigilando = true;
  json v = answer_of(get_estado(*state));
  EXPECT_EQ(v["carpeta"], "  \t");
  EXPECT_EQ(v["pendientes"], 0);
  EXPECT_EQ(v["configurada"], false);
  EXPECT_EQ(v["vigilando"], true);
}

TEST_F(StatusEndpoints, EstadoIsTheHeartbeatEvenWhenNothingCanBeRead) {
  state->dir_datos = data / "missing" / "deeper";
  set([&](Settings& s) { s.carpeta = (w / "missing").string(); });
  state->ultimo_latido = 0;
  json v = answer_of(get_estado(*state));
  EXPECT_GE(state->ultimo_latido.load(), static_cast<int64_t>(now_secs()) - 1);
  EXPECT_EQ(v["carpeta_problema"], "la carpeta " + (w / "missing").string() +
                                       " no existe. Créala o elige otra en Configuración.");
  EXPECT_EQ(v["pendientes"], 0);
  EXPECT_EQ(v["subidos_hoy"], 0);
  EXPECT_EQ(v["total_reg"], 0);
}

TEST_F(StatusEndpoints, TheFilesRefusedAreToldUntilTheUserHasSeenThem) {
  judged_note(state->juzgados, false, "a.edi");
  judged_note(state->juzgados, true, "b.edi");
  judged_note(state->juzgados, false, "c.edi");
  EXPECT_EQ(answer_of(get_estado(*state))["rechazados_sin_ver"], 2);
  EXPECT_EQ(answer_of(get_estado(*state))["rechazados_sin_ver"], 2) << "asking is not seeing";
  EXPECT_EQ(post_rechazados_vistos(*state).status, 204);
  EXPECT_EQ(answer_of(get_estado(*state))["rechazados_sin_ver"], 0);
  EXPECT_EQ(judged_unseen(state->juzgados), 0u) << "the icon no longer asks for them";
  EXPECT_EQ(judged_take(state->juzgados).refused, 2u) << "the notifications' news is their own";
  judged_note(state->juzgados, false, "d.edi");
  EXPECT_EQ(answer_of(get_estado(*state))["rechazados_sin_ver"], 1);
}

TEST_F(StatusEndpoints, RegistroLimitComesFromTheFirstUsableN) {
  add_records(5100, 1'700'000'000);
  struct Case {
    const char* query;
    size_t count;
  } cases[] = {
      {"", 300},
      {"n=0", 1},
      {"n=9999", 5000},
      {"n=abc", 300},
      {"n=-5", 300},
      {"n=5&n=7", 5},
      {"x=1&n=7", 7},
      {"N=7", 300},
      {"n=+7", 7},
      {"n=+", 300},
      {"n=", 300},
      {"n=7%20", 300},
      {"n= 7", 300},
      {"n&n=3", 3},
      {"n=abc&n=4", 4},
      {"n=5000", 5000},
      {"n=18446744073709551615", 5000},
      {"n=18446744073709551616&n=2", 2},
      {"n=2=3&n=6", 6},
      {"&&n=8", 8},
  };
  for (const Case& c : cases) {
    json v = answer_of(get_registro(*state, c.query));
    EXPECT_EQ(v.size(), c.count) << c.query;
  }
}

TEST_F(StatusEndpoints, RegistroIsNewestFirstWithKeysInOrder) {
  history_append(data.path(),
                 UploadRecord{1, "viejo.csv", Origin::automatic, Outcome::network_error, 0, ""});
  history_append(data.path(),
                 UploadRecord{2, "nuevo.csv", Origin::manual, Outcome::uploaded, 200, "Recibido"});
  Response r = get_registro(*state, "");
  EXPECT_EQ(r.body,
            R"([{"estado":"subido","fichero":"nuevo.csv","http":200,"mensaje":"Recibido",)"
            R"("origen":"manual","ts":2},{"estado":"error-red","fichero":"viejo.csv","http":0,)"
            R"("mensaje":"","origen":"auto","ts":1}])");
}

// A line written by hand may name an origen or estado the program never
// writes: it is a record all the same, shown with the texts it holds.
TEST_F(StatusEndpoints, RegistroShowsOtherTextsAsTheLineHoldsThem) {
  ASSERT_TRUE(platform::append_file(history_path(data.path()),
                                    R"({"ts":3,"fichero":"a.csv","origen":"a mano",)"
                                    R"("estado":"Subido","http":200,"mensaje":""})"
                                    "\n")
                  .ok);
  EXPECT_EQ(get_registro(*state, "").body,
            R"([{"estado":"Subido","fichero":"a.csv","http":200,"mensaje":"","origen":"a mano",)"
            R"("ts":3}])");
}

// A line longer than any record, here one in a record's form, and a tail
// of NUL bytes that a crash left: both answers skip them and tell the
// records around them, also one appended after the tail.
TEST_F(StatusEndpoints, LinesLongerThanAnyRecordAreSkippedAndTheRestAnswered) {
  const int64_t now = static_cast<int64_t>(now_secs());
  const fs::path file = history_path(data.path());
  add_records(2, now);
  UploadRecord huge{now, "enorme.csv", Origin::automatic, Outcome::uploaded, 200, ""};
  huge.mensaje.assign(kMostLineBytes + 1 - (history_line(huge).size() - 1), 'm');
  ASSERT_TRUE(platform::append_file(file, history_line(huge)).ok);
  history_append(data.path(),
                 UploadRecord{now, "tras.csv", Origin::manual, Outcome::uploaded, 200, ""});
  ASSERT_TRUE(platform::append_file(file, std::string(3 << 20, '\0')).ok);

  auto ficheros = [&] {
    std::vector<std::string> names;
    for (const json& r : answer_of(get_registro(*state, ""))) names.push_back(r["fichero"]);
    return names;
  };
  EXPECT_EQ(answer_of(get_estado(*state))["total_reg"], 3);
  EXPECT_EQ(ficheros(), (std::vector<std::string>{"tras.csv", "f1.csv", "f0.csv"}));

  history_append(data.path(),
                 UploadRecord{now, "luego.csv", Origin::manual, Outcome::rejected, 422, ""});
  EXPECT_EQ(answer_of(get_estado(*state))["total_reg"], 4);
  EXPECT_EQ(ficheros(), (std::vector<std::string>{"luego.csv", "tras.csv", "f1.csv", "f0.csv"}));
}

// The page asks for 400 records; a failure older than those is found by
// the filter and the search all the same, which therefore run here.
TEST_F(StatusEndpoints, RegistroFiltersAndSearchesBeyondThePageItAnswers) {
  history_append(data.path(), UploadRecord{1, "viejo.csv", Origin::automatic,
                                           Outcome::network_error, 0, "Connection Failed"});
  history_append(data.path(), UploadRecord{2, "malo.csv", Origin::automatic, Outcome::rejected, 422,
                                           "Formato no v\u00E1lido"});
  add_records(450, 3);
  history_append(data.path(),
                 UploadRecord{4, "resumen.csv", Origin::manual, Outcome::uploaded, 201,
                              "CSV: 12 publicados, 0 pendientes, 1 rechazados, 0 con error"});
  const auto names = [&](std::string_view query) {
    std::vector<std::string> out;
    for (const json& r : answer_of(get_registro(*state, query))) out.push_back(r["fichero"]);
    return out;
  };
  using V = std::vector<std::string>;
  struct Case {
    const char* query;
    V found;
  } cases[] = {
      {"n=400&filtro=con-error", {"malo.csv", "viejo.csv"}},
      {"n=1&filtro=con-error", {"malo.csv"}},
      {"n=400&filtro=rechazado", {"malo.csv"}},
      {"n=400&q=error-red", {"viejo.csv"}},
      {"n=400&q=error%20de%20red", {"viejo.csv"}},
      {"n=400&q=ERROR", {"malo.csv", "viejo.csv"}},
      {"n=400&q=%20V%C3%81LIDO", {"malo.csv"}},
      {"n=400&filtro=con-error&q=malo", {"malo.csv"}},
      {"n=400&filtro=subido&q=rechazados", {"resumen.csv"}},
      {"n=400&filtro=subido&q=error", {}},
      // An unknown filter is none.
      {"n=2&filtro=errores", {"resumen.csv", "f449.csv"}},
      {"n=2&filtro=errores&filtro=rechazado", {"malo.csv"}},
  };
  for (const Case& c : cases) EXPECT_EQ(names(c.query), c.found) << c.query;
}

// A refusal whose file is still in "uploaded/rechazados" carries
// "reenviable": the newest of its name only, and never a link's.
TEST_F(StatusEndpoints, RegistroMarksTheRefusalsThatCanBeSentAgain) {
  const fs::path rechazados = w.path() / "uploaded" / "rechazados";
  fs::create_directories(rechazados);
  write_test_file(rechazados / "sigue.csv", "x");
  write_test_file(w.path() / "fuera.csv", "x");
  std::error_code linked;
  fs::create_symlink(w.path() / "fuera.csv", rechazados / "enlace.csv", linked);
  for (const char* name : {"sigue.csv", "ido.csv", "enlace.csv", "sigue.csv"}) {
    history_append(data.path(),
                   UploadRecord{5, name, Origin::automatic, Outcome::rejected, 422, "mal"});
  }
  history_append(data.path(),
                 UploadRecord{6, "sigue.csv", Origin::manual, Outcome::network_error, 0, ""});
  std::vector<std::pair<std::string, bool>> rows;
  for (const json& r : answer_of(get_registro(*state, ""))) {
    rows.emplace_back(r["fichero"], r.value("reenviable", false));
  }
  EXPECT_EQ(rows, (std::vector<std::pair<std::string, bool>>{{"sigue.csv", false},
                                                             {"sigue.csv", true},
                                                             {"enlace.csv", false},
                                                             {"ido.csv", false},
                                                             {"sigue.csv", false}}));
  EXPECT_EQ(
      get_registro(*state, "n=1").body,
      R"([{"estado":"error-red","fichero":"sigue.csv","http":0,"mensaje":"","origen":"manual",)"
      R"("ts":6}])");
}

TEST_F(StatusEndpoints, RegistroOfAnEmptyHistoryIsAnEmptyArray) {
  EXPECT_EQ(get_registro(*state, "n=5").body, "[]");
}

TEST_F(StatusEndpoints, AjustesAnswersTheSixKeysInOrder) {
  set([](Settings& s) { s = Settings{"https://x.example", "k", "C:\\datos", 45, "csv", false}; });
  EXPECT_EQ(get_ajustes(*state).body,
            R"({"api_key":"k","api_url":"https://x.example","carpeta":"C:\\datos",)"
            R"("extensiones":"csv","intervalo_seg":45,"vigilar_auto":false})");
}

TEST_F(StatusEndpoints, PostAjustesSavesValidBodies) {
  struct Case {
    const char* body;
    Settings expected;
  } cases[] = {
      {"{}", Settings{default_api_url(), "", "", 30, default_extensions(), true}},
      {R"({"api_url":"https://evil.example","api_key":" k ","carpeta":" /c ",)"
       R"("intervalo_seg":2,"extensiones":"","vigilar_auto":false,"otra":[null]})",
       Settings{default_api_url(), " k ", " /c ", 2, "", false}},
      {R"(  {"intervalo_seg":18446744073709551615}  )",
       Settings{default_api_url(), "", "", UINT64_MAX, default_extensions(), true}},
  };
  for (const Case& c : cases) {
    set([](Settings& s) { s = Settings{"u", "k0", "c0", 9, "e0", false}; });
    json v = answer_of(post_ajustes(*state, c.body));
    EXPECT_EQ(copy_settings(*state), c.expected) << c.body;
    EXPECT_EQ(v["api_key"], c.expected.api_key);
    EXPECT_EQ(v["api_url"], default_api_url());
    EXPECT_EQ(v["intervalo_seg"], c.expected.intervalo_seg);
    EXPECT_EQ(load_settings(data.path()), c.expected) << "settings.json follows memory";
  }
}

TEST_F(StatusEndpoints, PostAjustesWithAnInvalidBodyChangesNothing) {
  const Settings before{"u", "k0", "c0", 9, "e0", false};
  const char* bodies[] = {
      R"({"intervalo_seg":30.5})",
      R"({"intervalo_seg":-1})",
      R"({"intervalo_seg":"30"})",
      R"({"api_key":null})",
      R"({"api_key":"a","api_key":"b"})",
      R"({} x)",
      "",
      "\"texto\"",
      "{\"api_key\":\"\xff\"}",
  };
  for (const char* body : bodies) {
    set([&](Settings& s) { s = before; });
    Response r = post_ajustes(*state, body);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, get_ajustes(*state).body);
    EXPECT_EQ(copy_settings(*state), before) << body;
  }
  EXPECT_FALSE(fs::exists(settings_path(data.path())));
}

// The folder is saved whatever is wrong with it; the answer says what is.
TEST_F(StatusEndpoints, PostAjustesTellsWhyTheFolderSavedCannotBeWatched) {
  write_test_file(w / "fichero.csv", "x");
  struct Case {
    fs::path carpeta;
    json problema;
  } cases[] = {
      {w.path(), nullptr},
      {w / "no-existe", "la carpeta " + (w / "no-existe").string() +
                            " no existe. Créala o elige otra en Configuración."},
      {w / "fichero.csv",
       (w / "fichero.csv").string() + " no es una carpeta. Elige una carpeta en Configuración."},
  };
  for (const Case& c : cases) {
    const json body = {{"carpeta", c.carpeta.string()}};
    json v = answer_of(post_ajustes(*state, json_dump(body)));
    EXPECT_EQ(v["carpeta_problema"], c.problema) << c.carpeta;
    EXPECT_EQ(v["carpeta"], c.carpeta.string());
    EXPECT_EQ(load_settings(data.path()).carpeta, c.carpeta.string()) << "saved all the same";
  }
  EXPECT_TRUE(fs::is_directory(w / "uploaded")) << "made as the first file sent would";
}

TEST_F(StatusEndpoints, PostAjustesLeavesWatchingAlone) {
  state->vigilando = false;
  post_ajustes(*state, R"({"vigilar_auto":true})");
  EXPECT_FALSE(state->vigilando.load());
}

TEST_F(StatusEndpoints, RedAnswersTheRecordInEffectWithKeysInOrder) {
  EXPECT_EQ(get_red(*state).body,
            R"({"certificados_sistema":false,"proxy":"ninguno","proxy_url":""})");
  {
    std::lock_guard<std::mutex> lock(state->mu);
    state->network = NetworkSettings{ProxyMode::manual, "http://ana:clave@proxy:3128", true};
  }
  Response r = get_red(*state);
  EXPECT_EQ(r.body, R"({"certificados_sistema":true,"proxy":"manual",)"
                    R"("proxy_url":"http://ana:clave@proxy:3128"})");
  answer_of(r);
}

TEST_F(StatusEndpoints, PostRedSavesValidBodiesAndAnswersWhatIsInEffect) {
  struct Case {
    const char* body;
    NetworkSettings expected;
  } cases[] = {
      {"{}", NetworkSettings{}},
      {R"({"proxy":"sistema","certificados_sistema":true,"otra":[null]})",
       NetworkSettings{ProxyMode::system, "", true}},
      {R"( {"proxy":"manual","proxy_url":"https://ana:p%40ss@proxy.corp:8443"} )",
       NetworkSettings{ProxyMode::manual, "https://ana:p%40ss@proxy.corp:8443", false}},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> lock(state->mu);
      state->network = NetworkSettings{ProxyMode::system, "http://viejo:1", true};
    }
    Response r = post_red(*state, c.body);
    EXPECT_EQ(answer_of(r), network_settings_json(c.expected)) << c.body;
    EXPECT_EQ(current_network(*state), c.expected) << c.body;
    EXPECT_EQ(load_network_settings(data.path()), c.expected) << "red.json follows memory";
  }
  EXPECT_FALSE(fs::exists(settings_path(data.path()))) << "settings.json is another record";
}

TEST_F(StatusEndpoints, PostRedWithAnInvalidBodyChangesNothing) {
  const NetworkSettings before{ProxyMode::manual, "http://proxy:3128", true};
  const char* bodies[] = {
      R"({"proxy":"manual"})",
      R"({"proxy":"manual","proxy_url":""})",
      R"({"proxy":"manual","proxy_url":"proxy.corp:3128"})",
      R"({"proxy":"manual","proxy_url":"http://proxy.corp"})",
      R"({"proxy":"Sistema"})",
      R"({"proxy":null})",
      R"({"certificados_sistema":"true"})",
      R"({"proxy":"ninguno","proxy":"ninguno"})",
      R"({} x)",
      "",
      "[]",
      "{\"proxy_url\":\"http://a:\xff@p:1\"}",
  };
  for (const char* body : bodies) {
    {
      std::lock_guard<std::mutex> lock(state->mu);
      state->network = before;
    }
    Response r = post_red(*state, body);
    EXPECT_EQ(r.status, 200u) << body;
    EXPECT_EQ(r.body, get_red(*state).body) << body;
    EXPECT_EQ(current_network(*state), before) << body;
  }
  EXPECT_FALSE(fs::exists(network_settings_path(data.path())));
}

// Notifications are on until the user turns them off; the switch lives in
// avisos.json, apart from settings.json, and a body that is not the switch
// changes nothing.
TEST_F(StatusEndpoints, TheNotificationSwitchIsSavedInItsOwnFile) {
  EXPECT_EQ(answer_of(get_avisos(*state)), json({{"avisos", true}}));
  struct Case {
    const char* body;
    bool expected;
  } cases[] = {
      {R"({"avisos":false})", false},        {R"({"avisos":"true"})", false}, {"[]", false},
      {R"({"avisos":true,"otra":1})", true}, {R"({"avisos":null})", true},    {"{}", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(answer_of(post_avisos(*state, c.body)), json({{"avisos", c.expected}})) << c.body;
    EXPECT_EQ(load_notice_settings(data.path()).avisos, c.expected) << c.body;
  }
  EXPECT_EQ(read_test_file(notice_settings_path(data.path())), "{\n  \"avisos\": true\n}");
  EXPECT_FALSE(fs::exists(settings_path(data.path()))) << "settings.json keeps its keys";
}

// settings.json and red.json alike: a save whose file cannot be written is
// told, without the secret, and the record applies until the program ends.
TEST_F(StatusEndpoints, ASaveThatCouldNotBeWrittenIsTold) {
  state->dir_datos = data / "no-existe";
  struct Case {
    const char* file;
    Response (*post)(AppState&, std::string_view);
    const char* body;
    std::function<bool()> in_effect;
  } cases[] = {
      {"red.json", post_red,
       R"({"proxy":"manual","proxy_url":"http://ana:Zq7-secreto@proxy:3128"})",
       [&] {
         return current_network(*state) ==
                NetworkSettings{ProxyMode::manual, "http://ana:Zq7-secreto@proxy:3128", false};
       }},
      {"settings.json", post_ajustes, R"({"api_key":"Zq7-secreto"})",
       [&] { return current_settings(*state).api_key == "Zq7-secreto"; }},
      {"avisos.json", post_avisos, R"({"avisos":false})",
       [&] { return !current_notice_settings(*state).avisos; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Response r = c.post(*state, c.body);
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(net::header_value(r.headers, "Content-Type"), "application/json; charset=utf-8");
    std::optional<json> v = json_parse(r.body);
    ASSERT_TRUE(v && v->is_object() && v->size() == 1u) << r.body;
    const std::string error = (*v)["error"].get<std::string>();
    // What failed and where, that the change holds until the program ends,
    // and the system's words last.
    const std::string start = std::string("No se pudo guardar ") + c.file + " en " +
                              platform::path_text(state->dir_datos) +
                              ". El cambio vale hasta que se cierre el programa; ";
    EXPECT_TRUE(error.starts_with(start)) << error;
    EXPECT_NE(error.find("permisos de la carpeta. ("), std::string::npos) << error;
    EXPECT_TRUE(error.ends_with(")")) << error;
    EXPECT_EQ(error.find("Zq7-secreto"), std::string::npos);
    EXPECT_TRUE(c.in_effect());
  }
}

// The proxy's password is reachable where the API key is (GET "/api/red" is
// the owner's, like GET "/api/ajustes"), and in no other answer.
TEST_F(StatusEndpoints, TheProxyPasswordAppearsOnlyInTheOwnersRedAnswer) {
  add_records(3, static_cast<int64_t>(now_secs()));
  const std::string before = get_ajustes(*state).body;
  post_red(*state, R"({"proxy":"manual","proxy_url":"http://ana:Zq7-secreto@proxy:3128"})");
  EXPECT_NE(get_red(*state).body.find("Zq7-secreto"), std::string::npos);
  EXPECT_EQ(get_ajustes(*state).body, before) << "the settings' answer keeps its bytes";
  for (const Response& r : {get_estado(*state), get_registro(*state, ""), get_progreso(*state),
                            post_ajustes(*state, "{}")}) {
    EXPECT_EQ(r.body.find("Zq7-secreto"), std::string::npos) << r.body;
  }
}

TEST_F(StatusEndpoints, VigilarIsOnOnlyForOnTrue) {
  struct Case {
    const char* body;
    bool on;
  } cases[] = {
      {R"({"on":true})", true},
      {R"( {"otro":1,"on":true} )", true},
      {R"({"on":false})", false},
      {R"({"on":"true"})", false},
      {R"({"on":1})", false},
      {"[]", false},
      {"", false},
      {"{}", false},
      {R"({"on":true} x)", false},
      {R"([{"on":true}])", false},
      {R"({"on":null})", false},
      {"true", false},
  };
  for (const Case& c : cases) {
    state->vigilando = !c.on;
    Response r = post_vigilar(*state, c.body);
    EXPECT_EQ(r.status, 204u);
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(state->vigilando.load(), c.on) << c.body;
  }
  EXPECT_TRUE(copy_settings(*state).vigilar_auto);  // never written back
  EXPECT_FALSE(fs::exists(settings_path(data.path())));
}

// While the files wait for the service the status says why, until when,
// and how many wait; a saved setting or a scan asked for ends the wait.
TEST_F(StatusEndpoints, EstadoTellsTheWaitForTheServiceUntilItEnds) {
  write_old(w / "a.csv");
  write_old(w / "b.csv");
  wait_start(state->espera,
             Wait{"ocupado", "el servicio no est\u00E1 disponible", 503, 1767449100000, 2});
  EXPECT_THAT(get_estado(*state).body,
              testing::HasSubstr("\"espera\":{\"causa\":\"el servicio no est\u00E1 disponible\","
                                 "\"esperan\":2,\"http\":503,\"motivo\":\"ocupado\","
                                 "\"proximo_ms\":1767449100000},"));
  post_ajustes(*state, R"({"api_key":"nueva"})");
  ASSERT_TRUE(wait_view(state->espera));
  EXPECT_EQ(wait_view(state->espera)->hasta_ms, 0) << "due at once";
  EXPECT_EQ(wait_view(state->espera)->fallos, 2u) << "a failure of it waits longer";
}

TEST_F(StatusEndpoints, EscanearRunsAPassWhileWatchingIsOff) {
  // Nothing listens on port 1: the upload gets no answer and the file stays.
  set([](Settings& s) { s.api_url = "http://127.0.0.1:1"; });
  state->vigilando = false;
  write_old(w / "a.csv");
  Response r = post_escanear(*state);
  EXPECT_EQ(r.status, 204u);
  EXPECT_TRUE(r.body.empty());
  std::vector<UploadRecord> regs = history_read(data.path(), 10);
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].fichero, "a.csv");
  EXPECT_EQ(regs[0].origen, Origin::automatic);
  EXPECT_EQ(regs[0].estado, Outcome::network_error);
  EXPECT_TRUE(fs::exists(w / "a.csv"));
}

TEST_F(StatusEndpoints, ProgresoTellsTheUploadInFlightAndTheScanCount) {
  struct Upload {
    const char* fichero;
    Origin origen;
    uint64_t enviados;
    uint64_t total;
  };
  struct Case {
    const char* what;
    std::vector<Upload> uploads;  // in flight, oldest first
    std::optional<ScanCount> scan;
    const char* body;
  } cases[] = {
      {"idle", {}, std::nullopt, "{}"},
      {"a file from the page",
       {{"pedido.edi", Origin::manual, 114, 300}},
       std::nullopt,
       R"({"enviados":114,"fichero":"pedido.edi","origen":"manual","total":300})"},
      {"a scan at its third file",
       {{"b.csv", Origin::automatic, 0, 7}},
       ScanCount{3, 40},
       R"({"enviados":0,"fichero":"b.csv","lote":{"actual":3,"total":40},"origen":"auto",)"
       R"("total":7})"},
      {"a scan between two files", {}, ScanCount{3, 40}, R"({"lote":{"actual":3,"total":40}})"},
      {"the page's file before the scan's",
       {{"pedido.edi", Origin::manual, 1, 2}, {"b.csv", Origin::automatic, 5, 7}},
       ScanCount{1, 2},
       R"({"enviados":1,"fichero":"pedido.edi","lote":{"actual":1,"total":2},)"
       R"("origen":"manual","total":2})"},
      {"a name as JSON text",
       {{"\"a\"\\b\n\u00F1.csv", Origin::manual, 0, 0}},
       std::nullopt,
       R"({"enviados":0,"fichero":"\"a\"\\b\nñ.csv","origen":"manual","total":0})"},
  };
  for (const Case& c : cases) {
    Progress& p = state->progreso;
    std::vector<uint64_t> ids;
    for (const Upload& u : c.uploads) {
      ids.push_back(progress_begin(p, u.fichero, u.origen, u.total));
      progress_update(p, ids.back(), u.enviados);
    }
    progress_scan(p, c.scan);
    Response r = get_progreso(*state);
    answer_of(r);  // 200 and JSON
    EXPECT_EQ(r.body, c.body) << c.what;
    for (uint64_t id : ids) progress_end(p, id);
    progress_scan(p, std::nullopt);
  }
}

TEST_F(StatusEndpoints, SalirAnswersFirstAndExitsAfterwards) {
  Response r = post_salir(*state);
  EXPECT_EQ(r.status, 204u);
  EXPECT_TRUE(r.body.empty());
  EXPECT_TRUE(r.after) << "the exit must start after the answer is sent";
}

}  // namespace
