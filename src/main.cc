// Brivola Dorarodu: start-up and the request loop.
#include <chrono>
#include <string>

#include "api/body_file.h"
#include "api/server.h"
#include "api/tray_view.h"
#include "core/app_state.h"
#include "core/build_info.h"
#include "core/detached_thread.h"
#include "core/instance.h"
#include "core/network_settings.h"
#include "core/notice_settings.h"
#include "core/settings.h"
#include "core/startup.h"
#include "core/watchdog.h"
#include "core/window.h"
#include "platform/platform.h"
#include "upload/scanner.h"

namespace {

constexpr unsigned kFirstPort = 8765;
constexpr unsigned kLastPort = 8775;

std::string page_url(unsigned port) { return "http://127.0.0.1:" + std::to_string(port); }

// Another copy owns the data folder: a start with a window shows that copy's
// page, a start in the background says where it runs.
void hand_over(unsigned running_port, bool background, const std::filesystem::path& dir_datos) {
  const std::string there = page_url(running_port);
  if (background) {
    const std::string line =
        std::string(kProductName) + " ya est\xC3\xA1 en marcha en " + there + "\n";
    (void)platform::write_stderr_at_once(line);
    // The process ends next: the line may still be on its way.
    platform::flush_stderr(std::chrono::seconds(1));
  } else {
    open_window_on(there, dir_datos);
  }
}

// What a killed copy of the program left behind in the data folder.
void clean_data_folder(const std::filesystem::path& dir_datos) {
  // A copy killed during a save left its temporary file, which holds the API
  // key (or, for red.json, the proxy's password).
  platform::remove_stale_replacements(settings_path(dir_datos), 60);
  platform::remove_stale_replacements(network_settings_path(dir_datos), 60);
  platform::remove_stale_replacements(notice_settings_path(dir_datos), 60);
  // An upload's body file is of use to the process that received it alone:
  // one left by a killed copy goes, one that a running copy holds is an
  // upload in flight.
  remove_left_body_files(dir_datos);
}

void print_banner(const std::string& url, const std::filesystem::path& dir_datos) {
  const std::string banner = std::string(kProductName) + " " + kVersion + " en " + url +
                             " \xC2\xB7 datos en " + platform::path_text(dir_datos) + "\n";
  // Like every line of ours, never waited for: a launcher that does not
  // read standard error must not hold the program up.
  (void)platform::write_stderr_at_once(banner);
}

// The threads beside the server. One that cannot be started leaves the
// program without it; the page is still served. `instance` must outlive the
// process's serving, as main's own does.
void start_helpers(const std::shared_ptr<AppState>& state, Instance& instance, unsigned port,
                   bool background) {
  const std::filesystem::path dir_datos = state->dir_datos;
  start_detached([state] { watch_loop(state); });
  // The icon in the notification area, in both modes: the program is seen
  // when no window shows it.
  start_detached([state, url = page_url(port)] { run_tray_view(state, url); });
  if (instance.beside_holder) {
    start_detached([&instance, dir_datos, port] {
      claim_when_free(instance, dir_datos, port, std::chrono::seconds(2));
    });
  }
  if (!background) {
    start_detached([url = page_url(port), dir_datos] { open_app_window(url, dir_datos); });
    start_detached([state] { idle_watchdog(state); });
  }
}

}  // namespace

int main(int argc, char** argv) {
  platform::init_process();
  // Help, the version and a wrong option are answered before anything is
  // made, taken or handed over.
  const CommandLine line = parse_command_line(platform::command_line(argc, argv));
  switch (line.request) {
    case StartRequest::help:
      (void)platform::write_standard_stream(platform::StandardStream::output, help_text());
      return 0;
    case StartRequest::version:
      (void)platform::write_standard_stream(platform::StandardStream::output, version_text());
      return 0;
    case StartRequest::unknown_option:
      (void)platform::write_standard_stream(platform::StandardStream::error,
                                            unknown_option_text(line.unknown));
      return 2;
    case StartRequest::run:
      break;
  }
  const bool background = line.background;
  std::filesystem::path dir_datos = find_data_dir();
  // Each later read falls back and each write is noted.
  (void)platform::create_directories(dir_datos);

  // One copy per data folder: a later start hands over to the running one,
  // which goes on owning the folder, its watching and its history.
  Instance instance = claim_instance(dir_datos);
  if (instance.running_port) {
    hand_over(*instance.running_port, background, dir_datos);
    return 0;
  }
  clean_data_folder(dir_datos);
  Settings settings = load_settings(dir_datos);

  ServerHandle server = server_bind_first(kFirstPort, kLastPort);
  if (!server) {
    const std::string line = "No hay puerto libre entre " + std::to_string(kFirstPort) + " y " +
                             std::to_string(kLastPort) + ".\n";
    (void)platform::write_stderr_at_once(line);
    platform::flush_stderr(std::chrono::seconds(1));
    return 1;
  }
  const unsigned port = server_port(*server);
  // A note that cannot be written already let the lock go.
  (void)announce_instance(instance, dir_datos, port);
  std::shared_ptr<AppState> state = make_app_state(dir_datos, std::move(settings));
  state->network = load_network_settings(dir_datos);  // before any thread reads it
  if (std::optional<std::string> cap = platform::get_env("BRIVOLA_ESPERA_MAXIMA_SEG")) {
    state->wait_cap_ms = shortened_ms(*cap, state->wait_cap_ms).value_or(state->wait_cap_ms);
  }
  if (std::optional<std::string> gap = platform::get_env("BRIVOLA_AVISOS_SEPARACION_SEG")) {
    state->notice_gap_ms = shortened_ms(*gap, state->notice_gap_ms).value_or(state->notice_gap_ms);
  }
  print_banner(page_url(port), dir_datos);

  // main never returns while the process serves, so `instance` outlives the
  // helpers' use of it; main does not touch it again.
  start_helpers(state, instance, port, background);
  server_run(*server, state);
  platform::exit_process(0);
}
