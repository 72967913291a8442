// Test processes: what is the same on every OS.
#include "platform/test_process.h"

Child::Child(Child&& o) noexcept
    : process(o.process),
      stderr_pipe(o.stderr_pipe),
      stderr_text(std::move(o.stderr_text)),
      exit_status(o.exit_status) {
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
    if (!child_read(child, static_cast<int>(left.count()))) {
      if (child.stderr_text.find('\n') == std::string::npos) return std::nullopt;
    }
  }
}
