// The test program's entry. Besides running the tests, it plays the parts
// that tests need in another process, chosen by a variable of its
// environment:
// - BRIVOLA_FAKE_BROWSER_OUT=<folder>: a stand-in browser. It writes each
//   argument it got on a line of "<its own file stem>.args" in that folder
//   (all at once, so that a reader never sees half of them) and ends. For an
//   argument "--handle=N" it adds a line telling whether handle N is open in
//   it, which shows what a started program inherits. The window tests start
//   copies of it named like browsers, on every OS.
// - BRIVOLA_APPEND_HISTORY=<data folder>: appends 1,000 records named after
//   its first argument to that folder's history, as a second copy of the
//   program sharing the folder would.
// - BRIVOLA_SAVE_SETTINGS=<data folder>: saves the settings of that folder
//   over and over, with the API keys "uno" and "dos" in turn, until killed.
// - BRIVOLA_HOLD_LOCK=<file>: takes the lock of that file, says "bloqueado"
//   on standard error once it holds it, and keeps it until killed.
// - BRIVOLA_HOLD_APPEND=<file>: takes the lock under which appends of whole
//   lines to that file take turns, says "bloqueado" once it holds it, and
//   keeps it until killed.
// - BRIVOLA_FLOOD_STDERR=<file>: writes 20,000 lines to standard error as
//   the program writes its own (never waiting for it), then the number that
//   went into that file, and ends.
// - BRIVOLA_HOLD_FILE=<file>: makes that file and holds it as the program
//   holds an upload's body (create_held_file), writes "cuerpo" to it and
//   closes its writing handle, says "retenido" on standard error, and keeps
//   the hold until killed.
// - BRIVOLA_WRITE_FILE=<file>, its first argument a kind of writer ("open",
//   "flock" or "fcntl"): another program writing that file, which holds it
//   open for writing (and locked, as the kind says), says "escribiendo" on
//   standard error once it does, and waits; a line on standard input is
//   appended to the file before it lets go (run_file_writer; tests start it
//   as a FileWriter). So a test shows what a reader does beside a writer
//   that the system knows of, and what it reads once the writer is done.
// - BRIVOLA_HTTP_REQUEST="<method> <port> <target>": sends that request to
//   127.0.0.1:<port> as the tests' http_request does, writes the whole
//   answer to standard output and ends with 0 when one came. Under Wine it is
//   a client of the prefix, which the program lets in where a Linux client
//   is refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "core/app_state.h"
#include "core/settings.h"
#include "history/history.h"
#include "net/test_http.h"
#include "platform/platform.h"
#include "platform/test_process.h"

