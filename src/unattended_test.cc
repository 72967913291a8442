// The real program left alone with a watched folder, as users leave it at
// log-on: a service that is down or asks to wait is waited for, never
// hammered; every file reaches it once the service is back; and a copy
// killed between the service's answer and the move files that file at its
// next start without sending it again.
#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "history/history.h"
#include "net/test_http.h"
#include "platform/platform.h"
#include "platform/test_process.h"
#include "platform/test_temp_dir.h"
#include "upload/test_service.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kUpload = "/api/v1/edi/upload";

// A file old enough for a scan to take it.
void write_old(const fs::path& p, std::string_view content) {
  write_test_file(p, content);
  fs::last_write_time(p, fs::file_time_type::clock::now() - 1h);
}

// The name of the file a request carries.
std::string file_of(const TestRequest& r) {
  const std::string_view body = r.body();
  const size_t from = body.find("filename=\"");
  if (from == std::string_view::npos) return {};
  const size_t start = from + 10;
  return std::string(body.substr(start, body.find('"', start) - start));
}

// The service's side: when each upload came to the first base address, and
// which file it carried.
struct Arrivals {
  std::mutex mu;
  std::vector<std::pair<Clock::time_point, std::string>> seen;

  void note(const TestRequest& r) {
    if (r.target != kUpload) return;
    std::lock_guard lock(mu);
    seen.emplace_back(Clock::now(), file_of(r));
  }
  std::vector<std::pair<Clock::time_point, std::string>> all() {
    std::lock_guard lock(mu);
    return seen;
  }
};

// A copy of the program in background mode, watching `folder` every 5 s
// and waiting at most `cap_secs` for the service.
struct Watching {
  TempDir home;
  fs::path folder;
  std::unique_ptr<Child> child;
  unsigned port = 0;

  fs::path data() const { return home / "config" / "Brivola Dorarodu"; }
};

void start(Watching& run, const std::string& api_url, int cap_secs, bool vigilar = true) {
  Settings s = default_settings();
  s.api_key = "clave";
  s.api_url = api_url;
  s.carpeta = platform::path_text(run.folder);
  s.intervalo_seg = 5;
  s.vigilar_auto = vigilar;
  write_test_file(run.data() / "settings.json", settings_text(s));
  std::map<std::string, std::string> env = {data_root_variable(run.home / "config")};
  env["HOME"] = run.home.path().string();
  env["MARBO_API_URL"] = api_url;
  env["BRIVOLA_ESPERA_MAXIMA_SEG"] = std::to_string(cap_secs);
  run.child = std::make_unique<Child>();
  ASSERT_TRUE(child_start(*run.child, BRIVOLA_EXE, {"--fondo"}, env));
  const std::string banner = child_first_line(*run.child, 20s).value_or("");
  run.port = banner_port(banner).value_or(0);
  ASSERT_NE(run.port, 0u) << banner;
}

size_t files_in(const fs::path& folder) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(folder)) n += e.is_regular_file();
  return n;
}

TEST(Unattended, AServiceThatAnswersNothingGetsOneAttemptPerWaitAndOneRecordEach) {
  TestService service;
  Arrivals arrivals;
  service.script([&](const TestRequest& r) {
    arrivals.note(r);
    TestReply dropped;
    dropped.drop = true;
    return dropped;
  });
  Watching run;
  run.folder = run.home / "salida";
  for (int i = 0; i < 20; ++i) write_old(run.folder / ("f" + std::to_string(i) + ".csv"), "x");
  const int cap = 3;
  start(run, service.url(), cap);
  std::this_thread::sleep_for(16s);
  EXPECT_EQ(http_request(run.port, "POST", "/api/vigilar", {}, R"({"on":false})").status, 204);
  const auto seen = arrivals.all();
  ASSERT_GE(seen.size(), 2u) << "the program tried, and tried again";
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_GE(seen[i].first - seen[i - 1].first, std::chrono::seconds(cap) - 100ms)
        << "attempt " << i + 1 << " came before its wait ended";
  }
  // A scan asked for waits for one that runs, and tries once more: then no
  // attempt is under way, and each has left its record.
  EXPECT_EQ(http_request(run.port, "POST", "/api/escanear").status, 204);
  child_kill(*run.child);
  // An attempt tries both base addresses; it leaves one record.
  EXPECT_EQ(history_read(run.data(), 1000).size(), arrivals.all().size());
  EXPECT_EQ(files_in(run.folder), 20u) << "nothing was filed";
  EXPECT_FALSE(fs::exists(run.folder / "uploaded"));
}

