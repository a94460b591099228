// UTC timestamps of records: nanosecond resolution from the real-time clock,
// written in RFC 3339 form with the zone letter Z. Pure functions.
#pragma once

#include <chrono>
#include <string>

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

}  // namespace dravik
