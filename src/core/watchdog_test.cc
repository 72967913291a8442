/*
 * Checks the exit decision alone, with made-up times, so no test sleeps or ends the process.
 */
#include "core/watchdog.h"

#include <gtest/gtest.h>

namespace {

TEST(WatchdogShouldExit, ThirteenSecondsOfSilenceWithWatchingOff) {
  const int64_t t = 1'700'000'000;
  // Rows at 12 and 13 s pin the boundary; a heartbeat of 0 counts as long past, so it exits.
  struct Case {
    int64_t now, latido;
    bool vigilando;
    bool exits;
  } cases[] = {
      {t + 12, t, false, false},
      {t + 13, t, false, true},
      {t + 16, t, false, true},
      {t + 13, t, true, false},  // watching keeps the process alive
      {t + 100000, t, true, false},
      {t - 3600, t, false, false},  // clock set back: never by the difference alone
      {t + 13, t + 3600 + 13, false, false},
      {t, 0, false, true},
  };
  for (const Case& c : cases) {
    // On a failure the message shows the silence in seconds.
    EXPECT_EQ(watchdog_should_exit(c.now, c.latido, c.vigilando), c.exits)
        << c.now - c.latido << " " << c.vigilando;
  }
}

}  // namespace