namespace {

int record_arguments(const std::string& folder, const std::vector<std::string>& args) {
  if (args.empty()) return 1;
  std::string text;
  for (size_t i = 1; i < args.size(); ++i) text += args[i] + "\n";
  for (size_t i = 1; i < args.size(); ++i) {
    if (!args[i].starts_with("--handle=")) continue;
    const std::string value = args[i].substr(9);
    const size_t comma = value.find(',');
    const ChildHandle h = static_cast<ChildHandle>(std::stoll(value.substr(0, comma)));
    text += handle_refers_to(h, value.substr(comma + 1)) ? "inherited\n" : "not inherited\n";
  }
  platform::path out = platform::path_from_text(folder) / platform::path_from_text(args[0]).stem();
  out += ".args";
  return platform::replace_file(out, text, false).ok ? 0 : 1;
}

int append_history(const std::string& folder, const std::vector<std::string>& args) {
  const std::string name = args.size() > 1 ? args[1] : "copia";
  const std::string mensaje(300, 'm');
  for (int i = 0; i < 1000; ++i) {
    history_append(platform::path_from_text(folder),
                   UploadRecord{i, name, Origin::automatic, Outcome::uploaded, 201, mensaje});
  }
  return 0;
}

[[noreturn]] void save_settings_forever(const std::string& folder) {
  auto state = make_app_state(platform::path_from_text(folder), default_settings());
  for (uint64_t i = 0;; ++i) {
    Settings s = default_settings();
    s.api_key = i % 2 ? "dos" : "uno";
    s.carpeta = std::string(4000, 'c');  // a save of several writes' length
    (void)save_settings(*state, s);
  }
}

[[noreturn]] void hold_lock_until_killed(const std::string& file) {
  platform::FileLock lock;
  const platform::Status s = platform::lock_file(platform::path_from_text(file), &lock);
  std::fputs(s.ok ? "bloqueado\n" : ("sin bloqueo: " + s.message + "\n").c_str(), stderr);
  std::fflush(stderr);
  for (;;) platform::sleep_ms(1000);
}

// The lock that appends of whole lines take turns under (try_lock_file's
// kind), as a copy of the program stopped in the middle of an append holds
// it.
[[noreturn]] void hold_append_until_killed(const std::string& file) {
  platform::FileLock lock;
  const platform::TryLock got = platform::try_lock_file(platform::path_from_text(file), &lock);
  std::fputs(got == platform::TryLock::taken ? "bloqueado\n" : "sin bloqueo\n", stderr);
  std::fflush(stderr);
  for (;;) platform::sleep_ms(1000);
}

// Writes 20,000 lines to a standard error that may not be read, and says
// in `file` how many went.
int flood_stderr(const std::string& file) {
  const std::string line(99, 'x');
  int went = 0;
  for (int i = 0; i < 20000; ++i) went += platform::write_stderr_at_once(line + "\n");
  return platform::replace_file(platform::path_from_text(file), std::to_string(went), false).ok ? 0
                                                                                                : 1;
}

[[noreturn]] void hold_file_until_killed(const std::string& file) {
  platform::FileLock hold;
  platform::OsHandle handle;
  const platform::path made = platform::path_from_text(file);
  platform::Status s = platform::create_held_file(made, &handle, &hold);
  if (s.ok) {
    s = platform::write_handle(handle, "cuerpo", made);
    handle.reset();
  }
  std::fputs(s.ok ? "retenido\n" : ("sin retener: " + s.message + "\n").c_str(), stderr);
  std::fflush(stderr);
  for (;;) platform::sleep_ms(1000);
}

int send_request(const std::string& request_line) {
  std::istringstream words(request_line);
  std::string method, target;
  unsigned port = 0;
  if (!(words >> method >> port >> target)) return 2;
  const HttpReply answer = http_request(port, method, target);
  std::fwrite(answer.raw.data(), 1, answer.raw.size(), stdout);
  return answer.ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::optional<std::string> out = platform::get_env("BRIVOLA_FAKE_BROWSER_OUT")) {
    return record_arguments(*out, platform::command_line(argc, argv));
  }
  if (std::optional<std::string> dir = platform::get_env("BRIVOLA_APPEND_HISTORY")) {
    return append_history(*dir, platform::command_line(argc, argv));
  }
  if (std::optional<std::string> dir = platform::get_env("BRIVOLA_SAVE_SETTINGS")) {
    save_settings_forever(*dir);
  }
  if (std::optional<std::string> file = platform::get_env("BRIVOLA_HOLD_LOCK")) {
    hold_lock_until_killed(*file);
  }
  if (std::optional<std::string> file = platform::get_env("BRIVOLA_HOLD_APPEND")) {
    hold_append_until_killed(*file);
  }
  if (std::optional<std::string> file = platform::get_env("BRIVOLA_FLOOD_STDERR")) {
    return flood_stderr(*file);
  }
  if (std::optional<std::string> file = platform::get_env("BRIVOLA_HOLD_FILE")) {
    hold_file_until_killed(*file);
  }
  if (std::optional<std::string> file = platform::get_env("BRIVOLA_WRITE_FILE")) {
    const std::vector<std::string> args = platform::command_line(argc, argv);
    return run_file_writer(*file, args.size() > 1 ? args[1] : "open");
  }
  if (std::optional<std::string> request_line = platform::get_env("BRIVOLA_HTTP_REQUEST")) {
    return send_request(*request_line);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
