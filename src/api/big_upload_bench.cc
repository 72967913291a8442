// Figures of one large file sent to the same sink three ways, over HTTP and
// over HTTPS (scripts/bench_big.sh starts the sinks and makes the file):
//   curl -F straight to the sink, the yardstick;
//   the program's scan of a watched folder that holds the file;
//   the page's path: curl -T to "/api/subir" of the program's server, which
//   takes the whole body and then sends it on; and its first leg alone, to
//   a program that has no API key and so keeps the body without sending it.
// Each row: the wall time (median of RUNS, with min and max), its ratio to
// curl -F of the same scheme, and this process's memory before the row and
// its peak during it. The scan and the server run in this process, so the
// peak is theirs, with the test root, OpenSSL and the benchmark around them.
//
//   big_upload_bench FILE HTTP_SINK HTTPS_SINK ROOT_PEM [RUNS]
//
// Needs curl on the search path. Exits 1 when an upload did not succeed: its
// time would say nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/server.h"
#include "core/app_state.h"
#include "history/history.h"
#include "platform/platform.h"
#include "platform/test_temp_dir.h"
#include "platform/test_timing.h"
#include "upload/scanner.h"

namespace fs = std::filesystem;

namespace {

constexpr char kName[] = "big.bin";

struct Sink {
  const char* scheme;
  std::string url;
  bool https;
};

struct Row {
  std::string what;
  std::vector<double> secs{};
  double before_mib = 0;  // the largest over the runs
  double peak_mib = 0;    // likewise
  bool in_process = false;
};

// Runs `row_run` once, adding its time (or, when it returns nothing, a failure
// already printed) and the memory figures around it to `row`.
bool measure(Row& row, const std::function<std::optional<double>()>& row_run) {
  reset_peak_memory();
  row.before_mib = std::max(row.before_mib, status_mib("VmRSS"));
  std::optional<double> secs = row_run();
  row.peak_mib = std::max(row.peak_mib, status_mib("VmHWM"));
  if (secs) row.secs.push_back(*secs);
  return secs.has_value();
}

struct CurlRun {
  unsigned http = 0;
  double secs = 0;
  std::string body;
};

// curl with `args`; its answer's body, status and %{time_total}.
std::optional<CurlRun> curl(const std::string& args) {
  const std::string command = "curl -sS -w '\\n%{http_code} %{time_total}' " + args;
  FILE* out = popen(command.c_str(), "r");
  if (!out) return std::nullopt;
  std::string text;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
  if (pclose(out) != 0) return std::nullopt;
  const size_t last = text.rfind('\n');
  if (last == std::string::npos) return std::nullopt;
  CurlRun run;
  if (std::sscanf(text.c_str() + last + 1, "%u %lf", &run.http, &run.secs) != 2) {
    return std::nullopt;
  }
  run.body = text.substr(0, last);
  return run;
}

// Serves the program's page for `state` on a port of its own; its address.
// The listener stays open and its thread runs until the process ends.
std::optional<std::string> serve(const std::shared_ptr<AppState>& state) {
  ServerHandle server = server_bind(0);
  if (!server) return std::nullopt;
  const std::string address = "127.0.0.1:" + std::to_string(server_port(*server));
  std::thread([s = server.release(), state] { server_run(*s, state); }).detach();
  return address;
}

// The file's bytes, read once so that every row finds them in the page cache.
void warm(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> buf(1 << 20);
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
  }
}

