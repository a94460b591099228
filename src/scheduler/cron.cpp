/*
 * Turns a cron expression of six or seven fields into bit sets and searches them for the next
 * matching UTC instant. parse_cron expands shorthands, splits the text into fields and has each
 * one parsed against its entry in kFields into a set indexed by value, which is then copied into
 * the CronSchedule. next_after walks years, months and days from the starting point and asks
 * time_of_day_at_or_after for the time within a matching day. Text that does not parse comes back
 * as an invalid_input error.
 */
#include "scheduler/cron.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "scheduler/text.h"
#include "util/text.h"
#include "util/time.h"

namespace dravik {

namespace {

using namespace std::chrono;

struct NamedValue {
  std::string_view name;
  unsigned value;
};

constexpr NamedValue kMonthNames[] = {
    {"jan", 1},  {"january", 1},  {"feb", 2},  {"february", 2}, {"mar", 3},       {"march", 3},
    {"apr", 4},  {"april", 4},    {"may", 5},  {"jun", 6},      {"june", 6},      {"jul", 7},
    {"july", 7}, {"aug", 8},      {"august", 8}, {"sep", 9},    {"sept", 9},      {"september", 9},
    {"oct", 10}, {"october", 10}, {"nov", 11}, {"november", 11}, {"dec", 12},     {"december", 12},
};

// Days count from Sunday as 1 to Saturday as 7; day_matches relies on this numbering.
constexpr NamedValue kWeekdayNames[] = {
    {"sun", 1},      {"sunday", 1},   {"mon", 2},       {"monday", 2},   {"tue", 3},    {"tues", 3},
    {"tuesday", 3},  {"wed", 4},      {"wednesday", 4}, {"thu", 5},      {"thurs", 5},  {"thursday", 5},
    {"fri", 6},      {"friday", 6},   {"sat", 7},       {"saturday", 7},
};

struct FieldSpec {
  std::string_view name;
  unsigned min;
  unsigned max;
  const NamedValue* names = nullptr;
  size_t name_count = 0;
  std::string_view name_hint;  ///< appended to range errors of fields that take names
  bool allows_question = false;
};

// The order is that of the words in an expression, and kFields must follow it, since parse_cron
// uses a word's position as index. kYear doubles as the word count without a year, 6.
enum FieldIndex { kSecond, kMinute, kHour, kDayOfMonth, kMonth, kDayOfWeek, kYear, kFieldCount };

constexpr std::array<FieldSpec, kFieldCount> kFields = {{
    {"seconds", 0, 59, nullptr, 0, "", false},
    {"minutes", 0, 59, nullptr, 0, "", false},
    {"hours", 0, 23, nullptr, 0, "", false},
    {"day-of-month", 1, 31, nullptr, 0, "", true},
    {"month", 1, 12, kMonthNames, std::size(kMonthNames), " or a month name", false},
    {"day-of-week", 1, 7, kWeekdayNames, std::size(kWeekdayNames), " or a weekday name", true},
    {"year", kMinCronYear, kMaxCronYear, nullptr, 0, "", false},
}};

struct Shorthand {
  std::string_view word;
  std::string_view expression;
};

constexpr Shorthand kShorthands[] = {
    {"@yearly", "0 0 0 1 1 *"},  {"@monthly", "0 0 0 1 * *"}, {"@weekly", "0 0 0 * * 1"},
    {"@daily", "0 0 0 * * *"},   {"@hourly", "0 0 * * * *"},
};

// More digits than any field's maximum has; longer numbers are rejected
// before they can overflow.
constexpr size_t kMaxNumberDigits = 9;

using scheduler_text::is_space;
using scheduler_text::trim;

// Empty parts are kept, so "1,,2" gives three parts and parse_item can refuse the middle one. The
// views point into the text behind `s`, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t pos = s.find(sep, start);
    parts.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) return parts;
    start = pos + 1;
  }
}

std::vector<std::string_view> split_on_space(std::string_view s) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    // Trailing space leaves i equal to start; without this test it would add an empty word and
    // upset the field count.
    if (i > start) words.push_back(s.substr(start, i - start));
  }
  return words;
}

