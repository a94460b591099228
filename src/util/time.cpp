#include "util/time.h"

#include <array>

namespace dravik {

Timestamp now_utc() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::string format_civil_time(Timestamp t, char separator) {
  using namespace std::chrono;
  // floor, unlike truncation, keeps the time of day non-negative before 1970: one nanosecond
  // before the epoch is 1969-12-31 23:59:59.999999999.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const auto in_day = t - day;
  const auto secs = floor<seconds>(in_day);
  const auto nanos = (in_day - secs).count();
  const hh_mm_ss<seconds> hms{secs};
  // Written by hand: every batch record carries four of these. Nanoseconds
  // in 64 bits only reach the years 1677 to 2262, so a year has four digits.
  char buf[32];
  // Fills the field from its last digit back, which pads with zeros: 7 in width 2 gives "07".
  auto put = [](char* p, long long v, int width) {
    for (int i = width - 1; i >= 0; --i, v /= 10) p[i] = static_cast<char>('0' + v % 10);
  };
  put(buf, static_cast<int>(ymd.year()), 4);
  buf[4] = '-';
  put(buf + 5, static_cast<unsigned>(ymd.month()), 2);
  buf[7] = '-';
  put(buf + 8, static_cast<unsigned>(ymd.day()), 2);
  buf[10] = separator;
  put(buf + 11, hms.hours().count(), 2);
  buf[13] = ':';
  put(buf + 14, hms.minutes().count(), 2);
  buf[16] = ':';
  put(buf + 17, hms.seconds().count(), 2);
  std::size_t len = 19;
  if (nanos != 0) {
    buf[len++] = '.';
    // 250000000 ns takes 3 digits, .250; 250000 ns takes 6, .000250; 250 ns takes 9, .000000250.
    const int digits = nanos % 1000000 == 0 ? 3 : nanos % 1000 == 0 ? 6 : 9;
    put(buf + len, digits == 3 ? nanos / 1000000 : digits == 6 ? nanos / 1000 : nanos, digits);
    len += static_cast<std::size_t>(digits);
  }
  return std::string(buf, len);
}

std::string format_rfc3339(Timestamp t) { return format_civil_time(t, 'T') + 'Z'; }

// Days since the epoch after Howard Hinnant's days_from_civil, in 64-bit
// arithmetic (eras of 400 years).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
  // Years are counted from March, so that a leap day falls at the end: January and February belong
  // to the year before.
  y -= m <= 2 ? 1 : 0;
  // Rounds down for negative years too, so yoe stays within 0 to 399: year -1 is in era -1, not 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<std::int64_t>(y - era * 400);
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of days from 0000-03-01 to the epoch. For 1970-01-01, y is 1969, era 4,
  // yoe 369, doy 306 and doe 135080: 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

bool is_leap_year(std::int64_t y) noexcept { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

unsigned last_day_of_month(std::int64_t year, unsigned month) noexcept {
  static constexpr std::array<unsigned, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap_year(year)) return 29;
  return kDays[(month - 1) % 12];
}

namespace {

// Reads exactly `n` ASCII digits at `pos`.
bool read_digits(std::string_view s, std::size_t& pos, std::size_t n, unsigned& value) {
  if (pos + n > s.size()) return false;
  value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  pos += n;
  return true;
}

}  // namespace

std::optional<std::int64_t> parse_rfc3339(std::string_view s) {
  std::size_t pos = 0;
  unsigned year = 0, month = 0, day = 0;
  // Each s[pos++] follows a bounds check, and || stops at the first failure, so text cut short is
  // refused without reading past its end.
  if (!read_digits(s, pos, 4, year) || pos >= s.size() || s[pos++] != '-' || !read_digits(s, pos, 2, month) ||
      pos >= s.size() || s[pos++] != '-' || !read_digits(s, pos, 2, day)) {
    return std::nullopt;
  }
  // Has to come before days_from_civil, which does not check its date.
  if (month < 1 || month > 12 || day < 1 || day > last_day_of_month(year, month)) return std::nullopt;
  std::int64_t t = days_from_civil(year, month, day) * 86400;
  if (pos == s.size()) return t;
  if (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ') return std::nullopt;
  ++pos;
  unsigned hour = 0, minute = 0, second = 0;
  if (!read_digits(s, pos, 2, hour) || pos >= s.size() || s[pos++] != ':' || !read_digits(s, pos, 2, minute) ||
      pos >= s.size() || s[pos++] != ':' || !read_digits(s, pos, 2, second)) {
    return std::nullopt;
  }
  // 60 is a leap second; it is counted as the first second of the next minute.
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  t += hour * 3600 + minute * 60 + second;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t digits_start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == digits_start) return std::nullopt;
  }
  if (pos == s.size()) return t;
  if (s[pos] == 'Z' || s[pos] == 'z') return pos + 1 == s.size() ? std::optional<std::int64_t>(t) : std::nullopt;
  if (s[pos] != '+' && s[pos] != '-') return std::nullopt;
  const bool east = s[pos++] == '+';
  unsigned off_h = 0, off_m = 0;
  if (!read_digits(s, pos, 2, off_h) || pos >= s.size() || s[pos++] != ':' || !read_digits(s, pos, 2, off_m) ||
      pos != s.size() || off_h > 23 || off_m > 59) {
    return std::nullopt;
  }
  const std::int64_t offset = off_h * 3600 + off_m * 60;
  // East is ahead of UTC, so 12:00:00+02:00 gives 10:00:00.
  return east ? t - offset : t + offset;
}

std::optional<Timestamp> parse_rfc3339_time(std::string_view s) {
  const auto seconds = parse_rfc3339(s);
  // Timestamp counts nanoseconds in 64 bits: some 292 years either side of 1970.
  constexpr std::int64_t kMaxSeconds = 9'000'000'000;
  if (!seconds || *seconds > kMaxSeconds || *seconds < -kMaxSeconds) return std::nullopt;
  std::int64_t nanos = 0;
  // parse_rfc3339 took "YYYY-MM-DDTHH:MM:SS" and, after it, any fraction.
  constexpr std::size_t kFraction = 19;
  if (s.size() > kFraction && s[kFraction] == '.') {
    std::int64_t scale = 100'000'000;
    for (std::size_t i = kFraction + 1; i < s.size() && s[i] >= '0' && s[i] <= '9' && scale > 0; ++i, scale /= 10) {
      nanos += (s[i] - '0') * scale;
    }
  }
  return Timestamp{std::chrono::seconds{*seconds}} + std::chrono::nanoseconds{nanos};
}

}  // namespace dravik
