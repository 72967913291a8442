// Prints what the folder scanner costs:
//
//   scanner_bench            one scan of many small files to a local
//                            service, in this process, next to a shell loop
//                            of `curl -F`
//   scanner_bench PROGRAM    a real program scanning folders of 1,000,
//                            10,000 and 100,000 files: the time of each scan
//                            and the program's own memory before, at its
//                            peak and after (its /proc/<pid>/status, Linux)
//
// Times are wall-clock with a warm page cache. The shell comparison needs
// curl on the search path.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "core/app_state.h"
#include "net/test_http.h"
#include "platform/platform.h"
#include "platform/test_process.h"
#include "platform/test_temp_dir.h"
#include "platform/test_timing.h"
#include "upload/scanner.h"
#include "upload/test_service.h"

namespace fs = std::filesystem;

namespace {

// Writes `count` small files into `folder`, an hour old, so that a scan
// may send each at its first look.
void write_old_files(const fs::path& folder, int count, const std::string& prefix) {
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (int i = 0; i < count; ++i) {
    fs::path p = folder / (prefix + std::to_string(i) + ".csv");
    write_test_file(p, "UNA:+.? 'UNB+UNOC:3+" + std::to_string(i) + "'\n");
    fs::last_write_time(p, old);
  }
}

void bench_scan() {
  constexpr int kFiles = 1000;
  TestService service;
  service.keep_requests(false);
  TestReply ok;
  ok.status = 201;
  ok.body = R"({"status":"ok"})";
  service.on("/api/v1/edi/upload", ok);

  TempDir w;
  TempDir data;
  write_old_files(w.path(), kFiles, "f");
  Settings s = default_settings();
  s.api_url = service.url();
  s.api_key = "clave";
  s.carpeta = w.path().string();
  std::shared_ptr<AppState> state = make_app_state(data.path(), s);
  // The scan pauses once for files it sees for the first time (they go once
  // they have looked the same for 2 s); that pause is told apart.
  double paused = 0;
  const ScanClock clock{[] { return now_ms(); },
                        [&](int64_t ms) {
                          paused += static_cast<double>(ms);
                          platform::sleep_ms(ms);
                        }};
  const Uploader upload = [](const std::string& fichero, const platform::RangeFile& file,
                             const UploadContext& ctx) {
    return send_open_file(ctx, fichero, Origin::automatic, file);
  };
  const double scan = ms_of([&] { scan_folder_with(*state, upload, clock); }) - paused;
  const size_t moved = static_cast<size_t>(
      std::distance(fs::directory_iterator(w / "uploaded"), fs::directory_iterator()));

  const std::string loop =
      "for f in " + shell_quoted(w / "uploaded") +
      "/*.csv; do curl -s -o /dev/null -H 'X-Api-Key: clave' -F \"file=@$f\" " + service.url() +
      "/api/v1/edi/upload; done";
  const double curl = shell_ms(loop);
  std::printf("one scan of %d small files to a local service (%zu filed in uploaded/):\n", kFiles,
              moved);
  std::printf("  scan_folder %.0f ms: %.0f files/s (besides its pause of %.0f ms for new files)\n",
              scan, kFiles * 1000.0 / scan, paused);
  std::printf("  shell loop of curl -F: %.0f ms: %.0f files/s\n", curl, kFiles * 1000.0 / curl);
}

// --- A real program ---

// The resident memory of a process and its peak since the last
// reset_peak, in MiB.
struct Memory {
  double rss = 0;
  double peak = 0;
};

Memory memory_of(uint64_t pid) {
  Memory m;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The figures are in kB.
    if (line.starts_with("VmRSS:")) m.rss = std::stod(line.substr(6)) / 1024;
    if (line.starts_with("VmHWM:")) m.peak = std::stod(line.substr(6)) / 1024;
  }
  return m;
}

