// Starting a thread that runs on its own until it ends. The system may
// refuse a new thread (out of memory or over its limit); that comes back as
// a value, so each caller decides what to do without one.
//
// Thread-safety: any thread.
#pragma once

#include <functional>

// Runs `body` on a new detached thread; false when the thread could not be
// started (`body` has then not run).
bool start_detached(std::function<void()> body);
