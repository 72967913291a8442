// What the program shows and tells without a window: the icon's look and
// words, and which notification goes out when. One notification when
// trouble starts (the service down or refusing the key), a reminder every
// few hours while it lasts and one when it is over; the files the service
// refused, one notification for a whole scan; the watched folder gone or
// unreadable. Never one per file, never two within a minute: what comes
// meanwhile waits for the minute to pass, the most pressing first.
//
// Pure: each step takes what the program looks like now, with a clock of
// the caller's, and the memory of what was told so far.
//
// Thread-safety: a NoticeMemory belongs to the one thread that steps it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/service_wait.h"
#include "platform/tray.h"

// Within this of one notification, no other goes out.
constexpr int64_t kNoticeGapMs = 60 * 1000;
// While trouble lasts, it is told again this often.
constexpr int64_t kReminderMs = 4 * 3600 * 1000;

// What the program looks like at one moment.
struct Observation {
  int64_t now_ms = 0;             // the caller's clock
  bool sending = false;           // an upload is in flight
  bool scanning = false;          // a scan runs: the files it refuses are told once it has ended
  bool watching = false;          // the watched folder is watched
  std::optional<Wait> wait;       // the folder's files wait for the service
  std::string next_attempt_time;  // the wait's next attempt, "14:05" in the user's own time
  uint64_t pendientes = 0;        // files in the watched folder
  uint64_t subidos_hoy = 0;
  uint64_t delivered = 0;  // files of the folder delivered since the observation before
  uint64_t refused = 0;    // files of the folder refused since then
  std::vector<std::string> refused_names;  // the first of them
  std::string folder_problem;        // why the watched folder cannot be read; "" when it can
  uint64_t refused_unseen = 0;       // files refused that the page has not shown yet
};

// Which notification waits for its turn, most pressing first.
enum class NoticeKind { trouble, folder, refused, over };

// A refusal names this many files; the rest are counted.
constexpr size_t kNamesTold = 3;

struct NoticeMemory {
  int64_t gap_ms = kNoticeGapMs;  // shorter in tests of the whole program
  // The trouble, while it lasts: "clave" or "servicio".
  std::optional<std::string> trouble;
  std::optional<int64_t> trouble_told_ms;  // nothing until it has been told
  uint64_t delivered_since_trouble = 0;    // while trouble lasts, and until "over" is told
  bool over_due = false;                   // the trouble is over and not yet told so
  std::string folder_told;                 // the folder problem told about
  uint64_t refused_untold = 0;
  std::vector<std::string> refused_untold_names;  // the first few
  std::optional<int64_t> last_notice_ms;
};

struct NoticeStep {
  TrayState icon;
  std::optional<TrayNotice> notice;  // to send now
};

// The icon's state now and the notification to send, if one is due. With
// `notices_on` false none is due: refusals and the end of a trouble are
// dropped, while a trouble or a folder problem that still holds is told
// once notifications are on again.
NoticeStep notice_step(NoticeMemory& memory, const Observation& now, bool notices_on);
