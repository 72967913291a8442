// A Unix time broken down into its UTC calendar date and time of day, for
// the texts that print one (HTTP dates, the failure log's lines).
//
// Thread-safety: pure; any thread.
#pragma once

#include <chrono>
#include <cstdint>

struct UtcTime {
  int year = 1970;
  unsigned month = 1;    // 1 to 12
  unsigned day = 1;      // 1 to 31
  unsigned weekday = 4;  // 0 is Sunday
  int hour = 0;
  int minute = 0;
  int second = 0;
};

inline UtcTime utc_time(uint64_t secs) {
  using namespace std::chrono;
  const sys_seconds t{seconds(static_cast<int64_t>(secs))};
  const sys_days day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  return {static_cast<int>(ymd.year()),           static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()),       weekday{day}.c_encoding(),
          static_cast<int>(hms.hours().count()),  static_cast<int>(hms.minutes().count()),
          static_cast<int>(hms.seconds().count())};
}
