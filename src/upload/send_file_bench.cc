// Figures of the program's send of one large file, as the scan sends it: the
// file opened for a send that nobody writes beside, its bytes read as they
// go out, watched for the boundary, and counted for the progress shown on
// the page. Built for Linux and Windows alike; scripts/bench_windows_upload.sh
// runs it under Wine beside a plain loop, and natively.
//
//   send_file_bench URL FILE [RUNS]
//
// Prints each run's wall time; exits 1 when a run was not delivered.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/app_state.h"
#include "platform/file_range.h"
#include "platform/platform.h"
#include "platform/test_temp_dir.h"
#include "upload/upload.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args = platform::command_line(argc, argv);
  if (args.size() < 3) {
    std::fputs("usage: send_file_bench URL FILE [RUNS]\n", stderr);
    return 2;
  }
  const platform::path file = platform::path_from_text(args[2]);
  const int runs = args.size() > 3 ? std::max(1, std::stoi(args[3])) : 3;

  TempDir dir;
  Settings settings;
  settings.api_url = args[1];
  settings.api_key = "bench";
  std::shared_ptr<AppState> state = make_app_state(dir.path(), settings);
  bool ok = true;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const platform::RangeFile open(file, platform::Sharing::no_writers);
    const Attempt a = send_open_file(upload_context(*state), "big.bin", Origin::automatic, open);
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (a.verdict != Verdict::delivered) {
      std::printf("program: not delivered (HTTP %u) %s\n", unsigned{a.http},
                  a.failure.message.c_str());
      ok = false;
      continue;
    }
    std::printf("program: %.3f s\n", secs);
  }
  return ok ? 0 : 1;
}
