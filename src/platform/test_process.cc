// Test processes: what is the same on every OS.
#include "platform/test_process.h"

#include <charconv>

#include "platform/platform.h"

Child::Child(Child&& o) noexcept
    : process(o.process),
      stderr_pipe(o.stderr_pipe),
      stderr_text(std::move(o.stderr_text)),
      exit_status(o.exit_status) {
  // With -1 in both handles, the moved-from Child's destructor has no process to kill, and the new
  // owner keeps it running.
  o.process = -1;
  o.stderr_pipe = -1;
}

std::optional<std::string> child_first_line(Child& child, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    size_t lf = child.stderr_text.find('\n');
    if (lf != std::string::npos) return child.stderr_text.substr(0, lf);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    // The last read may bring the line feed along with the end of the stream; the loop then goes
    // round once more and returns that line. A last line without a line feed is not returned.
    if (!child_read(child, static_cast<int>(left.count()))) {
      if (child.stderr_text.find('\n') == std::string::npos) return std::nullopt;
    }
  }
}

std::optional<uint64_t> ended_process_id(Child& child) {
  if (!child_start(child, platform::path_text(test_program_path()), {"--gtest_filter=-*"}, {})) {
    return std::nullopt;
  }
  // A timeout gives an empty optional, which also differs from 0, so it counts as failure like a
  // bad exit status.
  if (child_wait(child, std::chrono::seconds(60)) != 0) return std::nullopt;
  return child_process_id(child);
}

std::optional<unsigned> banner_port(std::string_view banner) {
  constexpr std::string_view kPageAt = "http://127.0.0.1:";
  const size_t at = banner.find(kPageAt);
  if (at == std::string_view::npos) return std::nullopt;
  const char* first = banner.data() + at + kPageAt.size();
  unsigned port = 0;
  const auto [end, error] = std::from_chars(first, banner.data() + banner.size(), port);
  if (error != std::errc() || port == 0 || port > 65535) return std::nullopt;
  return port;
}