// Starts the process's peak afresh from what it holds now.
void reset_peak(uint64_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

// A service that takes every file, or answers every one 503 (busy) when
// told to, so that the files wait.
struct Service {
  TestService service;
  std::atomic<bool> busy{false};
  Service() {
    service.keep_requests(false);
    service.script([this](const TestRequest&) {
      if (!busy) return test_reply(201, R"({"status":"ok"})");
      TestReply wait = test_reply(503, R"({"error":"mantenimiento"})");
      wait.headers.emplace_back("Retry-After", "60");
      return wait;
    });
  }
};

// A program of its own, with a data folder and a watched folder, that
// the bench asks to scan as a person would.
struct Run {
  TempDir root;
  fs::path folder = root / "salida";
  Child child;
  uint64_t pid = 0;
  unsigned port = 0;

  // The answer of the program to `method` `target`, waited for as long as
  // a scan of many files takes.
  HttpReply ask(const std::string& method, const std::string& target) const {
    const std::string request = method + " " + target +
                                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    return http_raw(port, request, std::chrono::minutes(30));
  }
};

// Starts `program` watching nothing by itself, with one file in its
// folder, and lets it scan that file once: the code of the upload path is
// then in memory, so that what the figures after it show is the scan's.
bool start(Run& run, const std::string& program, const std::string& url) {
  Settings s = default_settings();
  s.api_url = url;
  s.api_key = "clave";
  s.carpeta = platform::path_text(run.folder);
  s.vigilar_auto = false;
  write_test_file(run.root / "Brivola Dorarodu" / "settings.json", settings_text(s));
  write_old_files(run.folder, 1, "primero");
  if (!child_start(run.child, program, {"--fondo"},
                   {data_root_variable(run.root.path()), {"MARBO_API_URL", url}})) {
    return false;
  }
  run.port =
      banner_port(child_first_line(run.child, std::chrono::seconds(20)).value_or("")).value_or(0);
  run.pid = child_process_id(run.child);
  return run.port != 0 && run.ask("POST", "/api/escanear").status == 204;
}

// One request to the program: its time, and the program's memory before,
// at its peak and after.
struct Row {
  double secs = 0;
  Memory before, after;
};

Row measure(const Run& run, const std::string& method, const std::string& target) {
  Row row;
  row.before = memory_of(run.pid);
  reset_peak(run.pid);
  const auto start = std::chrono::steady_clock::now();
  const HttpReply reply = run.ask(method, target);
  row.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  row.after = memory_of(run.pid);
  if (!reply.ok) std::printf("  (%s %s was not answered)\n", method.c_str(), target.c_str());
  return row;
}

void print_row(int files, const char* what, const Row& row) {
  std::printf("  %7d  %-24s %7.2f s  %6.1f  %6.1f  %6.1f MiB\n", files, what, row.secs,
              row.before.rss, row.after.peak, row.after.rss);
}

int bench_program(const std::string& program) {
  Service service;
  std::printf(
      "%s scanning its folder as a person asks (POST /api/escanear), its own memory:\n"
      "  before is after a first scan of one file; a first look at the files includes the\n"
      "  scan's pause of 2 s for files it sees for the first time\n"
      "    files  scan                        time    before    peak   after\n",
      program.c_str());
  for (const int files : {1000, 10000, 100000}) {
    {
      // Every file goes to a fast service and is filed away.
      service.busy = false;
      Run run;
      if (!start(run, program, service.service.url())) {
        std::printf("  %s did not start or scan\n", program.c_str());
        return 1;
      }
      write_old_files(run.folder, files, "f");
      print_row(files, "every file delivered", measure(run, "POST", "/api/escanear"));
    }
    {
      // The service is busy: the scan looks at every file, sends one and
      // stops; every file waits, and the scans remember how each looked.
      service.busy = false;
      Run run;
      if (!start(run, program, service.service.url())) return 1;
      service.busy = true;
      write_old_files(run.folder, files, "f");
      print_row(files, "all wait: first look", measure(run, "POST", "/api/escanear"));
      print_row(files, "all wait: a later scan", measure(run, "POST", "/api/escanear"));
      print_row(files, "all wait: GET /api/estado", measure(run, "GET", "/api/estado"));
    }
  }
  std::printf(
      "  goal: a scan of 100,000 files peaks under 40 MiB, and after it the program is\n"
      "  back within a few MiB of before once its files are filed\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2) return bench_program(argv[1]);
  bench_scan();
  return 0;
}
