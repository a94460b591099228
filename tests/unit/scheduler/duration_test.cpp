/*
 * Feeds literal texts to parse_duration_secs, which returns whole seconds or nothing: one table
 * for accepted forms, one for rejected ones.
 */
#include "util/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace dravik {
namespace {

struct DurationCase {
  const char* text;
  std::optional<std::uint64_t> secs;
};

// Results round down, so 1.9s gives 1, and values beyond 64 bits saturate: 30000000000000w times
// 604800 still fits, 31000000000000w does not.
TEST(ParseDurationSecs, NumbersUnitsAndFlooring) {
  const DurationCase cases[] = {
      {"90s", 90},
      {"1.5m", 90},
      {"1.9s", 1},
      {"500ms", 0},
      {"1500ms", 1},
      {"999.9ms", 0},
      {"2500000us", 2},
      {"90 s", 90},
      {"  15min  ", 900},
      {"2h", 7200},
      {"2.5h", 9000},
      {"1d", 86400},
      {"2w", 1209600},
      {"0s", 0},
      {"0m", 0},
      {".5m", 30},
      {"1.m", 60},
      {"007s", 7},
      {"4.35m", 261},           // exact decimal, not 260.99999999999997
      {"0.0000001w", 0},
      {"0.00000166w", 1},       // 1.003968 seconds
      {"18446744073709551615s", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616s", std::numeric_limits<std::uint64_t>::max()},
      {"99999999999999999999w", std::numeric_limits<std::uint64_t>::max()},
      {"30000000000000w", 18144000000000000000ull},
      {"31000000000000w", std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Comparing optionals makes a rejected text fail its row without a dereference.
    EXPECT_EQ(parse_duration_secs(c.text), c.secs);
  }
}

// Accepted text is a single unsigned decimal number and one lower-case unit; a bare number, a
// sign, an exponent or a compound such as 1h30min yields no value.
TEST(ParseDurationSecs, RejectsEverythingElse) {
  const char* invalid[] = {
      "",      "   ",     "90",     "s",     "1h 30min", "1h30min", "1.2.3s", "-1s",  "+1s",   "1e3s",
      ".s",    "1 hour",  "1S",     "1M",    "1H",       "1Min",    "1MS",    "5 mins", "1sec",  "1 s s",
      "1,5s",  "1_000s",  "s1",     "1y",    "1 .5s",   "\t",
  };
  for (const char* text : invalid) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_duration_secs(text), std::nullopt);
  }
}

}  // namespace
}  // namespace dravik