std::string median_text(std::vector<double> v) {
  if (v.empty()) return "failed";
  std::sort(v.begin(), v.end());
  char text[64];
  std::snprintf(text, sizeof text, "%.3f (%.3f-%.3f)", v[v.size() / 2], v.front(), v.back());
  return text;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// What one sink's rows run against: the watched folder that holds the file
// by a second name, the program's state towards the sink, and two servers of
// the program's page, one that sends on and one without an API key.
struct Bench {
  Sink sink;
  fs::path file;
  fs::path root_pem;
  fs::path watched{};
  std::shared_ptr<AppState> state{};
  std::optional<std::string> page{};
  // A program without an API key takes a page's upload whole and answers at
  // once, sending nothing on: the first of the page path's two legs alone.
  std::optional<std::string> first_leg_page{};
};

// Makes the folders of `dir`, the states and their servers; false when a
// server cannot listen.
bool set_up(Bench& b, const fs::path& dir) {
  b.watched = dir / "vigilada";
  fs::create_directories(b.watched);
  fs::create_directories(dir / "datos");
  fs::create_directories(dir / "sin-clave");
  // The scan sends the file itself, by a second name in the watched folder;
  // across file systems, a copy, which the warm-up then reads in.
  std::error_code ec;
  fs::create_hard_link(b.file, b.watched / kName, ec);
  if (ec) fs::copy_file(b.file, b.watched / kName);
  warm(b.watched / kName);

  Settings settings = default_settings();
  settings.api_url = b.sink.url;
  settings.api_key = "bench";
  settings.carpeta = b.watched.string();
  settings.extensiones = "bin";
  settings.vigilar_auto = false;
  // The program trusts its built-in roots only. The sink's certificate is
  // signed by the root that the sink made (every process makes its own).
  const std::string extra_roots = b.sink.https ? read_test_file(b.root_pem) : "";
  auto make_state = [&](const fs::path& data, const Settings& with) {
    std::shared_ptr<AppState> state = make_app_state(data, with);
    state->client.extra_roots_pem = extra_roots;
    return state;
  };
  b.state = make_state(dir / "datos", settings);
  Settings keyless = settings;
  keyless.api_key.clear();
  b.page = serve(b.state);
  b.first_leg_page = serve(make_state(dir / "sin-clave", keyless));
  return b.page && b.first_leg_page;
}

std::optional<double> by_curl(const Bench& b) {
  const std::string cacert = b.sink.https ? "--cacert " + shell_quoted(b.root_pem) + " " : "";
  std::optional<CurlRun> r =
      curl("-o /dev/null -H 'X-Api-Key: bench' -F " + shell_quoted("file=@" + b.file.string()) +
           " " + cacert + b.sink.url + "/api/v1/edi/upload");
  if (r && r->http == 201) return r->secs;
  std::printf("%s: curl -F to the sink failed\n", b.sink.scheme);
  return std::nullopt;
}

std::optional<double> by_scan(const Bench& b) {
  // Older than the scan's two seconds for a file that may still be being
  // written.
  fs::last_write_time(b.watched / kName,
                      fs::file_time_type::clock::now() - std::chrono::minutes(1));
  const double secs = ms_of([&] { scan_folder(*b.state); }) / 1000;
  std::vector<UploadRecord> last = history_read(b.state->dir_datos, 1);
  const fs::path sent = b.watched / "uploaded" / kName;
  if (last.empty() || last[0].fichero != kName || last[0].estado != Outcome::uploaded ||
      !fs::exists(sent)) {
    std::printf("%s: the scan did not send the file: %s %s\n", b.sink.scheme,
                last.empty() ? "no record" : std::string(estado_text(last[0])).c_str(),
                last.empty() ? "" : last[0].mensaje.c_str());
    return std::nullopt;
  }
  fs::rename(sent, b.watched / kName);  // for the next run
  return secs;
}

// The page's path to `host`, whose answer must hold `outcome`.
std::optional<double> through(const Bench& b, const std::string& host, const char* outcome) {
  std::optional<CurlRun> r =
      curl("-X POST -T " + shell_quoted(b.file) + " -H 'X-Filename: " + kName +
           "' -H 'Host: " + host + "' http://" + host + "/api/subir");
  if (r && r->http == 200 && r->body.find(outcome) != std::string::npos) return r->secs;
  std::printf("%s: the upload through /api/subir failed: %s\n", b.sink.scheme,
              r ? r->body.c_str() : "curl failed");
  return std::nullopt;
}

// The four rows of a sink, each against curl -F, and the page's two legs.
void print_rows(const Sink& sink, const Row& yardstick, const Row& first_leg, const Row& scan,
                const Row& subir) {
  const double base = median(yardstick.secs);
  for (const Row* row : {&yardstick, &first_leg, &scan, &subir}) {
    char ratio[16] = "-";
    if (base > 0 && !row->secs.empty()) {
      std::snprintf(ratio, sizeof ratio, "%.2f", median(row->secs) / base);
    }
    const char* goal = row == &scan ? "<= 1.2" : row == &subir ? "<= 1.5" : "";
    std::printf("%-5s  %-22s  %-25s  %5s  %-6s", sink.scheme, row->what.c_str(),
                median_text(row->secs).c_str(), ratio, goal);
    if (row->in_process) {
      std::printf("  %6.1f MiB  %7.1f MiB  < 40 MiB\n", row->before_mib, row->peak_mib);
    } else {
      std::printf("  %10s  %11s\n", "-", "-");
    }
  }
  // A body is handed on only once it has arrived whole, so the page's path
  // takes its two legs one after the other: the page's client sending to
  // the program, and the program's own send, which is the scan's.
  const double legs = median(first_leg.secs) + median(scan.secs);
  if (base > 0 && legs > 0) {
    std::printf("%-5s  the two legs one after the other, 1st leg + scan: %.3f s, %.2f x -F\n",
                sink.scheme, legs, legs / base);
  }
}

// The rows of one sink; false when an upload failed.
bool bench_sink(const Sink& sink, const fs::path& file, const fs::path& root_pem, int runs) {
  TempDir dir;
  Bench b{.sink = sink, .file = file, .root_pem = root_pem};
  if (!set_up(b, dir.path())) {
    std::printf("%s: the program's server cannot listen\n", sink.scheme);
    return false;
  }
  // The rows take turns, so that a change in the machine's load falls on
  // each of them alike.
  Row yardstick{.what = "curl -F to the sink"};
  Row first_leg{.what = "/api/subir, 1st leg", .in_process = true};
  Row scan{.what = "scan of the folder", .in_process = true};
  Row subir{.what = "curl -T to /api/subir", .in_process = true};
  bool ok = true;
  for (int i = 0; i < runs && ok; ++i) {
    ok = measure(yardstick, [&] { return by_curl(b); }) &&
         measure(first_leg,
                 [&] { return through(b, *b.first_leg_page, "Falta la clave de API"); }) &&
         measure(scan, [&] { return by_scan(b); }) &&
         measure(subir, [&] { return through(b, *b.page, R"("estado":"subido")"); });
  }
  print_rows(sink, yardstick, first_leg, scan, subir);
  return ok;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five;
  in >> one >> five;
  return one + " (1 min), " + five + " (5 min)";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = platform::command_line(argc, argv);
  if (args.size() < 5 || args.size() > 6) {
    std::fputs("usage: big_upload_bench FILE HTTP_SINK HTTPS_SINK ROOT_PEM [RUNS]\n", stderr);
    return 2;
  }
  const fs::path file = platform::path_from_text(args[1]);
  const fs::path root_pem = platform::path_from_text(args[4]);
  const int runs = args.size() > 5 ? std::max(1, std::stoi(args[5])) : 3;
  warm(file);

  std::printf(
      "%.0f MiB of random bytes, in the page cache, to bench-sink (reads each body at memory "
      "speed, throws it away, answers 201);\n%d run(s) a row, median (min-max) in seconds; "
      "memory: this process's RSS before the row and its peak during it\n",
      static_cast<double>(fs::file_size(file)) / (1024 * 1024), runs);
  std::printf(
      "load average %s on %u processors: figures from a loaded machine are not "
      "comparable\n",
      load_average().c_str(), std::thread::hardware_concurrency());
  std::printf("%-5s  %-22s  %-25s  %5s  %-6s  %10s  %11s  %s\n", "", "row", "time s", "x -F",
              "goal", "RSS before", "peak RSS", "goal");
  bool ok = true;
  for (const Sink& sink : {Sink{"HTTP", args[2], false}, Sink{"HTTPS", args[3], true}}) {
    ok = bench_sink(sink, file, root_pem, runs) && ok;
  }
  std::printf("load average %s at the end\n", load_average().c_str());
  std::fflush(stdout);
  // The servers' threads are still blocked on their listeners.
  platform::exit_process(ok ? 0 : 1);
}
