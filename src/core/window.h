// The application window: the page opened in a browser in app mode, with a
// profile of the program's own, or in the default browser when no such
// browser is installed.
//
// Thread-safety: open_app_window runs once on a thread of its own and shares
// nothing with other threads but the failure log; the other functions only
// look at the file system, build values, start a process or write down a
// failure, and may be called from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/browser.h"

// The first of `candidates` that exists (a folder of that name counts too).
std::optional<std::filesystem::path> find_browser_in(
    const std::vector<std::filesystem::path>& candidates);
// The first browser found at its usual install place, or nothing.
std::optional<std::filesystem::path> find_browser();

// The seven arguments that open `url` as an app window with the profile
// folder "ventana" in `dir_datos`.
std::vector<std::string> browser_arguments(const std::string& url,
                                           const std::filesystem::path& dir_datos);

// Starts the first existing browser of `candidates` with the page, else
// `fallback`; never waits for what it starts.
platform::Status start_window(const std::string& url, const std::filesystem::path& dir_datos,
                              const std::vector<std::filesystem::path>& candidates,
                              const platform::Command& fallback);

// start_window, and a browser that does not start is written down in the
// failure log of `dir_datos` (note_failure).
void show_window(const std::string& url, const std::filesystem::path& dir_datos,
                 const std::vector<std::filesystem::path>& candidates,
                 const platform::Command& fallback);

// show_window with this OS's browsers, at once: the window of a page that
// is served already.
void open_window_on(const std::string& url, const std::filesystem::path& dir_datos);

// The launcher thread: waits 0.3 s, so that the listener serves before the
// browser asks, then show_window with this OS's browsers.
void open_app_window(std::string url, std::filesystem::path dir_datos);
