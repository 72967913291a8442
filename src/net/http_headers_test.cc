#include "net/http_headers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace {

using net::header_value;

TEST(HeaderValue, FirstFieldOfTheNameInAnyCase) {
  const net::HttpHeaders h = {
      {"x-filename", "uno"}, {"X-Filename", "dos"}, {"Host", "h"}, {"Origin", ""}};
  EXPECT_EQ(header_value(h, "X-Filename"), "uno");
  EXPECT_EQ(header_value(h, "X-FILENAME"), "uno");
  EXPECT_EQ(header_value(h, "X-Filenam"), std::nullopt);
  EXPECT_EQ(header_value(h, "Origin"), "") << "a field sent empty is there";
  EXPECT_EQ(header_value({}, "Host"), std::nullopt);
}

TEST(RetryAfter, SecondsOrAnHttpDateInEachOfItsForms) {
  // Sun, 06 Nov 1994 08:49:37 GMT
  const int64_t t = 784111777;
  struct Case {
    const char* value;
    int64_t now;
    std::optional<int64_t> ms;
  } cases[] = {
      {"120", t, 120000},
      {" 0 ", t, 0},
      {"99999999999999999999", t, 86400000},  // beyond a day is a day
      {"Sun, 06 Nov 1994 08:49:37 GMT", t - 60, 60000},
      {"Sunday, 06-Nov-94 08:49:37 GMT", t - 60, 60000},
      {"Sun Nov  6 08:49:37 1994", t - 60, 60000},
      {"Sun, 06 Nov 1994 08:49:37 GMT", t + 5, 0},     // already past
      {"Mon, 06 Nov 1994 08:49:37 GMT", t - 1, 1000},  // a wrong weekday still names the day
      {"Sun, 31 Feb 1994 08:49:37 GMT", t, std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 CET", t, std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", t, std::nullopt},
      {"-5", t, std::nullopt},
      {"1.5", t, std::nullopt},
      {"", t, std::nullopt},
      {"pronto", t, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(net::retry_after_ms(c.value, c.now), c.ms) << c.value;
}

}  // namespace
