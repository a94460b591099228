// Helpers of the template functions and filters: proleptic Gregorian UTC
// calendar arithmetic over 64-bit Unix timestamps, strftime-style formatting
// independent of the C locale, RFC 3339 reading and UTF-8 text handling.
//
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/time.h"

namespace dravik::tmpl {

/// The representable calendar: years -262143 to 262142, as wide as any date
/// a configuration could mean and far from 64-bit overflow in seconds.
inline constexpr std::int64_t kMinYear = -262143;
inline constexpr std::int64_t kMaxYear = 262142;

struct CivilDate {
  std::int64_t year = 1970;
  unsigned month = 1;  ///< 1..12
  unsigned day = 1;    ///< 1..31
  bool operator==(const CivilDate&) const = default;
};

using dravik::days_from_civil;
using dravik::is_leap_year;
using dravik::last_day_of_month;
using dravik::parse_rfc3339;
CivilDate civil_from_days(std::int64_t days) noexcept;

/// The first and last second of the representable calendar.
std::int64_t min_unix_seconds() noexcept;
std::int64_t max_unix_seconds() noexcept;
inline bool unix_seconds_in_range(std::int64_t t) noexcept { return t >= min_unix_seconds() && t <= max_unix_seconds(); }

/// Floor division and modulo (the remainder has the divisor's sign).
std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept;
std::int64_t floor_mod(std::int64_t a, std::int64_t b) noexcept;

/// `t` in whole seconds since the epoch, rounded towards the past (the
/// fraction dropped, also before 1970).
std::int64_t unix_seconds(Timestamp t) noexcept;

/// Formats a timestamp (which must be in range) in UTC. Specifiers: %Y %C %y
/// %G %g %m %d %e %j %H %I %k %l %M %S %p %a %A %b %B %h %u %w %U %W %V %F %T
/// %R %D %s %z %:z %Z %n %t %%, with the flags "-" (no padding), "0" and "_".
/// An unknown specifier is an error naming it.
Result<std::string> format_unix_seconds(std::int64_t t, std::string_view format);

/// `text` without Unicode white space (as UTF-8) at either end.
std::string_view trim_unicode_space(std::string_view text) noexcept;
/// `text` without carriage returns and line feeds at either end.
std::string_view trim_line_breaks(std::string_view text) noexcept;
bool is_valid_utf8(std::string_view text) noexcept;
/// `bytes` as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace dravik::tmpl
