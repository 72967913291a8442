// The one shared state of the process and its clock; and the saving of the
// settings and of red.json, and their picking up again after another copy
// of the program saved them, beside the locks that these take.
//
// Every thread holds a std::shared_ptr<AppState>; the state lives until the
// process ends. `dir_datos` never changes after start-up and is read without
// locking. `ajustes` is guarded by `mu`: take it only to copy the record out
// (copy_settings) or to replace it whole, never across file, folder or
// network work; `network` likewise. `ultimo_latido` and `vigilando` are
// atomics, read and written without a lock. `settings_seen` and
// `network_seen` are guarded by `save_mu`; `scan_memory` by `scan_mu`.
// `progreso` and `espera` have locks of their own (core/progress.h,
// core/service_wait.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/judged.h"
#include "core/network_settings.h"
#include "core/notice_settings.h"
#include "core/notices.h"
#include "core/progress.h"
#include "core/service_wait.h"
#include "core/settings.h"
#include "net/http_client.h"
#include "platform/file_range.h"
#include "platform/folder_chooser.h"
#include "platform/pages.h"
#include "platform/platform.h"

inline constexpr char kProductName[] = "Brivola Dorarodu";

// What the scans of this process remember of the watched folder's files
// from one scan to the next: each file of the last listing that is still
// where it was listed, with how it looked. A file costs 56 bytes and its
// path below the folder: the paths stand one after another in one piece of
// text, so that a folder of very many files takes little more than their
// names.
struct ScanMemory {
  // How a file looked when a scan first saw it so (identity, size and
  // modification time), and when: a file goes only once it has looked the
  // same for a while, as another program may still be writing it.
  struct Look {
    platform::FileStamp stamp;
    int64_t since_ms = 0;
  };
  // One file of the listing: its path below `folder` is what `paths` holds
  // from the previous file's `path_end` (0 for the first) to its own.
  struct File {
    size_t path_end = 0;
    Look look;
  };
  // Arrays that grow with the folder, in pages of their own, so that what
  // a large folder took goes back to the system once it is forgotten.
  template <typename T>
  using Paged = std::vector<T, platform::PageAllocator<T>>;
  using Paths = std::basic_string<std::filesystem::path::value_type,
                                  std::char_traits<std::filesystem::path::value_type>,
                                  platform::PageAllocator<std::filesystem::path::value_type>>;
  std::filesystem::path folder;  // the watched folder the paths lie below
  Paths paths;
  Paged<File> files;      // in listing order
  Paged<size_t> by_path;  // the places in `files`, in the order of their paths
  // How often in a row the service failed on a version of a file while it
  // may take others, by the file's path below `folder`;
  // `deliveries_before`: `deliveries` at the first failure.
  struct Strikes {
    platform::FileStamp stamp;
    uint32_t count = 0;
    uint64_t deliveries_before = 0;
  };
  std::map<std::filesystem::path::string_type, Strikes, std::less<>> strikes;
  uint64_t deliveries = 0;  // files the scans delivered
};

struct AppState {
  std::filesystem::path dir_datos;
  // The uploads and the connection test of the scans and the page; like
  // dir_datos, set before the threads start and read without locking.
  // Its total time-out counts per base address, redirects included.
  net::HttpLimits client;

  std::mutex mu;
  Settings ajustes;  // guarded by mu
  // The proxy and roots of red.json; start-up loads it (the defaults until
  // then).
  NetworkSettings network;  // guarded by mu

  std::atomic<int64_t> ultimo_latido{0};  // Unix seconds of the last status request
  std::atomic<bool> vigilando{false};

