/*
 * Reads the description of a running squid from the directory that an environment variable names,
 * and finds lines in its access log. A test takes a mark, which is a byte offset in the log, sends
 * its traffic, then asks for the lines after that mark or waits for one. The functions keep no
 * position between calls: they read the whole log again each time.
 */
#include "upload/test_squid.h"

#include <charconv>
#include <map>

namespace {

const char* const kEnv = "BRIVOLA_PRUEBA_SQUID";

// The whole text must be a number from 1 to 65535: "3128x" leaves characters over, "70000" is out
// of range and "0" is refused.
bool port_from(const std::string& text, uint16_t* port) {
  const char* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, *port);
  return ec == std::errc() && at == end && *port != 0;
}

}  // namespace

std::optional<SquidSetup> squid_setup() {
  const std::optional<std::string> dir_text = platform::get_env(kEnv);
  if (!dir_text || dir_text->empty()) return std::nullopt;
  SquidSetup s;
  const platform::path dir = platform::path_from_text(*dir_text);
  std::string text;
  if (!platform::read_file(dir / "squid.env", &text).ok) {
    s.problem = std::string(kEnv) + ": no squid.env in " + *dir_text;
    return s;
  }
  std::map<std::string, std::string, std::less<>> values;
  for (size_t at = 0; at < text.size();) {
    size_t eol = text.find('\n', at);
    if (eol == std::string::npos) eol = text.size();
    const std::string line = text.substr(at, eol - at);
    // Splits at the first '=', so a value may contain others. Lines without one are skipped, and a
    // repeated key keeps its last value.
    if (const size_t eq = line.find('='); eq != std::string::npos) {
      values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    at = eol + 1;
  }
  // A missing or empty key yields an empty string and records a problem, unless an earlier one is
  // already there.
  auto value = [&](std::string_view key) -> const std::string& {
    static const std::string none;
    auto it = values.find(key);
    if (it == values.end() || it->second.empty()) {
      if (s.problem.empty()) s.problem = "squid.env lacks " + std::string(key);
      return none;
    }
    return it->second;
  };
  auto port = [&](std::string_view key, uint16_t* out) {
    // value() runs first, so a missing key keeps its "lacks" message instead of "is not a port".
    if (!port_from(value(key), out) && s.problem.empty()) {
      s.problem = "squid.env: " + std::string(key) + " is not a port";
    }
  };
  s.host = value("host");
  port("open_port", &s.open_port);
  port("basic_port", &s.basic_port);
  port("digest_port", &s.digest_port);
  port("bump_port", &s.bump_port);
  s.access_log = dir / platform::path_from_text(value("access_log"));
  s.bump_ca = dir / platform::path_from_text(value("bump_ca"));
  s.basic_user = value("basic_user");
  s.basic_password = value("basic_password");
  s.digest_user = value("digest_user");
  s.digest_password = value("digest_password");
  s.system_roots = value("system_roots") == "1";
  return s;
}

size_t squid_log_mark(const SquidSetup& setup) {
  std::string text;
  (void)platform::read_file(setup.access_log, &text);  // a log not yet written reads as empty
  return text.size();
}

std::vector<std::string> squid_log_lines(const SquidSetup& setup, size_t mark) {
  std::string text;
  (void)platform::read_file(setup.access_log, &text);  // a log not yet written reads as empty
  std::vector<std::string> lines;
  // A line that squid is still writing has no end yet: it counts later.
  for (size_t at = mark; at < text.size();) {
    // With "a\nb\nc" and mark 2, this gives "b" and leaves "c" for a later call.
    const size_t eol = text.find('\n', at);
    if (eol == std::string::npos) break;
    lines.push_back(text.substr(at, eol - at));
    at = eol + 1;
  }
  return lines;
}

std::optional<std::string> wait_squid_log(const SquidSetup& setup, size_t mark,
                                          std::string_view text, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The log is searched before the clock is checked, so even a limit of zero looks once.
    for (std::string& line : squid_log_lines(setup, mark)) {
      if (line.find(text) != std::string::npos) return std::move(line);
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    // Squid is another process, which says nothing when it writes.
    platform::sleep_ms(10);
  }
}