std::optional<unsigned> parse_number(std::string_view s) {
  if (s.empty() || s.size() > kMaxNumberDigits) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

Error field_error(const FieldSpec& field, std::string fault) {
  return Error::invalid_input(fmt::format("{} in {} field", fault, field.name));
}

Result<unsigned> parse_value(const FieldSpec& field, std::string_view text) {
  if (text.empty()) return field_error(field, "missing value");
  // Numbers are tried first, then names, ignoring case. A number outside the range, such as 60 in
  // the seconds field, is refused below just like an unknown name.
  std::optional<unsigned> value = parse_number(text);
  if (!value && field.names != nullptr) {
    const std::string name = ascii_lower(text);
    for (size_t i = 0; i < field.name_count; ++i) {
      if (field.names[i].name == name) value = field.names[i].value;
    }
  }
  if (!value || *value < field.min || *value > field.max) {
    return Error::invalid_input(fmt::format("invalid value {} in {} field ({}-{}{})", text, field.name, field.min,
                                            field.max, field.name_hint));
  }
  return *value;
}

// Marks the values of one list item ("*", "?", "a", "a-b", each optionally
// with "/n") in `set`, indexed by value.
Status parse_item(const FieldSpec& field, std::string_view item, std::vector<bool>& set) {
  if (item.empty()) return field_error(field, "empty list item");
  const size_t slash = item.find('/');
  const std::string_view base = item.substr(0, slash);
  unsigned step = 1;
  if (slash != std::string_view::npos) {
    const std::string_view step_text = item.substr(slash + 1);
    const std::optional<unsigned> parsed = parse_number(step_text);
    if (!parsed || *parsed == 0) return field_error(field, fmt::format("invalid step /{}", step_text));
    step = *parsed;
  }

  unsigned first = field.min;
  unsigned last = field.max;
  if (base == "?") {
    if (!field.allows_question) return field_error(field, "'?' is not allowed");
  } else if (base != "*") {
    const size_t dash = base.find('-');
    // With no dash, substr takes the whole base. Ranges do not wrap around: "fri-mon" is 6 to 2
    // and is refused.
    auto start = parse_value(field, base.substr(0, dash));
    if (!start) return std::move(start).error();
    first = *start;
    if (dash != std::string_view::npos) {
      auto end = parse_value(field, base.substr(dash + 1));
      if (!end) return std::move(end).error();
      if (*end < first) {
        return Error::invalid_input(fmt::format("invalid range {} in {} field (start after end)", base, field.name));
      }
      last = *end;
    } else if (slash == std::string_view::npos) {
      // A lone value stands for itself, but with a step it opens a range to the field's end:
      // "5/20" in seconds marks 5, 25 and 45, while "5" marks 5.
      last = first;
    }
  }
  for (unsigned v = first; v <= last; v += step) {
    set[v] = true;
    if (last - v < step) break;
  }
  return {};
}

Result<std::vector<bool>> parse_field(const FieldSpec& field, std::string_view text) {
  // Sized max + 1 so a value is its own index; slots below the field's minimum stay false.
  std::vector<bool> set(field.max + 1, false);
  for (std::string_view item : split(text, ',')) {
    if (Status s = parse_item(field, item, set); !s) return std::move(s).error();
  }
  return set;
}

// `offset` is the value stored at bit 0. Years pass kMinCronYear; the other fields keep value and
// bit equal, which leaves bit 0 unset for days and months.
template <size_t N>
void copy_bits(const std::vector<bool>& from, std::bitset<N>& to, unsigned offset = 0) {
  for (size_t i = offset; i < from.size(); ++i) {
    if (from[i]) to.set(i - offset);
  }
}

unsigned days_in_month(int year, unsigned month) {
  return static_cast<unsigned>((std::chrono::year(year) / std::chrono::month(month) / last).day());
}

}  // namespace

UtcInstant last_calendar_instant() noexcept {
  return UtcInstant(sys_days(std::chrono::year(kMaxCronYear + 1) / 1 / 1).time_since_epoch()) - nanoseconds(1);
}

Result<CronSchedule> parse_cron(std::string_view expression) {
  expression = trim(expression);
  if (expression.empty()) return Error::invalid_input("empty expression");
  if (expression.front() == '@') {
    for (const Shorthand& s : kShorthands) {
      if (expression == s.word) return parse_cron(s.expression);
    }
    return Error::invalid_input(fmt::format(
        "unknown shorthand {} (expected @yearly, @monthly, @weekly, @daily or @hourly)", expression));
  }

  const std::vector<std::string_view> words = split_on_space(expression);
  if (words.size() != kYear && words.size() != kFieldCount) {
    return Error::invalid_input(fmt::format(
        "expected 6 or 7 fields (second minute hour day-of-month month day-of-week [year]), found {}",
        words.size()));
  }

  std::array<std::vector<bool>, kFieldCount> sets;
  for (size_t i = 0; i < words.size(); ++i) {
    auto set = parse_field(kFields[i], words[i]);
    if (!set) return std::move(set).error();
    sets[i] = std::move(*set);
  }

  CronSchedule schedule;
  copy_bits(sets[kSecond], schedule.seconds_);
  copy_bits(sets[kMinute], schedule.minutes_);
  copy_bits(sets[kHour], schedule.hours_);
  copy_bits(sets[kDayOfMonth], schedule.days_of_month_);
  copy_bits(sets[kMonth], schedule.months_);
  copy_bits(sets[kDayOfWeek], schedule.days_of_week_);
  if (words.size() == kFieldCount) {
    // Only a seventh field switches on the year filter. Even with "*" there, next_after then
    // starts no earlier than kMinCronYear.
    schedule.any_year_ = false;
    copy_bits(sets[kYear], schedule.years_, kMinCronYear);
  }
  return schedule;
}

