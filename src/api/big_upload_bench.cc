// Figures of one large file sent to the same sink three ways, over HTTP and
// over HTTPS (scripts/bench_big.sh starts the sinks and makes the file):
//   curl -F straight to the sink, the yardstick;
//   the program's scan of a watched folder that holds the file (POST
//   "/api/escanear", answered once the scan has ended);
//   the page's path: curl -T to "/api/subir", which the program sends on
//   while it arrives; and its first leg alone, to a copy of the program
//   that has no API key and so takes the body without sending it on.
// The program runs as it does for its users, in processes of its own (in
// background mode, each copy with a data folder of its own). Each row: the
// wall time (median of RUNS, with min and max), its ratio to curl -F of the
// same scheme, and the memory of the copy of the program that served it:
// its RSS before the row and its peak during it.
//
//   big_upload_bench PROGRAM FILE HTTP_SINK HTTPS_SINK ROOT_PEM [RUNS]
//
// Needs curl on the search path, and Linux for the memory figures (/proc).
// Exits 1 when an upload did not succeed: its time would say nothing.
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

#include "core/network_settings.h"
#include "core/settings.h"
#include "history/history.h"
#include "platform/platform.h"
#include "platform/test_process.h"
#include "platform/test_temp_dir.h"
#include "platform/test_timing.h"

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
};

// A copy of the program, started in background mode on a data folder of
// its own.
struct Program {
  std::unique_ptr<Child> child = std::make_unique<Child>();
  std::string host;  // 127.0.0.1:port
  fs::path data;
};

// A figure of the program's /proc/<pid>/status in MiB ("VmRSS", "VmHWM").
double program_mib(const Program& p, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(child_process_id(*p.child)) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) return std::stod(line.substr(key.size() + 1)) / 1024;
  }
  return 0;
}

