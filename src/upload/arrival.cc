/*
 * Passes a byte count and one final state from the writer to waiting readers, changing both under
 * the mutex and then waking all to recheck.
 */
#include "upload/arrival.h"

void arrival_add(Arrival& a, uint64_t n) {
  {
    std::lock_guard lock(a.mu);
    a.in_file += n;
  }
  // Readers may wait for different offsets, so waking one could miss the one now satisfied.
  a.moved.notify_all();
}

void arrival_end(Arrival& a, ArrivalEnd end) {
  {
    std::lock_guard lock(a.mu);
    if (a.end != ArrivalEnd::arriving) return;
    a.end = end;
  }
  a.moved.notify_all();
}

Status arrival_wait(Arrival& a, uint64_t until, bool whole) {
  std::unique_lock lock(a.mu);
  // With `whole`, the count is ignored: `until` 100 and `in_file` 100 still block while arriving.
  a.moved.wait(lock,
               [&] { return a.end != ArrivalEnd::arriving || (!whole && a.in_file >= until); });
  // A body that ended otherwise is not sent on, even from what had come.
  if (a.end == ArrivalEnd::whole || a.end == ArrivalEnd::arriving) return Status::Ok();
  return Status::Failed(FailureKind::file_unreadable,
                        a.end == ArrivalEnd::cut_short
                            ? "the body from the page was cut short"
                            : "the body from the page could not be kept in its file");
}

ArrivalEnd arrival_wait_end(Arrival& a) {
  std::unique_lock lock(a.mu);
  // An end already set returns at once, without a wake-up.
  a.moved.wait(lock, [&] { return a.end != ArrivalEnd::arriving; });
  return a.end;
}
