// The application window: the page opened in a browser in app mode, with a
// profile of the program's own, or in the default browser.
//
// Thread-safety: open_app_window runs once on a thread of its own and shares
// nothing; find_browser and browser_arguments are pure lookups.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The first browser found at its usual install place, or nothing.
std::optional<std::filesystem::path> find_browser();

// The seven arguments that open `url` as an app window with the profile
// folder "ventana" in `dir_datos`.
std::vector<std::string> browser_arguments(const std::string& url,
                                           const std::filesystem::path& dir_datos);

// Waits 0.3 s, then starts the browser with the page, or the system's way of
// opening a URL when there is none. Reports nothing.
void open_app_window(std::string url, std::filesystem::path dir_datos);
