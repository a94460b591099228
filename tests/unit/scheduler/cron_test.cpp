/*
 * Runs parse_cron and the schedule's next_after against tables of literal cases. An expression is
 * parsed into either a schedule or an error; a schedule is then asked for the first matching
 * instant after a reference, and may answer that there is none. One group of tests follows valid
 * expressions through to that instant, including the last supported year and the time a sparse
 * search takes. Another pins the exact wording of errors and the meaning of the shorthands. The
 * main table compares instants as text from format_utc_instant, whose own output the final test
 * fixes. The tests share no state, so their order does not matter.
 */
#include "scheduler/cron.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/utc_instant.h"

namespace dravik {
namespace {

using testing::utc;

// One row of the table below: the schedule's answer for a reference instant. Both instants are
// text read by utc(), with up to nine fractional digits.
struct NextCase {
  const char* expression;
  const char* after;
  const char* next;  ///< nullptr: no next instant
};

TEST(CronNextAfter, FindsTheFirstMatchStrictlyAfter) {
  // Weekday numbers run from 1 for Sunday to 7 for Saturday. 2026-01-05 is a Monday, so 1 leads to
  // the 11th and 7 to the 10th. When day-of-month and day-of-week are both restricted they are
  // combined with "and": 29 February on a Monday first occurs in 2044 and then 28 years later, in
  // 2072, which is why the year range 2045-2071 has no answer.
  const NextCase cases[] = {
      // strictly after, whole and fractional references
      {"0 0 3 * * *", "2026-01-05 02:59:59", "2026-01-05 03:00:00"},
      {"0 0 3 * * *", "2026-01-05 03:00:00", "2026-01-06 03:00:00"},
      {"0 0 3 * * *", "2026-01-05 02:59:59.999999999", "2026-01-05 03:00:00"},
      {"0 0 3 * * *", "2026-01-05 03:00:00.000000001", "2026-01-06 03:00:00"},
      {"* * * * * *", "2026-01-05 10:00:00.5", "2026-01-05 10:00:01"},
      {"0\t0  3 * *\t*", "2026-01-05 04:00:00", "2026-01-06 03:00:00"},
      // month ends and year ends
      {"0 0 0 31 * *", "2026-04-01 00:00:00", "2026-05-31 00:00:00"},
      {"0 0 0 31 * *", "2026-01-31 00:00:00", "2026-03-31 00:00:00"},
      {"59 59 23 31 12 *", "2026-12-31 23:59:59", "2027-12-31 23:59:59"},
      {"0 0 0 1 * *", "2026-12-31 23:59:59", "2027-01-01 00:00:00"},
      // leap years
      {"0 0 12 29 2 *", "2026-01-01 00:00:00", "2028-02-29 12:00:00"},
      {"0 0 0 29 2 *", "2028-02-29 00:00:00", "2032-02-29 00:00:00"},
      {"0 0 0 29 2 *", "2096-03-01 00:00:00", "2104-02-29 00:00:00"},  // 2100 is not a leap year
      {"0 0 0 28-29 2 *", "2027-02-28 00:00:00", "2028-02-28 00:00:00"},
      // year field
      {"0 0 0 1 1 * 2030", "2026-06-01 00:00:00", "2030-01-01 00:00:00"},
      {"0 0 0 1 1 ? 2027-2031/2", "2027-01-01 00:00:00", "2029-01-01 00:00:00"},
      {"0 0 0 1 1 * 2026,2040", "2026-01-01 00:00:00", "2040-01-01 00:00:00"},
      {"0 0 0 1 1 * *", "2026-01-01 00:00:00", "2027-01-01 00:00:00"},
      {"0 0 0 1 1 * 1970", "1960-05-01 00:00:00", "1970-01-01 00:00:00"},
      // names in either case; 1 = Sunday
      {"0 0 9 ? JAN-mar Mon", "2026-03-30 09:00:00", "2027-01-04 09:00:00"},
      {"0 30 8 * * TUES,thursday", "2026-01-05 00:00:00", "2026-01-06 08:30:00"},
      {"0 30 8 * * tue,THU", "2026-01-06 08:30:00", "2026-01-08 08:30:00"},
      {"0 0 0 1 September *", "2026-01-01 00:00:00", "2026-09-01 00:00:00"},
      {"0 0 0 1 sept *", "2026-01-01 00:00:00", "2026-09-01 00:00:00"},
      {"0 0 0 * * 1", "2026-01-05 00:00:00", "2026-01-11 00:00:00"},
      {"0 0 0 * * 7", "2026-01-05 00:00:00", "2026-01-10 00:00:00"},
      {"0 0 0 * * Mon-FRI", "2026-01-09 00:00:00", "2026-01-12 00:00:00"},
      // steps, from the minimum and from a value
      {"5/20 * * * * *", "2026-01-05 00:00:00", "2026-01-05 00:00:05"},
      {"5/20 * * * * *", "2026-01-05 00:00:45", "2026-01-05 00:01:05"},
      {"*/15 * * * * *", "2026-01-05 00:00:14", "2026-01-05 00:00:15"},
      {"0 10-40/10 * * * *", "2026-01-05 00:40:00", "2026-01-05 01:10:00"},
      {"0 0 */6 * * *", "2026-01-05 13:00:00", "2026-01-05 18:00:00"},
      {"0 0 0 */10 * *", "2026-01-21 00:00:00", "2026-01-31 00:00:00"},
      {"0 0 1,2,5-6 * * *", "2026-01-05 02:00:00", "2026-01-05 05:00:00"},
      {"*/90 * * * * *", "2026-01-05 00:00:00", "2026-01-05 00:01:00"},
      // "?" for day-of-month and day-of-week
      {"0 0 0 ? * fri", "2026-01-05 00:00:00", "2026-01-09 00:00:00"},
      {"0 0 0 15 * ?", "2026-01-15 00:00:00", "2026-02-15 00:00:00"},
      // shorthands
      {"@yearly", "2026-01-05 00:00:00", "2027-01-01 00:00:00"},
      {"@monthly", "2026-01-05 00:00:00", "2026-02-01 00:00:00"},
      {"@weekly", "2026-01-05 00:00:00", "2026-01-11 00:00:00"},
      {"@daily", "2026-01-05 00:00:00", "2026-01-06 00:00:00"},
      {"@hourly", "2026-01-05 10:20:30", "2026-01-05 11:00:00"},
      {"  @daily ", "2026-01-05 00:00:00", "2026-01-06 00:00:00"},
      // both day fields restricted: a day must match both
      {"0 0 0 13 * fri", "2026-01-01 00:00:00", "2026-02-13 00:00:00"},
      {"0 0 0 1-7 * mon", "2026-01-06 00:00:00", "2026-02-02 00:00:00"},
      {"0 0 0 29 2 mon", "2026-01-01 00:00:00", "2044-02-29 00:00:00"},
      {"0 0 0 29 2 mon", "2044-02-29 00:00:00", "2072-02-29 00:00:00"},
      // no next instant
      {"0 0 0 30 2 *", "2026-01-01 00:00:00", nullptr},
      {"0 0 0 31 2,4,6,9,11 *", "2026-01-01 00:00:00", nullptr},
      {"0 0 0 1 1 * 2020", "2026-01-01 00:00:00", nullptr},
      {"0 0 0 1 1 * 2026", "2026-01-01 00:00:00", nullptr},
      {"0 0 0 29 2 * 2027", "2026-01-01 00:00:00", nullptr},
      {"0 0 0 1 1 *", "2261-06-01 00:00:00", nullptr},
      {"0 0 0 29 2 mon 2045-2071", "2026-01-01 00:00:00", nullptr},
  };
  for (const auto& c : cases) {
    // The trace puts the expression and the reference into a failure report, since the assertions
    // in the loop are the same for each row.
    SCOPED_TRACE(std::string(c.expression) + " after " + c.after);
    auto schedule = parse_cron(c.expression);
    // A fatal assertion is needed before the schedule is dereferenced. It leaves the whole test,
    // so rows after a rejected expression are not run.
    ASSERT_TRUE(schedule) << schedule.error().message();
    const auto next = schedule->next_after(utc(c.after));
    if (c.next == nullptr) {
      // Dereferencing next in the message is valid because gtest evaluates the streamed operands
      // only when the expectation fails, which here means that a value is present.
      EXPECT_FALSE(next.has_value()) << format_utc_instant(*next);
    } else {
      ASSERT_TRUE(next.has_value());
      // Comparing formatted text makes a mismatch readable and loses no precision, because the
      // format keeps a fraction down to the nanosecond.
      EXPECT_EQ(format_utc_instant(*next), format_utc_instant(utc(c.next)));
    }
  }
}

// Guards the cost of the search rather than its answers, which the table above covers. The
// expressions are chosen so that a match is far away or absent.
TEST(CronNextAfter, SparseAndImpossibleSchedulesAnswerQuickly) {
  // 30 February and 31 April do not exist, 2261 is not a leap year, and 1970 lies before the
  // reference, so four of the five have no answer. The second one has to reach 2044.
  const char* expressions[] = {"0 0 0 30 2 *", "0 0 0 29 2 mon", "0 0 0 31 4 fri", "59 59 23 29 2 sun 2261",
                               "0 0 0 1 1 * 1970"};
  // A steady clock keeps the measurement independent of adjustments to the system time.
  const auto started = std::chrono::steady_clock::now();
  for (const char* expression : expressions) {
    auto schedule = parse_cron(expression);
    ASSERT_TRUE(schedule) << expression;
    // Repeating each search makes a slow one add up. The result is discarded because only the
    // elapsed time is checked, and that happens after all the searches have returned.
    for (int i = 0; i < 20; ++i) (void)schedule->next_after(utc("2026-01-01 00:00:00"));
  }
  // A search that steps through the years takes hours for these; the bound
  // is far above what a busy machine adds to a quick answer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

// The last second of 2261 can still be returned, but nothing follows it. References at or beyond
// the end, up to the largest representable instant, must give an empty result instead of wrapping
// round.
TEST(CronNextAfter, EndOfTheCalendarRange) {
  auto schedule = parse_cron("* * * * * *");
  ASSERT_TRUE(schedule);
  // The optional result is compared directly with an instant; an empty one compares unequal, so no
  // separate check for a value is needed.
  EXPECT_EQ(schedule->next_after(utc("2261-12-31 23:59:58")), utc("2261-12-31 23:59:59"));
  EXPECT_FALSE(schedule->next_after(utc("2261-12-31 23:59:59")).has_value());
  EXPECT_FALSE(schedule->next_after(last_calendar_instant()).has_value());
  EXPECT_FALSE(schedule->next_after(UtcInstant::max()).has_value());
}

// A rejected expression with its complete error message.
struct InvalidCase {
  const char* expression;
  const char* error;
};

// Messages quote the piece that failed, which shows how items are split. The first slash separates
// the step, so 1/2/3 reports /2/3; the first hyphen separates the range, so 1-2-3 reports 2-3 as
// the end value, and -1 has an empty start. Names belong to their own field: mon is no month.
// Ranges do not wrap, so sat-sun is 7 to 1 and refused.
TEST(ParseCron, ErrorsNameTheFieldAndTheFault) {
  const InvalidCase cases[] = {
      {"", "empty expression"},
      {"   ", "empty expression"},
      {"* * * * *",
       "expected 6 or 7 fields (second minute hour day-of-month month day-of-week [year]), found 5"},
      {"1 2 3 4 5 6 7 8",
       "expected 6 or 7 fields (second minute hour day-of-month month day-of-week [year]), found 8"},
      {"daily", "expected 6 or 7 fields (second minute hour day-of-month month day-of-week [year]), found 1"},
      {"1h", "expected 6 or 7 fields (second minute hour day-of-month month day-of-week [year]), found 1"},
      {"@Daily", "unknown shorthand @Daily (expected @yearly, @monthly, @weekly, @daily or @hourly)"},
      {"@annually", "unknown shorthand @annually (expected @yearly, @monthly, @weekly, @daily or @hourly)"},
      {"@daily 0", "unknown shorthand @daily 0 (expected @yearly, @monthly, @weekly, @daily or @hourly)"},
      {"61 * * * * *", "invalid value 61 in seconds field (0-59)"},
      {"0 60 * * * *", "invalid value 60 in minutes field (0-59)"},
      {"0 0 24 * * *", "invalid value 24 in hours field (0-23)"},
      {"0 0 0 0 * *", "invalid value 0 in day-of-month field (1-31)"},
      {"0 0 0 32 * *", "invalid value 32 in day-of-month field (1-31)"},
      {"0 0 0 * 13 *", "invalid value 13 in month field (1-12 or a month name)"},
      {"0 0 0 * foo *", "invalid value foo in month field (1-12 or a month name)"},
      {"0 0 0 * * 0", "invalid value 0 in day-of-week field (1-7 or a weekday name)"},
      {"0 0 0 * * 8", "invalid value 8 in day-of-week field (1-7 or a weekday name)"},
      {"0 0 0 * * funday", "invalid value funday in day-of-week field (1-7 or a weekday name)"},
      {"0 0 0 * mon *", "invalid value mon in month field (1-12 or a month name)"},
      {"0 0 0 jan * *", "invalid value jan in day-of-month field (1-31)"},
      {"mon * * * * *", "invalid value mon in seconds field (0-59)"},
      {"0 0 0 L * *", "invalid value L in day-of-month field (1-31)"},
      {"0 0 0 * * 1.5", "invalid value 1.5 in day-of-week field (1-7 or a weekday name)"},
      {"0 0 0 1 1 * 1969", "invalid value 1969 in year field (1970-2261)"},
      {"0 0 0 1 1 * 2262", "invalid value 2262 in year field (1970-2261)"},
      {"99999999999 * * * * *", "invalid value 99999999999 in seconds field (0-59)"},
      {"? * * * * *", "'?' is not allowed in seconds field"},
      {"0 0 ? * * *", "'?' is not allowed in hours field"},
      {"0 0 0 1 ? *", "'?' is not allowed in month field"},
      {"*/0 * * * * *", "invalid step /0 in seconds field"},
      {"0 */x * * * *", "invalid step /x in minutes field"},
      {"0 1/ * * * *", "invalid step / in minutes field"},
      {"0 1/2/3 * * * *", "invalid step /2/3 in minutes field"},
      {"0 30-10 * * * *", "invalid range 30-10 in minutes field (start after end)"},
      {"0 0 0 * * sat-sun", "invalid range sat-sun in day-of-week field (start after end)"},
      {"0 1,,2 * * * *", "empty list item in minutes field"},
      {"0 1, * * * *", "empty list item in minutes field"},
      {"0 5- * * * *", "missing value in minutes field"},
      {"-1 * * * * *", "missing value in seconds field"},
      {"0 0 0 1-2-3 * *", "invalid value 2-3 in day-of-month field (1-31)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    auto schedule = parse_cron(c.expression);
    // The error may be read only after this check has shown that parsing failed.
    ASSERT_FALSE(schedule);
    EXPECT_EQ(schedule.error().message(), c.error);
    EXPECT_EQ(schedule.error().kind(), ErrorKind::InvalidInput);
  }
}

// Equality is between parsed schedules, not their text, so names, numbers and "?" in a day field
// must reduce to the same stored form.
TEST(ParseCron, ShorthandsEqualTheirExpressions) {
  const std::pair<const char*, const char*> cases[] = {
      {"@yearly", "0 0 0 1 jan ?"},   {"@monthly", "0 0 0 1 * ?"}, {"@weekly", "0 0 0 ? * sun"},
      {"@daily", "0 0 0 * * *"},      {"@hourly", "0 0 * * * *"},
  };
  for (const auto& [shorthand, expression] : cases) {
    SCOPED_TRACE(shorthand);
    auto a = parse_cron(shorthand);
    auto b = parse_cron(expression);
    // Both sides must have parsed before either is dereferenced below.
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
  }
}

// Fractions appear in groups of three digits, as many as the value needs: .25 becomes .250,
// .000123 keeps six digits, and a whole second shows no fraction.
TEST(FormatUtcInstant, FractionOnlyWhenPresent) {
  const std::pair<const char*, const char*> cases[] = {
      {"2026-01-05 03:00:00", "2026-01-05 03:00:00 UTC"},
      {"2026-01-05 03:00:00.25", "2026-01-05 03:00:00.250 UTC"},
      {"2026-01-05 03:00:00.000123", "2026-01-05 03:00:00.000123 UTC"},
      {"2026-01-05 03:00:00.123456789", "2026-01-05 03:00:00.123456789 UTC"},
      {"1970-01-01 00:00:00", "1970-01-01 00:00:00 UTC"},
      {"2261-12-31 23:59:59.999999999", "2261-12-31 23:59:59.999999999 UTC"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(format_utc_instant(utc(in)), out) << in;
}

}  // namespace
}  // namespace dravik
