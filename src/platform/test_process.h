// Tests that start the real program: a child process with its own arguments
// and environment, whose standard error can be read.
//
// Thread-safety: one owner thread per Child.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct Child {
  int pid = -1;
  int stderr_fd = -1;
  std::string stderr_text;  // what has been read so far
  std::optional<int> exit_status;

  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& other) noexcept;
  ~Child();  // kills the process if it still runs
};

// Starts `program` with `args` and the current environment changed by `env`
// (an empty value removes the variable). Standard output goes nowhere.
bool child_start(Child& child, const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env);

// Reads standard error until it holds a line feed, the stream ends or the
// time is up. Returns the first line (without LF), if any.
std::optional<std::string> child_first_line(Child& child, std::chrono::milliseconds timeout);

// Waits for the exit; returns the exit status (128+signal when killed), or
// nothing when the time is up. Reads the rest of standard error meanwhile.
std::optional<int> child_wait(Child& child, std::chrono::milliseconds timeout);

void child_kill(Child& child);
