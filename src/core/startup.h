// What start-up decides before anything runs: what the command line asks
// for, the data directory and the run mode.
//
// Thread-safety: pure lookups; any thread (start-up calls them on the main
// thread).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The user's application-data folder (or the temporary folder when there is
// none) joined with "Brivola Dorarodu".
std::filesystem::path find_data_dir();

// Whether any argument is exactly "--background" or "--fondo".
bool background_mode(const std::vector<std::string>& args);

// What a start is asked to do.
enum class StartRequest {
  run,             // serve, windowed or in the background
  help,            // print help_text() and end
  version,         // print version_text() and end
  unknown_option,  // print unknown_option_text() and end with status 2
};

struct CommandLine {
  StartRequest request = StartRequest::run;
  bool background = false;  // background_mode of the same arguments
  std::string unknown;      // for unknown_option: the option as given
};

// Reads the arguments (the program's own path first). Options are
// "--fondo" and "--background", "--help" (also "-h" and "--ayuda") and
// "--version", each a whole argument in this letter case; the first of
// help, version or an unknown option decides, so "--help --xyz" helps and
// "--xyz --help" refuses. Any other argument that starts with "-" is an
// unknown option, except "-" itself. An argument that does not start with
// "-", and any argument after "--", is no option and is passed over, as it
// always was: a file dropped on the program's icon, or a launcher's own
// argument, still starts the program.
CommandLine parse_command_line(const std::vector<std::string>& args);

// What --help prints: how to call the program and each option, in Spanish.
std::string help_text();
// What --version prints: "Brivola Dorarodu 1.2.3" and a line feed.
std::string version_text();
// What an unknown option gets on standard error: that it is unknown (as
// valid UTF-8) and how to see the options.
std::string unknown_option_text(std::string_view option);

// A time in milliseconds that a variable shortens for trials and tests,
// which need not sit through the usual one: BRIVOLA_ESPERA_MAXIMA_SEG for
// the longest wait for the service (10 minutes), BRIVOLA_AVISOS_SEPARACION_SEG
// for the least time between two notifications (a minute). `value` is whole
// seconds; the time is at least 1 s and never beyond `usual_ms`. Nothing
// for any other value.
std::optional<int64_t> shortened_ms(std::string_view value, int64_t usual_ms);
