#include "util/time.h"

#include <fmt/format.h>

namespace dravik {

Timestamp now_utc() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::string format_rfc3339(Timestamp t) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const auto in_day = t - day;
  const auto secs = floor<seconds>(in_day);
  const auto nanos = (in_day - secs).count();
  const hh_mm_ss<seconds> hms{secs};
  const int year = static_cast<int>(ymd.year());
  if (year >= 0 && year <= 9999) {
    // Written by hand: every batch record carries four of these.
    char buf[32];
    auto put = [](char* p, long long v, int width) {
      for (int i = width - 1; i >= 0; --i, v /= 10) p[i] = static_cast<char>('0' + v % 10);
    };
    put(buf, year, 4);
    buf[4] = '-';
    put(buf + 5, static_cast<unsigned>(ymd.month()), 2);
    buf[7] = '-';
    put(buf + 8, static_cast<unsigned>(ymd.day()), 2);
    buf[10] = 'T';
    put(buf + 11, hms.hours().count(), 2);
    buf[13] = ':';
    put(buf + 14, hms.minutes().count(), 2);
    buf[16] = ':';
    put(buf + 17, hms.seconds().count(), 2);
    std::size_t len = 19;
    if (nanos != 0) {
      buf[len++] = '.';
      if (nanos % 1000000 == 0) {
        put(buf + len, nanos / 1000000, 3);
        len += 3;
      } else if (nanos % 1000 == 0) {
        put(buf + len, nanos / 1000, 6);
        len += 6;
      } else {
        put(buf + len, nanos, 9);
        len += 9;
      }
    }
    buf[len++] = 'Z';
    return std::string(buf, len);
  }
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (nanos != 0) {
    if (nanos % 1000000 == 0) {
      out += fmt::format(".{:03}", nanos / 1000000);
    } else if (nanos % 1000 == 0) {
      out += fmt::format(".{:06}", nanos / 1000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out.push_back('Z');
  return out;
}

}  // namespace dravik
