#include "core/window.h"

#include "history/failure_log.h"
#include "platform/platform.h"

std::optional<std::filesystem::path> find_browser_in(
    const std::vector<std::filesystem::path>& candidates) {
  for (const std::filesystem::path& p : candidates) {
    if (platform::file_info(p)) return p;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_browser() {
  return find_browser_in(platform::browser_candidates());
}

std::vector<std::string> browser_arguments(const std::string& url,
                                           const std::filesystem::path& dir_datos) {
  return {
      "--app=" + url,
      "--user-data-dir=" + platform::path_text(dir_datos / "ventana"),
      "--window-size=560,720",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-features=Translate,TranslateUI",
      "--lang=es",
  };
}

platform::Status start_window(const std::string& url, const std::filesystem::path& dir_datos,
                              const std::vector<std::filesystem::path>& candidates,
                              const platform::Command& fallback) {
  // The browser creates its profile folder on first use.
  if (std::optional<std::filesystem::path> browser = find_browser_in(candidates)) {
    return platform::start_process(*browser, browser_arguments(url, dir_datos));
  }
  return platform::start_process(fallback.program, fallback.args);
}

void show_window(const std::string& url, const std::filesystem::path& dir_datos,
                 const std::vector<std::filesystem::path>& candidates,
                 const platform::Command& fallback) {
  // A browser that does not start leaves no window, and the user nothing
  // to look at but the log.
  platform::Status started = start_window(url, dir_datos, candidates, fallback);
  if (!started.ok) note_failure(dir_datos, "no se pudo abrir el navegador", started);
}

void open_window_on(const std::string& url, const std::filesystem::path& dir_datos) {
  show_window(url, dir_datos, platform::browser_candidates(), platform::open_url_command(url));
}

void open_app_window(std::string url, std::filesystem::path dir_datos) {
  platform::sleep_ms(300);
  // Without a window the idle watchdog ends the program unless it is
  // watching the folder.
  open_window_on(url, dir_datos);
}