// Runs `row_run` once, adding its time (or, when it returns nothing, a
// failure already printed) and the memory of `program` around it to `row`.
bool measure(Row& row, const Program* program,
             const std::function<std::optional<double>()>& row_run) {
  if (program) {
    // Starts the peak afresh from the memory in use now.
    std::ofstream("/proc/" + std::to_string(child_process_id(*program->child)) + "/clear_refs")
        << "5";
    row.before_mib = std::max(row.before_mib, program_mib(*program, "VmRSS"));
  }
  std::optional<double> secs = row_run();
  if (program) row.peak_mib = std::max(row.peak_mib, program_mib(*program, "VmHWM"));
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

// Starts `exe` in background mode on the data folder under `home`, with
// `settings`; trusting the roots of `root_pem` when given. Nothing when it
// shows no port.
std::optional<Program> start_program(const std::string& exe, const fs::path& home,
                                     const Settings& settings, const fs::path& root_pem) {
  Program p;
  p.data = home / "config" / "Brivola Dorarodu";
  fs::create_directories(p.data);
  write_test_file(p.data / "settings.json", settings_text(settings));
  std::map<std::string, std::string> env = {data_root_variable(home / "config")};
  env["HOME"] = home.string();
  if (!root_pem.empty()) {
    // The sink's certificate is signed by the root it made: trusted as one
    // of the system's.
    NetworkSettings red;
    red.system_roots = true;
    write_test_file(network_settings_path(p.data), network_settings_text(red));
    env["SSL_CERT_FILE"] = root_pem.string();
  }
  if (!child_start(*p.child, exe, {"--fondo"}, env)) return std::nullopt;
  const std::optional<std::string> banner = child_first_line(*p.child, std::chrono::seconds(20));
  const std::optional<unsigned> port = banner ? banner_port(*banner) : std::nullopt;
  if (!port) return std::nullopt;
  p.host = "127.0.0.1:" + std::to_string(*port);
  return p;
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
// by a second name, and two copies of the program, one that sends on and
// one without an API key.
struct Bench {
  Sink sink;
  fs::path file;
  fs::path root_pem;
  std::string exe;
  fs::path watched{};
  std::optional<Program> sender{};
  // A program without an API key takes a page's upload whole and answers
  // once it has arrived, sending nothing on: the page path's first leg.
  std::optional<Program> keyless{};
};

// Makes the folders of `dir` and starts the programs; false when one does
// not start.
bool set_up(Bench& b, const fs::path& dir) {
  b.watched = dir / "vigilada";
  fs::create_directories(b.watched);
  // The scan sends the file itself, by a second name in the watched folder;
  // across file systems, a copy, which the warm-up then reads in.
  std::error_code ec;
  fs::create_hard_link(b.file, b.watched / kName, ec);
  if (ec) fs::copy_file(b.file, b.watched / kName);
  warm(b.watched / kName);
  // Older than the scan's two seconds for a file that may still be being
  // written; set once, as a change would make it a new file to the scan.
  fs::last_write_time(b.watched / kName,
                      fs::file_time_type::clock::now() - std::chrono::minutes(1));

  Settings settings = default_settings();
  settings.api_url = b.sink.url;
  settings.api_key = "bench";
  settings.carpeta = b.watched.string();
  settings.extensiones = "bin";
  settings.vigilar_auto = false;
  const fs::path roots = b.sink.https ? b.root_pem : fs::path();
  b.sender = start_program(b.exe, dir / "con-clave", settings, roots);
  Settings keyless = settings;
  keyless.api_key.clear();
  keyless.carpeta.clear();
  b.keyless = start_program(b.exe, dir / "sin-clave", keyless, roots);
  return b.sender && b.keyless;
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

// The scan meets the file afresh each time (a file filed away is
// forgotten, and the one put back is new to it), and looks at it twice, 2 s
// apart, before it sends it: that pause, which begins when the file is
// listed, is taken off, so that the row is the send's.
constexpr double kSecondLookSecs = 2.0;

std::optional<double> by_scan(const Bench& b) {
  std::optional<CurlRun> r = curl("-o /dev/null -X POST -H 'Host: " + b.sender->host + "' http://" +
                                  b.sender->host + "/api/escanear");
  std::vector<UploadRecord> last = history_read(b.sender->data, 1);
  const fs::path sent = b.watched / "uploaded" / kName;
  if (!r || last.empty() || last[0].fichero != kName || last[0].estado != Outcome::uploaded ||
      !fs::exists(sent)) {
    std::printf("%s: the scan did not send the file: %s %s\n", b.sink.scheme,
                last.empty() ? "no record" : std::string(estado_text(last[0])).c_str(),
                last.empty() ? "" : last[0].mensaje.c_str());
    return std::nullopt;
  }
  fs::rename(sent, b.watched / kName);  // for the next run
  return r->secs - kSecondLookSecs;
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
    std::printf("%-5s  %-24s  %-25s  %5s  %-6s", sink.scheme, row->what.c_str(),
                median_text(row->secs).c_str(), ratio, goal);
    if (row != &yardstick) {
      std::printf("  %6.1f MiB  %7.1f MiB  < 40 MiB\n", row->before_mib, row->peak_mib);
    } else {
      std::printf("  %10s  %11s\n", "-", "-");
    }
  }
  // Were the page's path to take its two legs one after the other (the
  // body whole first, then sent on), it would take about this long.
  const double legs = median(first_leg.secs) + median(scan.secs);
  if (base > 0 && legs > 0) {
    std::printf("%-5s  the two legs one after the other, 1st leg + scan: %.3f s, %.2f x -F\n",
                sink.scheme, legs, legs / base);
  }
}

// The rows of one sink; false when an upload failed.
bool bench_sink(const Sink& sink, const std::string& exe, const fs::path& file,
                const fs::path& root_pem, int runs) {
  TempDir dir;
  Bench b{.sink = sink, .file = file, .root_pem = root_pem, .exe = exe};
  if (!set_up(b, dir.path())) {
    std::printf("%s: the program did not start\n", sink.scheme);
    return false;
  }
  // The rows take turns, so that a change in the machine's load falls on
  // each of them alike.
  Row yardstick{.what = "curl -F to the sink"};
  Row first_leg{.what = "/api/subir, 1st leg"};
  Row scan{.what = "scan, less its 2 s look"};
  Row subir{.what = "curl -T to /api/subir"};
  const Program& sender = *b.sender;
  bool ok = true;
  for (int i = 0; i < runs && ok; ++i) {
    ok = measure(yardstick, nullptr, [&] { return by_curl(b); }) &&
         measure(first_leg, &*b.keyless,
                 [&] { return through(b, b.keyless->host, "Falta la clave de API"); }) &&
         measure(scan, &sender, [&] { return by_scan(b); }) &&
         measure(subir, &sender, [&] { return through(b, sender.host, R"("estado":"subido")"); });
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
  if (args.size() < 6 || args.size() > 7) {
    std::fputs("usage: big_upload_bench PROGRAM FILE HTTP_SINK HTTPS_SINK ROOT_PEM [RUNS]\n",
               stderr);
    return 2;
  }
  const std::string exe = args[1];
  const fs::path file = platform::path_from_text(args[2]);
  const fs::path root_pem = platform::path_from_text(args[5]);
  const int runs = args.size() > 6 ? std::max(1, std::stoi(args[6])) : 3;
  warm(file);

  std::printf(
      "%.0f MiB of random bytes, in the page cache, to bench-sink (reads each body at memory "
      "speed, throws it away, answers 201);\n%d run(s) a row, median (min-max) in seconds; "
      "memory: the serving program's RSS before the row and its peak during it\n",
      static_cast<double>(fs::file_size(file)) / (1024 * 1024), runs);
  std::printf(
      "load average %s on %u processors: figures from a loaded machine are not "
      "comparable\n",
      load_average().c_str(), std::thread::hardware_concurrency());
  std::printf("%-5s  %-24s  %-25s  %5s  %-6s  %10s  %11s  %s\n", "", "row", "time s", "x -F",
              "goal", "RSS before", "peak RSS", "goal");
  bool ok = true;
  for (const Sink& sink : {Sink{"HTTP", args[3], false}, Sink{"HTTPS", args[4], true}}) {
    ok = bench_sink(sink, exe, file, root_pem, runs) && ok;
  }
  std::printf("load average %s at the end\n", load_average().c_str());
  return ok ? 0 : 1;
}
