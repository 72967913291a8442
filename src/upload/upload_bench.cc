// Figures of one large upload from memory: wall time and the process's peak
// memory against the file's size. The service is another process (see
// scripts/bench_upload.sh), so that its own buffers do not count here.
//
//   upload_bench URL FILE [RUNS]
//
// With "boundary", the time to choose the multipart boundary for a file made
// of the delimiter with every suffix from the highest down (each later suffix
// is then found only near the file's end) and for a plain file of that size.
//
//   upload_bench boundary [MIB]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/app_state.h"
#include "platform/platform.h"
#include "platform/test_temp_dir.h"
#include "platform/test_timing.h"
#include "upload/multipart.h"
#include "upload/upload.h"

namespace {

constexpr uint64_t kBenchSecs = 1700000000;

void time_boundary(const char* what, const std::string& content) {
  const auto start = std::chrono::steady_clock::now();
  const std::string boundary = multipart_boundary(kBenchSecs, content);
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("boundary %-8s %.1f MiB in %.3f s: %s\n", what,
              static_cast<double>(content.size()) / (1024 * 1024), secs, boundary.c_str());
}

int boundary_bench(double mib) {
  const size_t size = static_cast<size_t>(mib * 1024 * 1024);
  const std::string delimiter = "------brivola" + std::to_string(kBenchSecs) + "-";
  size_t count = 0;
  for (size_t bytes = 0; bytes < size; ++count) {
    bytes += delimiter.size() + std::to_string(count + 1).size() + 2;
  }
  std::string crafted;
  crafted.reserve(size + 64);
  for (size_t n = count; n > 0; --n) crafted += delimiter + std::to_string(n) + "\r\n";
  std::string plain;
  plain.reserve(crafted.size() + 64);
  for (size_t n = 0; plain.size() < crafted.size(); ++n) {
    plain += "linea;" + std::to_string(n) + ";datos de prueba\r\n";
  }
  plain.resize(crafted.size());
  std::printf("crafted file: %zu delimiters\n", count);
  time_boundary("crafted", crafted);
  time_boundary("plain", plain);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = platform::command_line(argc, argv);
  if (args.size() > 1 && args[1] == "boundary") {
    return boundary_bench(args.size() > 2 ? std::stod(args[2]) : 4);
  }
  if (args.size() < 3) {
    std::fputs("usage: upload_bench URL FILE [RUNS] | upload_bench boundary [MIB]\n", stderr);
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
    UploadRecord r = upload_file(upload_context(*state), "datos.csv", Origin::manual, content);
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("upload_file   %.0f MiB in %.3f s (%.0f MiB/s): %s %u %s\n", file_mib, secs,
                file_mib / secs, std::string(estado_text(r)).c_str(), unsigned{r.http},
                r.mensaje.c_str());
  }
  const double peak_mib = status_mib("VmHWM");
  std::printf(
      "peak memory   %.1f MiB with the file loaded (%.1f MiB before the uploads) = file + %.1f "
      "MiB; goal <= %.1f MiB (1.1 x file + 16 MiB)\n",
      peak_mib, before_mib, peak_mib - file_mib, 1.1 * file_mib + 16);
  return 0;
}
