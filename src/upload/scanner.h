// The folder scanner: the watch loop, one scan of the watched folder, and
// the listing and extension filter that also count the pending files.
//
// Thread-safety: watch_loop runs on its own thread for the life of the
// process; scan_folder runs on that thread or on a request thread, one scan
// at a time, also across copies of the program that share the data folder
// (AppState::scan_mu and a lock on the file "escaneo.lock" in the data
// folder: a second caller waits, then runs its own pass). What the scans
// remember between them is AppState::scan_memory, under scan_mu. The other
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
#include "upload/upload.h"
#include "upload/verdict.h"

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

// Why the folder of these settings cannot be watched, in words for people
// with what to do ("la carpeta … no existe. Créala o elige otra."); "" when
// it can, or when none is set. It only looks: the status and the icon ask
// it every few seconds.
std::string watched_folder_problem(const Settings& ajustes);
// The same when the folder is saved, and that "uploaded" can be made: it
// makes it, as the first file sent would.
std::string check_folder_to_watch(const Settings& ajustes);

// Sends one open file with the context of that moment and tells what came
// of it; it records nothing (the scan does).
using Uploader = std::function<Attempt(const std::string& fichero, const platform::RangeFile& file,
                                       const UploadContext& ctx)>;

// The clock of the scans and waits: wall-clock Unix milliseconds, and a
// pause. Tests give one of their own, so that nothing sleeps through a wait.
struct ScanClock {
  std::function<int64_t()> now_ms;
  std::function<void(int64_t ms)> sleep_ms;
};
const ScanClock& system_scan_clock();

// Who asked for a scan: the watch loop keeps to a wait for the service; a
// person (POST "/api/escanear") ends it and tries at once.
enum class ScanAsk { watch, person };

// One scan: sends every matching file that has stopped changing, with
// `upload`, records each attempt and files the file by its verdict
// (disposal.h). The details:
// - A file goes once it has looked the same (size, modification time,
//   identity) for 2 s, at two looks, and was last modified more than 2 s
//   ago; a scan that meets a new or changed file pauses those 2 s once.
//   A file another program holds open for writing or locked for writing is
//   left for a later scan, as one that changed while it travelled is.
// - When the service can take no file (verdict.h: concerns_service), or
//   fails on two files in a row, the scan stops there and the files wait
//   (core/service_wait.h): for the Retry-After the service gave (at most an
//   hour), else for the interval, doubled at each further failure up to
//   the state's cap; a refused key waits for the cap, or until the
//   settings are saved. After a wait the first file must get a verdict
//   before the rest go. A verdict, or a scan with nothing to try, ends the
//   wait.
// - A file the service fails on five times while it delivers others is set
//   aside into "rechazados"; an outage never sets a file aside. Files the
//   service failed on go after the others.
// - A delivered or refused file that could not be filed is never sent
//   again, also after a restart (journal.h): later scans only file it, and
//   the failure is written down once.
// Waits for a running scan of this process to end first, and for one of
// another copy of the program sharing the data folder for a while
// (AppState::scan_lock_wait_ms): past that, the scan is skipped, which
// AppState::scan_held_elsewhere tells and the failure log writes down once.
// A lock file that cannot be made and a file that cannot be moved are
// written down in the failure log (note_failure).
void scan_folder_with(AppState& state, const Uploader& upload, const ScanClock& clock,
                      ScanAsk ask = ScanAsk::watch);

// scan_folder_with the upload client and the system's clock.
void scan_folder(AppState& state, ScanAsk ask = ScanAsk::watch);

// Whether the watch loop's tick at `now` runs a scan: watching is on and the
// interval, clamped to 5..3600 s, has passed since `last` (a clock set back
// waits until it has passed `last` again).
bool scan_due(int64_t now, int64_t last, bool vigilando, uint64_t intervalo_seg);

// How long the files wait after the attempt `stop`, the `fallos`-th failure
// in a row (1 for the first), with a scan interval of `interval_ms` and a
// cap of `cap_ms`.
int64_t wait_length_ms(const Attempt& stop, uint32_t fallos, int64_t interval_ms, int64_t cap_ms);

// One tick of the watch loop at `now_ms`: appends the history records that
// wait for the file, then scans when watching is on and the interval has
// passed since `*last_ms`, or, while the files wait for the service, once
// the wait is over.
void watch_tick(AppState& state, const Uploader& upload, const ScanClock& clock, int64_t* last_ms);

// Ticks every 2 s.
[[noreturn]] void watch_loop(std::shared_ptr<AppState> state);