TEST(Unattended, NothingComesBeforeTheRetryAfterAndEveryFileGoesOnceWhenTheServiceIsBack) {
  TestService service;
  Arrivals arrivals;
  service.script([&](const TestRequest& r) {
    arrivals.note(r);
    if (arrivals.all().size() == 1) {
      TestReply busy = test_reply(503, R"({"detail":"mantenimiento"})");
      busy.headers = {{"Retry-After", "3"}};
      return busy;
    }
    return test_reply(201, R"({"status":"ok"})");
  });
  Watching run;
  run.folder = run.home / "salida";
  for (int i = 0; i < 5; ++i) write_old(run.folder / ("f" + std::to_string(i) + ".csv"), "x");
  start(run, service.url(), 10);
  for (int i = 0; i < 200 && files_in(run.folder) > 0; ++i) std::this_thread::sleep_for(100ms);
  child_kill(*run.child);

  const auto seen = arrivals.all();
  ASSERT_EQ(seen.size(), 6u) << "one refused for the while, then one each";
  EXPECT_GE(seen[1].first - seen[0].first, 3s) << "the service asked for 3 s";
  std::map<std::string, int> delivered;
  for (size_t i = 1; i < seen.size(); ++i) ++delivered[seen[i].second];
  EXPECT_EQ(delivered.size(), 5u);
  for (const auto& [name, times] : delivered) EXPECT_EQ(times, 1) << name;
  EXPECT_EQ(files_in(run.folder / "uploaded"), 5u);
}

// Killed (as a power cut or a crash would) after the service had the file
// but before it was filed: the next start files it and does not send it
// again. A send cut before any answer goes again, as the service may or may
// not have it.
TEST(Unattended, AKilledCopyFilesWhatTheServiceHadAtItsNextStartWithoutSendingItAgain) {
  TestService service;
  Arrivals arrivals;
  std::atomic<bool> hold{false};
  service.script([&](const TestRequest& r) {
    arrivals.note(r);
    TestReply ok = test_reply(201, R"({"status":"ok"})");
    if (file_of(r) == "cortado.csv" && hold) ok.delay = 30s;
    return ok;
  });
  Watching run;
  run.folder = run.home / "salida";
  write_old(run.folder / "entregado.csv", "entregado");
  // The move cannot happen: a file stands where the folder must go.
  write_old(run.folder / "uploaded", "no es una carpeta");
  start(run, service.url(), 10, false);
  EXPECT_EQ(http_request(run.port, "POST", "/api/escanear").status, 204);
  ASSERT_EQ(arrivals.all().size(), 1u);
  child_kill(*run.child);
  fs::remove(run.folder / "uploaded");

  // The next start: a send that the kill cuts before its answer.
  write_old(run.folder / "cortado.csv", "cortado");
  hold = true;
  start(run, service.url(), 10, false);
  std::thread scan([&] { http_request(run.port, "POST", "/api/escanear"); });
  for (int i = 0; i < 300 && arrivals.all().size() < 2; ++i) std::this_thread::sleep_for(50ms);
  child_kill(*run.child);
  scan.join();
  EXPECT_EQ(read_test_file(run.folder / "uploaded" / "entregado.csv"), "entregado")
      << "filed without a second delivery";

  hold = false;
  start(run, service.url(), 10, false);
  EXPECT_EQ(http_request(run.port, "POST", "/api/escanear").status, 204);
  child_kill(*run.child);
  std::map<std::string, int> sends;
  for (const auto& [at, name] : arrivals.all()) ++sends[name];
  EXPECT_EQ(sends["entregado.csv"], 1);
  EXPECT_EQ(sends["cortado.csv"], 2) << "cut with no answer: sent again";
  EXPECT_EQ(read_test_file(run.folder / "uploaded" / "cortado.csv"), "cortado");
  EXPECT_EQ(files_in(run.folder), 0u);
}

}  // namespace
