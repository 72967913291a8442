// Runs a fuzz target once on every input of its corpus, as the fuzzer would,
// without the fuzzer: the normal, ASan and TSan test builds link each target
// with this main, so that ctest replays the corpus in seconds. Arguments are
// folders (every file in them, in name order) or files. Each input is handed
// over in a buffer of its exact size, so that the sanitizers see a read past
// its end. A broken invariant or a sanitizer report ends the process;
// otherwise it prints how many inputs ran, and fails when there were none.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  std::vector<platform::path> inputs;
  for (int i = 1; i < argc; ++i) {
    const platform::path arg = platform::path_from_text(argv[i]);
    std::vector<platform::path> names;
    if (!platform::list_dir(arg, &names)) {
      inputs.push_back(arg);
      continue;
    }
    std::sort(names.begin(), names.end());
    for (const platform::path& name : names) inputs.push_back(arg / name);
  }
  for (const platform::path& input : inputs) {
    std::string bytes;
    if (platform::Status s = platform::read_file(input, &bytes); !s.ok) {
      std::fprintf(stderr, "%s: %s\n", platform::path_text(input).c_str(), s.message.c_str());
      return 1;
    }
    std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size()]);
    std::memcpy(exact.get(), bytes.data(), bytes.size());
    LLVMFuzzerTestOneInput(exact.get(), bytes.size());
  }
  std::printf("%zu inputs replayed\n", inputs.size());
  return inputs.empty() ? 1 : 0;
}
