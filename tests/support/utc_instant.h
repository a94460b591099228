// Test helper: UTC instants written as text.
#pragma once

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace dravik::testing {

/// "2026-01-05 03:00:00" or "2026-01-05 03:00:00.5" (fraction up to 9
/// digits) as a UTC instant with nanosecond precision. Throws on other text.
inline std::chrono::sys_time<std::chrono::nanoseconds> utc(const std::string& text) {
  int y = 0;
  unsigned mo = 0, d = 0, h = 0, mi = 0, s = 0;
  int consumed = 0;
  if (std::sscanf(text.c_str(), "%d-%u-%u %u:%u:%u%n", &y, &mo, &d, &h, &mi, &s, &consumed) != 6) {
    throw std::invalid_argument("not a UTC instant: " + text);
  }
  long long nanos = 0;
  if (static_cast<size_t>(consumed) < text.size()) {
    if (text[consumed] != '.') throw std::invalid_argument("not a UTC instant: " + text);
    std::string digits = text.substr(consumed + 1);
    if (digits.empty() || digits.size() > 9) throw std::invalid_argument("bad fraction: " + text);
    digits.resize(9, '0');
    nanos = std::stoll(digits);
  }
  using namespace std::chrono;
  const sys_days date{year(y) / month(mo) / day(d)};
  return sys_time<nanoseconds>(date) + hours(h) + minutes(mi) + seconds(s) + nanoseconds(nanos);
}

}  // namespace dravik::testing
