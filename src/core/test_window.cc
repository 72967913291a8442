/*
 * Spells out the browser's arguments separately from browser_arguments(), so a flag edited in only
 * one of the two lists no longer matches the other.
 */
#include "core/test_window.h"

#include "platform/platform.h"

std::vector<std::string> expected_browser_arguments(const std::string& url,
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
