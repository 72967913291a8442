// What the scans have judged since the icon and notifications last asked:
// how many files of the watched folder the service took and refused, with
// the first names of the refused. Kept small, as nobody may ask (no tray).
// Apart from that news, how many were refused since the user last saw the
// refusals on the page: the icon and the page show the same count.
//
// Thread-safety: any thread; one mutex guards the record and is never held
// across other work.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// Names of refused files kept between two askings; the rest are counted.
constexpr size_t kJudgedNamesKept = 8;

struct JudgedNews {
  uint64_t delivered = 0;
  uint64_t refused = 0;
  std::vector<std::string> refused_names;  // the first of them
};

struct Judged {
  std::mutex mu;
  JudgedNews news;      // guarded by mu
  uint64_t unseen = 0;  // guarded by mu
};

void judged_note(Judged& j, bool delivered, const std::string& name);
// The news since the last call, which starts afresh.
JudgedNews judged_take(Judged& j);
// The files refused that the user has not seen on the page.
uint64_t judged_unseen(Judged& j);
// The same, now that the user has seen them: the count starts afresh.
uint64_t judged_seen(Judged& j);
