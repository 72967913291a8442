// The program seen without a window: its icon in the notification area and
// its notifications, fed from the state as the page is, and a menu that
// acts as the page's controls do (open the page, the watching switch,
// "Reintentar ahora", quit).
//
// Thread-safety: run_tray_view runs once, on a thread of its own, for the
// life of the process; the tray's handlers run on the tray's own thread.
// observe runs on the view's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/notices.h"

struct AppState;

// What the program looks like now, for the notification rules.
Observation observe(AppState& state, int64_t now_ms);

// Shows the icon and sends the notifications for as long as the process
// lives; `page_url` is what a click opens. Where the desktop has no place
// for either, it says so once in the failure log and returns.
void run_tray_view(const std::shared_ptr<AppState>& state, const std::string& page_url);