  // Orders whole saves of the settings and of red.json (record swap and file
  // write) so that each file ends equal to memory. Never held together with
  // `mu` across work.
  std::mutex save_mu;
  // settings.json as this process last read it (its attributes); nothing
  // when it has not been read since start-up or since a save of our own, or
  // was missing. Other copies of the program on this data folder save it too.
  std::optional<platform::FileInfo> settings_seen;  // guarded by save_mu
  // red.json likewise.
  std::optional<platform::FileInfo> network_seen;  // guarded by save_mu
  // Held for the length of one scan of the watched folder: scans of this
  // process never overlap (those of other copies wait on a file lock).
  std::mutex scan_mu;
  ScanMemory scan_memory;  // guarded by scan_mu
  // How long a scan waits for another copy's scan (its lock on
  // "escaneo.lock") before it is skipped; set before the threads start.
  int64_t scan_lock_wait_ms = 5000;
  // Scans are being skipped: another copy has held that lock past the wait.
  std::atomic<bool> scan_held_elsewhere{false};

  // The longest a wait for the service lasts unless the service itself asks
  // for longer (Retry-After); set before the threads start.
  int64_t wait_cap_ms = 10 * 60 * 1000;
  ServiceWait espera;

  // The uploads in flight and the running scan's count, for the page.
  Progress progreso;

  // What the scans judged, for the icon and notifications.
  Judged juzgados;
  // The least time between two notifications; set before the threads start.
  int64_t notice_gap_ms = kNoticeGapMs;

  // Whether notifications go out (avisos.json), as settings.json and
  // red.json: the record under `mu`, what was seen of its file under
  // `save_mu`.
  NoticeSettings avisos;                          // guarded by mu
  std::optional<platform::FileInfo> avisos_seen;  // guarded by save_mu

  // Where the page's "Elegir…" finds the system's folder chooser; set
  // before the threads start.
  platform::FolderChoosers choosers = platform::system_folder_choosers();
  // A chooser is open: the page gets one at a time.
  std::atomic<bool> choosing_folder{false};
};

// A new state with these settings; `vigilando` starts from vigilar_auto and
// `ultimo_latido` is now_secs().
std::shared_ptr<AppState> make_app_state(std::filesystem::path dir_datos, Settings ajustes);

// A copy of the current settings, taken under the lock.
Settings copy_settings(AppState& state);

// Wall-clock time as whole Unix seconds (UTC), rounded down; 0 before 1970.
// The one clock of the program.
uint64_t now_secs();
// The same clock in milliseconds, for waits that must not come back early.
int64_t now_ms();

// Puts `s` in effect (with api_url replaced by default_api_url()) and writes
// it to settings.json, replacing the file atomically and readable by its
// owner only. Concurrent saves run one after another, so the file always
// ends equal to the record in memory. A failed write keeps the record in
// effect until the process ends, is written down in the failure log
// (note_failure), and is returned, for the page to report.
platform::Status save_settings(AppState& state, Settings s);

// Puts the settings of settings.json in effect when the file is not the one
// this process last read (its size, modification time or identity differ):
// another copy of the program on the same data folder has saved it since.
// A missing or invalid file changes nothing. Costs one look at the file's
// attributes when nothing changed. Called before each scan and upload, so
// that every copy acts on the last saved settings.
void reload_settings_if_changed(AppState& state);

// reload_settings_if_changed, then a copy of the settings in effect: what
// every scan, upload and page request that shows or uses them starts from.
Settings current_settings(AppState& state);

// Puts `n` in effect and writes it to red.json as settings.json is written:
// atomically, owner-only, saves one after another. A failed write keeps `n`
// in effect until the process ends, is written down and is returned, as
// for settings.json.
platform::Status save_network_settings(AppState& state, NetworkSettings n);

// Puts the record of red.json in effect when another copy of the program
// has saved it since this one last read or wrote it; a missing or invalid
// file changes nothing.
void reload_network_if_changed(AppState& state);

// reload_network_if_changed, then a copy of the record in effect: what each
// upload and connection test starts from.
NetworkSettings current_network(AppState& state);

// avisos.json as red.json: saved atomically, one save after another, a
// failed write kept in effect, written down and returned; picked up again
// when another copy saved it.
platform::Status save_notice_settings(AppState& state, NoticeSettings n);
NoticeSettings current_notice_settings(AppState& state);
