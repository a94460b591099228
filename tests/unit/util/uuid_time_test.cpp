#include "util/uuid.h"

#include <thread>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "util/time.h"

namespace dravik {
namespace {

TEST(UuidTest, NewV4IsRandomVersion4InLowerCaseHyphenatedForm) {
  std::unordered_set<Uuid> seen;
  for (int i = 0; i < 1000; ++i) {
    const Uuid u = Uuid::new_v4();
    const std::string s = u.to_string();
    // Fatal on a wrong length, because the checks below index as far as s[19].
    ASSERT_EQ(s.size(), 36u);
    EXPECT_EQ(s[8], '-');
    EXPECT_EQ(s[13], '-');
    EXPECT_EQ(s[14], '4');
    // The top two bits of this digit are the variant, binary 10, which leaves only 8, 9, a and b.
    EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos) << s;
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef-"), std::string::npos) << s;
    EXPECT_EQ(Uuid::parse(s), u);
    EXPECT_TRUE(seen.insert(u).second);
  }
}

// Each thread draws from its own pool of random bytes; no two threads may
// hand out the same id.
TEST(UuidTest, IdsFromManyThreadsAreAllDistinct) {
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  // Sized before any thread starts and not resized later, so each thread appends to its own inner
  // vector without a lock.
  std::vector<std::vector<Uuid>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kEach; ++i) made[t].push_back(Uuid::new_v4());
    });
  }
  for (auto& th : threads) th.join();
  std::unordered_set<Uuid> seen;
  for (const auto& list : made) {
    for (const auto& u : list) EXPECT_TRUE(seen.insert(u).second) << u.to_string();
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(UuidTest, ParsesEitherCaseAndRejectsOtherForms) {
  auto u = Uuid::parse("123E4567-E89B-42D3-A456-426614174000");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->to_string(), "123e4567-e89b-42d3-a456-426614174000");
  EXPECT_EQ(fmt::format("{}", *u), "123e4567-e89b-42d3-a456-426614174000");
  // In order: empty, no hyphens, a non-hex last digit, an underscore for the last hyphen, and one
  // digit too many.
  for (const char* bad : {"", "123e4567e89b42d3a456426614174000", "123e4567-e89b-42d3-a456-42661417400g",
                          "123e4567-e89b-42d3-a456_426614174000", "123e4567-e89b-42d3-a456-4266141740000"}) {
    EXPECT_FALSE(Uuid::parse(bad).has_value()) << bad;
  }
  EXPECT_LT(*Uuid::parse("00000000-0000-4000-8000-000000000000"), *Uuid::parse("00000000-0000-4000-8000-000000000001"));
}

TEST(TimeTest, FormatsRfc3339WithTheFewestExactFractionDigits) {
  using namespace std::chrono;
  const Timestamp base = sys_days{year{2024} / May / 1} + 12h + 3min + 4s;
  struct Case {
    nanoseconds fraction;
    const char* expected;
  };
  // Digits come in groups of three: 250ms gives .250 rather than .25, and 250us needs six digits,
  // .000250.
  const std::vector<Case> cases = {
      {0ns, "2024-05-01T12:03:04Z"},
      {250ms, "2024-05-01T12:03:04.250Z"},
      {1ms, "2024-05-01T12:03:04.001Z"},
      {250us, "2024-05-01T12:03:04.000250Z"},
      {123456us, "2024-05-01T12:03:04.123456Z"},
      {250ns, "2024-05-01T12:03:04.000000250Z"},
      {999999999ns, "2024-05-01T12:03:04.999999999Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339(base + c.fraction), c.expected);
  EXPECT_EQ(format_rfc3339(Timestamp{}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339(sys_days{year{1999} / December / 31} + 23h + 59min + 59s), "1999-12-31T23:59:59Z");
  // Near the ends of what a timestamp can hold, every year has four digits.
  EXPECT_EQ(format_rfc3339(sys_days{year{1700} / January / 1} + 1ns), "1700-01-01T00:00:00.000000001Z");
  // The maximum is 2^63 - 1 nanoseconds, or 9223372036.854775807 seconds after 1970.
  EXPECT_EQ(format_rfc3339(Timestamp::max()), "2262-04-11T23:47:16.854775807Z");
  EXPECT_EQ(format_civil_time(base + 250ms, ' '), "2024-05-01 12:03:04.250");
}

TEST(TimeTest, NowIsUtcWallClock) {
  const auto a = now_utc();
  const auto sys = std::chrono::system_clock::now();
  // Time zone offsets are far larger than five seconds, so local time passed off as UTC would fail
  // on a machine not set to UTC.
  EXPECT_LT(std::chrono::abs(sys - a), std::chrono::seconds(5));
  EXPECT_EQ(format_rfc3339(a).back(), 'Z');
}

// Instants written to the nanosecond compare as written, across offsets.
TEST(TimeTest, ReadsRfc3339InstantsWithTheirFraction) {
  using namespace std::chrono;
  const Timestamp base = sys_days{year{2027} / January / 4} + 7h + 47min;
  const struct {
    const char* text;
    std::optional<Timestamp> expected;
  } cases[] = {
      {"2027-01-04T07:47:00Z", base},
      {"2027-01-04T07:47:00.250Z", base + 250ms},
      {"2027-01-04T07:47:00.000000001Z", base + 1ns},
      {"2027-01-04T07:47:00.1234567899Z", base + 123456789ns},  // beyond nine digits dropped
      {"2027-01-04T09:47:00.5+02:00", base + 500ms},
      {"2027-01-04", base - 7h - 47min},
      {"2027-01-04T07:47:00.Z", std::nullopt},
      {"yesterday", std::nullopt},
      {"9999-12-31T23:59:59Z", std::nullopt},  // beyond what Timestamp holds
      {"1600-01-01T00:00:00Z", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_rfc3339_time(c.text), c.expected);
  }
  EXPECT_EQ(parse_rfc3339_time(format_rfc3339(base + 7us)), base + 7us);
}

}  // namespace
}  // namespace dravik
