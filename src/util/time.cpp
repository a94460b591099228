#include "util/time.h"

namespace dravik {

Timestamp now_utc() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::string format_civil_time(Timestamp t, char separator) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const auto in_day = t - day;
  const auto secs = floor<seconds>(in_day);
  const auto nanos = (in_day - secs).count();
  const hh_mm_ss<seconds> hms{secs};
  // Written by hand: every batch record carries four of these. Nanoseconds
  // in 64 bits only reach the years 1677 to 2262, so a year has four digits.
  char buf[32];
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
    const int digits = nanos % 1000000 == 0 ? 3 : nanos % 1000 == 0 ? 6 : 9;
    put(buf + len, digits == 3 ? nanos / 1000000 : digits == 6 ? nanos / 1000 : nanos, digits);
    len += static_cast<std::size_t>(digits);
  }
  return std::string(buf, len);
}

std::string format_rfc3339(Timestamp t) { return format_civil_time(t, 'T') + 'Z'; }

}  // namespace dravik
