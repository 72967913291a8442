// The folder scanner: the watch loop, one scan of the watched folder, and
// the listing and extension filter that also count the pending files.
//
// Thread-safety: watch_loop runs on its own thread for the life of the
// process; scan_folder runs on that thread or on a request thread, one scan
// at a time, also across copies of the program that share the data folder
// (AppState::scan_mu and a lock on the file "escaneo.lock" in the data
// folder: a second caller waits, then runs its own pass). The other
// functions keep no state and may run anywhere at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "history/history.h"
#include "platform/file_range.h"

struct AppState;
struct Settings;

// Appends every regular file below `folder`, at any depth, except those at or
// below `skip` (compared component by component, as spelled). Links are
// followed, but a folder already entered in this walk, or the folder `skip`
// itself reached through a link, is not entered again, so every walk ends.
// Entries that cannot be listed or whose attributes cannot be read are left
// out silently; the order is the system's listing order, depth first.
void collect_files(const std::filesystem::path& folder, const std::filesystem::path& skip,
                   std::vector<std::filesystem::path>& list);

// Whether the file name passes the comma-separated extension filter. A name
// that is not valid UTF-8 never passes.
bool extension_matches(std::string_view name, std::string_view extensiones);

// The number of files a scan with these settings would consider: matching
// files below `carpeta` outside "uploaded", those too fresh to send yet
// included. Needs no API key; 0 when the folder is blank or not a folder.
uint64_t count_pending(const Settings& ajustes);

// Sends one open file and returns the attempt's record (which it has
// already appended to the history); nothing when the file could not be
// read, and then nothing was sent or recorded.
using Uploader = std::function<std::optional<UploadRecord>(const std::string& fichero,
                                                           const platform::RangeFile& file)>;

// One scan: upload every matching file with `upload`, then move it by its
// outcome. Each file is read as it is sent, never held whole in memory. A
// file modified less than 2 s before the listing is left for a later scan,
// as another program may still be writing it, and so is one that changed
// while it travelled. Waits for a
// running scan, of this process or of another copy of the program sharing
// the data folder, to end first. A lock that cannot be taken and a file
// that cannot be moved are written down in the failure log (note_failure).
void scan_folder_with(AppState& state, const Uploader& upload);

// scan_folder_with the upload client, Origin::automatic.
void scan_folder(AppState& state);

// Whether the watch loop's tick at `now` runs a scan: watching is on and the
// interval, clamped to 5..3600 s, has passed since `last` (a clock set back
// waits until it has passed `last` again).
bool scan_due(int64_t now, int64_t last, bool vigilando, uint64_t intervalo_seg);

// Ticks every 2 s and scans while watching is on and the interval passed.
[[noreturn]] void watch_loop(std::shared_ptr<AppState> state);
