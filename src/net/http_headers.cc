#include "net/http_headers.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <vector>

#include "base/text.h"

namespace net {
namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The number of `digits` (1 to 9 of them), or -1.
int number_of(std::string_view digits) {
  if (!all_digits(digits) || digits.size() > 9) return -1;
  int n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  return n;
}

int month_of(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (name == kMonths[i]) return static_cast<int>(i) + 1;
  }
  return 0;
}

// The words of `text` split at spaces, commas and dashes, and "hh:mm:ss" as
// one word.
std::vector<std::string_view> date_words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == ',' || text[i] == '-')) ++i;
    size_t end = i;
    while (end < text.size() && text[end] != ' ' && text[end] != ',' && text[end] != '-') ++end;
    if (end > i) words.push_back(text.substr(i, end - i));
    i = end;
  }
  return words;
}

// Unix seconds of an HTTP date, or nothing. The weekday is not checked: a
// wrong one still names the day.
std::optional<int64_t> http_date_secs(std::string_view text) {
  std::vector<std::string_view> w = date_words(text);
  // IMF "Sun, 06 Nov 1994 08:49:37 GMT" and RFC 850 "Sunday, 06-Nov-94
  // 08:49:37 GMT" read as: weekday day month year time GMT; asctime "Sun
  // Nov  6 08:49:37 1994" as: weekday month day time year.
  int day = 0, month = 0, year = 0;
  std::string_view clock;
  if (w.size() == 6 && w[5] == "GMT") {
    day = number_of(w[1]);
    month = month_of(w[2]);
    year = number_of(w[3]);
    clock = w[4];
    // Two-digit years of RFC 850: those that look more than 50 years
    // ahead are of the past century, as HTTP asks.
    if (w[3].size() == 2 && year >= 0) year += year >= 70 ? 1900 : 2000;
  } else if (w.size() == 5) {
    month = month_of(w[1]);
    day = number_of(w[2]);
    clock = w[3];
    year = number_of(w[4]);
  } else {
    return std::nullopt;
  }
  if (clock.size() != 8 || clock[2] != ':' || clock[5] != ':') return std::nullopt;
  const int hour = number_of(clock.substr(0, 2)), minute = number_of(clock.substr(3, 2)),
            second = number_of(clock.substr(6, 2));
  if (day < 1 || day > 31 || month == 0 || year < 1970 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 60) {
    return std::nullopt;
  }
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year(year),
                           std::chrono::month(static_cast<unsigned>(month)),
                           std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return std::nullopt;
  return sys_days(ymd).time_since_epoch().count() * int64_t{86400} + hour * 3600 + minute * 60 +
         second;
}

}  // namespace

std::optional<std::string_view> header_value(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (ascii_iequals(n, name)) return v;
  }
  return std::nullopt;
}

std::optional<int64_t> retry_after_ms(std::string_view value, int64_t now_secs) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (all_digits(value)) {
    // Beyond a day, any number is as good as a day: the caller caps it.
    constexpr int64_t kDayMs = 86400 * 1000;
    if (value.size() > 9) return kDayMs;
    return std::min<int64_t>(number_of(value) * int64_t{1000}, kDayMs);
  }
  std::optional<int64_t> at = http_date_secs(value);
  if (!at) return std::nullopt;
  return std::max<int64_t>(0, *at - now_secs) * 1000;
}

}  // namespace net