// A day must satisfy both day fields, not either one: "0 0 0 13 * 6" matches only a 13th that is a
// Friday. The date must exist in the calendar, which next_after ensures through days_in_month.
// c_encoding() gives Sunday as 0, hence the + 1.
bool CronSchedule::day_matches(int year, unsigned month, unsigned day) const {
  if (!days_of_month_[day]) return false;
  const weekday wd{sys_days(std::chrono::year(year) / std::chrono::month(month) / std::chrono::day(day))};
  return days_of_week_[wd.c_encoding() + 1];
}

// `from` is an offset within one day. Its minute and second limit the search only while the hour,
// and then the minute, is still the starting one. From 10:30:15 with hours 10 and 12, minute 30
// and second 0, hour 10 has nothing left and the result is 12:30:00.
std::optional<seconds> CronSchedule::time_of_day_at_or_after(seconds from) const {
  const auto start_hour = static_cast<unsigned>(from.count() / 3600);
  const auto start_minute = static_cast<unsigned>(from.count() / 60 % 60);
  const auto start_second = static_cast<unsigned>(from.count() % 60);
  for (unsigned h = start_hour; h < 24; ++h) {
    if (!hours_[h]) continue;
    const bool same_hour = h == start_hour;
    for (unsigned m = same_hour ? start_minute : 0; m < 60; ++m) {
      if (!minutes_[m]) continue;
      const bool same_minute = same_hour && m == start_minute;
      for (unsigned s = same_minute ? start_second : 0; s < 60; ++s) {
        if (seconds_[s]) return hours(h) + minutes(m) + seconds(s);
      }
    }
  }
  return std::nullopt;
}

// The result is strictly later than `after`, even when `after` itself matches, so passing each
// result back in steps through the matches.
std::optional<UtcInstant> CronSchedule::next_after(UtcInstant after) const {
  if (after >= last_calendar_instant()) return std::nullopt;
  // Matches are whole seconds; the first candidate is the next whole second.
  const sys_seconds start = floor<seconds>(after) + seconds(1);
  const sys_days start_day = floor<days>(start);
  const year_month_day ymd{start_day};
  seconds time_of_day = start - start_day;

  int y = static_cast<int>(ymd.year());
  unsigned m = static_cast<unsigned>(ymd.month());
  unsigned d = static_cast<unsigned>(ymd.day());
  // Starting before kMinCronYear would make the index into years_ negative, so the search jumps to
  // the first day of that year at midnight.
  if (!any_year_ && y < kMinCronYear) {
    y = kMinCronYear;
    m = 1;
    d = 1;
    time_of_day = seconds(0);
  }
  // One step per year, month or day, never per second: the horizon is the end
  // of the calendar range, so an impossible schedule (30 February, a past
  // year) costs at most a few hundred thousand cheap steps.
  for (; y <= kMaxCronYear; ++y, m = 1, d = 1, time_of_day = seconds(0)) {
    // `continue` still runs the loop's resets, so after a skipped year the search resumes on 1
    // January at midnight; months and days work alike. From 31 January 12:00, a schedule for the
    // 1st at 06:00 leaves January and finds 1 February 06:00.
    if (!any_year_ && !years_[static_cast<size_t>(y - kMinCronYear)]) continue;
    for (; m <= 12; ++m, d = 1, time_of_day = seconds(0)) {
      if (!months_[m]) continue;
      const unsigned last_day = days_in_month(y, m);
      for (; d <= last_day; ++d, time_of_day = seconds(0)) {
        if (!day_matches(y, m, d)) continue;
        // Empty on the starting day when its matching times have passed; the loop then goes on to
        // the next day from midnight.
        if (auto t = time_of_day_at_or_after(time_of_day)) {
          const sys_days day{std::chrono::year(y) / std::chrono::month(m) / std::chrono::day(d)};
          return UtcInstant(day) + *t;
        }
      }
    }
  }
  return std::nullopt;
}

std::string format_utc_instant(UtcInstant instant) { return format_civil_time(instant, ' ') + " UTC"; }

}  // namespace dravik
