// UTC timestamps of records: nanosecond resolution from the real-time clock,
// written in RFC 3339 form with the zone letter Z. Pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dravik {

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

/// The real-time clock now, in UTC.
Timestamp now_utc();

/// "2024-05-01T12:00:00Z", "…T12:00:00.250Z", "…T12:00:00.000250Z" or
/// "…T12:00:00.000000250Z": the fraction is left out when zero and otherwise
/// has 3, 6 or 9 digits, the fewest that show it exactly.
std::string format_rfc3339(Timestamp t);

/// "2024-05-01<separator>12:00:00" with the same fraction rule, no zone:
/// the common part of every civil-time form the program writes.
std::string format_civil_time(Timestamp t, char separator);

/// Days since 1970-01-01 of a valid proleptic Gregorian date (any
/// 64-bit-safe year).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) noexcept;
bool is_leap_year(std::int64_t year) noexcept;
/// 28 to 31.
unsigned last_day_of_month(std::int64_t year, unsigned month) noexcept;

/// Reads RFC 3339 date-time text ("2024-02-29T10:00:00Z", with an optional
/// fraction, "Z" or a "+hh:mm" offset; "T", "t" or a blank between date and
/// time), also a date-time without offset or a date alone (both read as UTC),
/// into whole seconds since the epoch (the fraction dropped). nullopt when it
/// is not such text.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);

/// parse_rfc3339 with the fraction kept to the nanosecond (digits beyond the
/// ninth dropped): an instant to compare with another written to a finer
/// grain than the second. nullopt also beyond the years Timestamp holds
/// (1678 to 2261).
std::optional<Timestamp> parse_rfc3339_time(std::string_view text);

}  // namespace dravik
