#include "api/tray_view.h"

#include <chrono>
#include <optional>

#include "core/app_state.h"
#include "core/detached_thread.h"
#include "core/watchdog.h"
#include "core/window.h"
#include "history/failure_log.h"
#include "history/history.h"
#include "platform/platform.h"
#include "platform/tray.h"
#include "upload/scanner.h"

namespace {

// How often the view looks at the state: as often as the page asks for
// it, and far more often than a notification may go out.
constexpr int kLookEveryMs = 3000;

}  // namespace

Observation observe(AppState& state, int64_t now_ms) {
  Observation o;
  o.now_ms = now_ms;
  const ProgressView progress = progress_view(state.progreso);
  o.sending = progress.sending.has_value();
  o.scanning = progress.scan.has_value();
  o.watching = state.vigilando;
  o.wait = wait_view(state.espera);
  if (o.wait) o.next_attempt_time = platform::local_time_of_day(o.wait->hasta_ms / 1000);
  const Settings settings = current_settings(state);
  o.pendientes = count_pending(settings);
  o.subidos_hoy = history_figures(state.dir_datos, now_ms / 1000).subidos_hoy;
  JudgedNews judged = judged_take(state.juzgados);
  o.delivered = judged.delivered;
  o.refused = judged.refused;
  o.refused_names = std::move(judged.refused_names);
  if (o.watching) o.folder_problem = watched_folder_problem(settings);
  o.refused_unseen = judged_unseen(state.juzgados);
  return o;
}

void run_tray_view(const std::shared_ptr<AppState>& state, const std::string& page_url) {
  TrayHandlers handlers;
  handlers.open = [state, page_url] { open_window_on(page_url, state->dir_datos); };
  handlers.set_watching = [state](bool on) { state->vigilando = on; };
  handlers.retry_now = [state] {
    // As the page's button: a scan now, which ends the wait. Not on the
    // tray's thread, which would not answer for as long as the scan runs.
    start_detached([state] { scan_folder(*state, ScanAsk::person); });
  };
  handlers.quit = [] { delayed_exit(); };

  NoticeMemory memory;
  memory.gap_ms = state->notice_gap_ms;
  auto look = [&] {
    return notice_step(memory, observe(*state, now_ms()), current_notice_settings(*state).avisos);
  };
  // A look that fails (no memory for the history's figures while a large
  // request takes it all, say) is skipped: the next one comes in a moment,
  // and the program must not end for the sake of its icon.
  std::optional<NoticeStep> first;
  while (!first) {
    try {
      first = look();
    } catch (...) {
      platform::sleep_ms(kLookEveryMs);
    }
  }
  TrayStart started = tray_start(first->icon, std::move(handlers));
  if (!started.icon.ok) {
    note_failure(state->dir_datos, "sin icono en el \u00E1rea de notificaci\u00F3n", started.icon);
  }
  if (!started.notices.ok) {
    note_failure(state->dir_datos, "sin notificaciones del sistema", started.notices);
  }
  if (!started.tray) return;
  Tray& tray = *started.tray;
  std::optional<TrayNotice> notice = std::move(first->notice);
  for (;;) {
    try {
      if (notice) (void)tray_notify(tray, *notice);
      notice.reset();
      platform::sleep_ms(kLookEveryMs);
      NoticeStep step = look();
      tray_show(tray, step.icon);
      notice = std::move(step.notice);
    } catch (...) {
      notice.reset();
    }
  }
}
