/*
 * Keeps the uploads in flight in one list under a mutex. The id from progress_begin picks the
 * entry that progress_update changes and progress_end erases. New entries go to the back, and
 * progress_view relies on that order to find the newest before handing out a copy.
 */
#include "core/progress.h"

#include <algorithm>

uint64_t progress_begin(Progress& p, std::string fichero, Origin origen, uint64_t total) {
  std::lock_guard<std::mutex> lock(p.mu);
  const uint64_t id = p.next_id++;
  p.sending.push_back({id, Sending{std::move(fichero), origen, 0, total}});
  return id;
}

void progress_update(Progress& p, uint64_t id, uint64_t enviados) {
  std::lock_guard<std::mutex> lock(p.mu);
  for (auto& [own, s] : p.sending) {
    // Capped at the file's size: 999 sent of 300 is stored as 300. An id already erased matches
    // nothing.
    if (own == id) s.enviados = std::min(enviados, s.total);
  }
}

void progress_end(Progress& p, uint64_t id) {
  std::lock_guard<std::mutex> lock(p.mu);
  std::erase_if(p.sending, [id](const auto& entry) { return entry.first == id; });
}

void progress_scan(Progress& p, std::optional<ScanCount> scan) {
  std::lock_guard<std::mutex> lock(p.mu);
  p.scan = scan;
}

ProgressView progress_view(Progress& p) {
  std::lock_guard<std::mutex> lock(p.mu);
  ProgressView view;
  view.scan = p.scan;
  // The page asks while its own file travels: a manual upload comes before
  // a scan's, and of several the newest.
  for (auto it = p.sending.rbegin(); it != p.sending.rend(); ++it) {
    if (it->second.origen == Origin::manual) {
      view.sending = it->second;
      return view;
    }
  }
  if (!p.sending.empty()) view.sending = p.sending.back().second;
  return view;
}
