// The folder scanner: the watch loop, one scan of the watched folder, and
// the listing and extension filter that also count the pending files.
//
// Thread-safety: watch_loop runs on its own thread for the life of the
// process; scan_folder runs on that thread or on a request thread, one scan
// at a time (AppState::scan_mu); collect_files and extension_matches are
// pure and may run anywhere.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

struct AppState;

// Appends every regular file below `folder`, at any depth, except those at or
// below `skip`. A folder already entered is not entered again.
void collect_files(const std::filesystem::path& folder, const std::filesystem::path& skip,
                   std::vector<std::filesystem::path>& list);

// Whether the file name passes the comma-separated extension filter.
bool extension_matches(std::string_view name, std::string_view extensiones);

// One scan: upload every matching file, then move it by its outcome.
void scan_folder(AppState& state);

// Ticks every 2 s and scans while watching is on and the interval passed.
[[noreturn]] void watch_loop(std::shared_ptr<AppState> state);
