// How far the uploads to the service have come, for the page's progress bar
// and its "Subiendo N de M…": the uploads in flight with the bytes of each
// file sent so far, and the place of the running scan in its list.
//
// Thread-safety: every function may be called from any thread at once. The
// uploader's thread writes (often: at every step of the HTTP client), the
// server's connection threads read. One mutex guards a few numbers and is
// never held across other work.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "history/history.h"

// One upload in flight.
struct Sending {
  std::string fichero;
  Origin origen = Origin::manual;
  uint64_t enviados = 0;  // bytes of the file handed to the network
  uint64_t total = 0;     // the file's size
};

// The running scan: it is at file `actual` (1-based) of the `total` it listed.
struct ScanCount {
  uint64_t actual = 0;
  uint64_t total = 0;
};

struct Progress {
  std::mutex mu;
  uint64_t next_id = 1;                               // guarded by mu
  std::vector<std::pair<uint64_t, Sending>> sending;  // guarded by mu; oldest first
  std::optional<ScanCount> scan;                      // guarded by mu
};

// What the progress route shows: the newest manual upload in flight, else
// the newest automatic one; and the scan's count while a scan sends.
struct ProgressView {
  std::optional<Sending> sending;
  std::optional<ScanCount> scan;
};

// Marks an upload of a file of `total` bytes as in flight; the id names it
// in the calls below.
uint64_t progress_begin(Progress& p, std::string fichero, Origin origen, uint64_t total);
// Sets the bytes of the file sent so far; an upload already ended is left alone.
void progress_update(Progress& p, uint64_t id, uint64_t enviados);
void progress_end(Progress& p, uint64_t id);

// Ends the upload it names when it goes out of scope, whichever way.
struct ProgressScope {
  Progress& progress;
  uint64_t id;
  ~ProgressScope() { progress_end(progress, id); }
};

// The running scan's place; nothing once it has ended.
void progress_scan(Progress& p, std::optional<ScanCount> scan);

ProgressView progress_view(Progress& p);
