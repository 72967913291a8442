// A page upload's body that is still arriving while it is sent on: how much
// of it its file holds so far, and how its arrival ended. The server's
// connection thread writes the body and says how far it has come; the
// upload reads behind it, and holds back the body's last bytes until the
// whole length has arrived, so that a body cut short never reaches the
// service as a complete request.
//
// Thread-safety: one writer (the connection's thread) and any number of
// readers at once; one mutex guards two numbers and is never held across
// other work.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/status.h"

enum class ArrivalEnd {
  arriving,   // not yet ended
  whole,      // every byte of the announced length is in the file
  cut_short,  // the client went or broke the rules: the body never came whole
  not_kept,   // the file could not take it (a full disk): it went elsewhere
};

struct Arrival {
  std::mutex mu;
  std::condition_variable moved;
  uint64_t in_file = 0;                   // guarded by mu
  ArrivalEnd end = ArrivalEnd::arriving;  // guarded by mu
};

// `n` more bytes are in the file.
void arrival_add(Arrival& a, uint64_t n);
// Ends the arrival; the first end stays, so that an end said on the way out
// of a failure never overrides the one before it.
void arrival_end(Arrival& a, ArrivalEnd end);

// Waits until the file holds the first `until` bytes; with `whole`, until
// the body has arrived whole. A failure (FailureKind::file_unreadable) when
// the arrival ended without them.
Status arrival_wait(Arrival& a, uint64_t until, bool whole);

// Waits for the arrival to end, and says how.
ArrivalEnd arrival_wait_end(Arrival& a);
