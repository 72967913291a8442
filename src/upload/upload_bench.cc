// Figures of one large upload from memory: wall time and the process's peak
// memory against the file's size. The service is another process (see
// scripts/bench_upload.sh), so that its own buffers do not count here.
//
//   upload_bench URL FILE [RUNS]
#include <chrono>
#include <cstdio>
#include <string>

#include "core/app_state.h"
#include "platform/platform.h"
#include "platform/test_temp_dir.h"
#include "upload/upload.h"

namespace {

// A figure of /proc/self/status in MiB ("VmRSS", "VmHWM"); 0 when unknown.
double status_mib(const std::string& key) {
  std::string text;
  if (!platform::read_file("/proc/self/status", &text).ok) return 0;
  size_t at = text.find(key + ":");
  if (at == std::string::npos) return 0;
  return std::stod(text.substr(at + key.size() + 1)) / 1024;  // the figure is in kB
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = platform::command_line(argc, argv);
  if (args.size() < 3) {
    std::fputs("usage: upload_bench URL FILE [RUNS]\n", stderr);
    return 2;
  }
  const int runs = args.size() > 3 ? std::stoi(args[3]) : 3;
  std::string content;
  if (!platform::read_file(platform::path_from_text(args[2]), &content).ok) {
    std::fprintf(stderr, "cannot read %s\n", args[2].c_str());
    return 1;
  }
  const double file_mib = static_cast<double>(content.size()) / (1024 * 1024);

  TempDir dir;  // the history of the runs
  Settings settings;
  settings.api_url = args[1];
  settings.api_key = "bench";
  std::shared_ptr<AppState> state = make_app_state(dir.path(), settings);

  const double before_mib = status_mib("VmRSS");
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    Reg r = upload_file(*state, "datos.csv", "manual", content);
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("upload_file   %.0f MiB in %.3f s (%.0f MiB/s): %s %u %s\n", file_mib, secs,
                file_mib / secs, r.estado.c_str(), unsigned{r.http}, r.mensaje.c_str());
  }
  const double peak_mib = status_mib("VmHWM");
  std::printf(
      "peak memory   %.1f MiB with the file loaded (%.1f MiB before the uploads) = file + %.1f "
      "MiB; goal <= %.1f MiB (1.1 x file + 16 MiB)\n",
      peak_mib, before_mib, peak_mib - file_mib, 1.1 * file_mib + 16);
  return 0;
}
