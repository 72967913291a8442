// The two ways the process ends by itself: the idle watchdog (no heartbeat
// from the page while watching is off) and the delayed exit after a quit.
//
// Thread-safety: each body runs on a thread of its own; both read AppState's
// atomics only and never take its lock.
#pragma once

#include <cstdint>
#include <memory>

struct AppState;

// Whether a check at `now` ends the process: the last heartbeat is 13 s or
// more in the past (a clock set back never ends it) and watching is off.
bool watchdog_should_exit(int64_t now, int64_t ultimo_latido, bool vigilando);

// Waits 10 s, then checks every 3 s; ends the process with status 0.
[[noreturn]] void idle_watchdog(std::shared_ptr<AppState> state);

// Waits 0.3 s, then ends the process with status 0.
[[noreturn]] void delayed_exit();
