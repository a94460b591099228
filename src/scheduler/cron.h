// Calendar expressions of the OnCalendar timers: a cron dialect with a leading
// seconds field, matched against UTC.
//
//   auto schedule = parse_cron("0 30 3 * * mon-fri");
//   if (!schedule) log(schedule.error().message());   // names the field and the fault
//   std::optional<UtcInstant> next = schedule->next_after(now);
//
// Fields, separated by white space: second (0-59), minute (0-59), hour (0-23),
// day-of-month (1-31), month (1-12 or jan..dec / january..december),
// day-of-week (1-7 with 1 = Sunday, or sun/sunday, mon/monday, tue/tues/tuesday,
// wed/wednesday, thu/thurs/thursday, fri/friday, sat/saturday) and an optional
// year (kMinCronYear-kMaxCronYear). Each field is a comma list of items; an item
// is "*", a value, a range a-b, optionally followed by a step /n ("*/n" starts
// at the field's minimum, "a/n" runs from a to the field's maximum). "?" means
// any value in the day-of-month and day-of-week fields. Names are
// case-insensitive. The shorthands @yearly, @monthly, @weekly, @daily and
// @hourly (lower case) stand for a whole expression.
//
// A day matches when it matches both the day-of-month and the day-of-week
// field (a field written "*" or "?" matches every day).
//
// A CronSchedule is an immutable value; it may be shared between threads.
#pragma once

#include <bitset>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace dravik {

/// A UTC instant with nanosecond precision.
using UtcInstant = std::chrono::sys_time<std::chrono::nanoseconds>;

/// The year range of the calendar: every instant of it is representable as a
/// UtcInstant (which ends in April 2262).
inline constexpr int kMinCronYear = 1970;
inline constexpr int kMaxCronYear = 2261;

/// The last instant the scheduler can represent: the end of kMaxCronYear.
UtcInstant last_calendar_instant() noexcept;

class CronSchedule {
 public:
  /// The first instant strictly after `after` that matches every field, or
  /// nullopt when there is none up to the end of kMaxCronYear. Bounded work
  /// for every schedule: at most one step per month or per day in the
  /// remaining calendar range, plus one per year of the year field.
  std::optional<UtcInstant> next_after(UtcInstant after) const;

  bool operator==(const CronSchedule&) const = default;

 private:
  friend Result<CronSchedule> parse_cron(std::string_view expression);

  bool day_matches(int year, unsigned month, unsigned day) const;
  std::optional<std::chrono::seconds> time_of_day_at_or_after(std::chrono::seconds from) const;

  std::bitset<60> seconds_;
  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_of_month_;  ///< index 1-31
  std::bitset<13> months_;         ///< index 1-12
  std::bitset<8> days_of_week_;    ///< index 1-7, 1 = Sunday
  std::bitset<kMaxCronYear - kMinCronYear + 1> years_;  ///< index year - kMinCronYear
  bool any_year_ = true;  ///< no year field: years outside the range match too
};

/// Parses a calendar expression (see the top of this file). The error is an
/// invalid-input error whose text names the field and the fault, e.g.
/// "invalid value 61 in seconds field (0-59)".
Result<CronSchedule> parse_cron(std::string_view expression);

/// An instant as "2026-01-05 03:00:00 UTC"; a non-zero fraction of a second
/// is written with 3, 6 or 9 digits, whichever is the shortest exact form
/// ("2026-01-05 03:00:00.250 UTC").
std::string format_utc_instant(UtcInstant instant);

}  // namespace dravik
