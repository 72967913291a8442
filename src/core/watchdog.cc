/*
 * Ends the process from sleeping threads, either after a silent spell found by polling or after a
 * short fixed delay.
 */
#include "core/watchdog.h"

#include "core/app_state.h"
#include "platform/platform.h"

bool watchdog_should_exit(int64_t now, int64_t ultimo_latido, bool vigilando) {
  return now - ultimo_latido >= 13 && !vigilando;
}

void idle_watchdog(std::shared_ptr<AppState> state) {
  // With the loop's own first sleep, the first check comes about 13 s after the start.
  platform::sleep_ms(10000);
  for (;;) {
    platform::sleep_ms(3000);
    if (watchdog_should_exit(static_cast<int64_t>(now_secs()), state->ultimo_latido.load(),
                             state->vigilando.load())) {
      platform::exit_process(0);
    }
  }
}

void delayed_exit() {
  platform::sleep_ms(300);
  platform::exit_process(0);
}
