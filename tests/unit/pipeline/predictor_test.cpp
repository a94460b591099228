/*
 * Checks the page limit that EmaPredictorState derives from the share of live documents: the
 * target divided by a moving average of live/previous, rounded and held between minimum and
 * maximum. The state carries the average from one next_limit call to the next, so the order of
 * calls matters.
 */
#include "pipeline/predictor.h"

#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace dravik {
namespace {

Predictor settings(std::uint64_t target, std::int64_t delta, std::uint64_t min, std::uint64_t max, double alpha) {
  Predictor p;
  p.name = "p";
  p.target_non_deleted = target;
  p.initial_delta = delta;
  p.min_limit = min;
  p.max_limit = max;
  p.alpha = alpha;
  return p;
}

TEST(PredictorTest, WorkedExample) {
  // 1050 is 1000 + 50. The first share, 525/1050 = 0.5, becomes the average as it is: 1000/0.5 =
  // 2000. Then 0.2*1 + 0.8*0.5 = 0.6 gives 1667, and 0.8*0.6 = 0.48 gives 2083.
  EmaPredictorState p(settings(1000, 50, 1000, 10000, 0.2));
  EXPECT_FALSE(p.ema().has_value());
  EXPECT_EQ(p.initial_limit(), 1050u);
  EXPECT_EQ(p.next_limit(1050, 525), 2000u);
  EXPECT_EQ(p.ema(), 0.5);
  EXPECT_EQ(p.next_limit(2000, 2000), 1667u);
  EXPECT_EQ(p.ema(), 0.6000000000000001);
  EXPECT_EQ(p.next_limit(1667, 0), 2083u);
  EXPECT_DOUBLE_EQ(*p.ema(), 0.48);
}

TEST(PredictorTest, EdgeCases) {
  struct Step {
    std::uint64_t previous;
    std::uint64_t live;
    std::uint64_t expected;
  };
  struct Case {
    const char* name;
    Predictor settings;
    std::uint64_t initial;
    std::vector<Step> steps;
  };
  // The initial limit is target plus delta, held to the unsigned 64-bit range but not to the
  // minimum or maximum. A first page without live documents gives the maximum. Halves round up:
  // 5/(2/3) = 7.5 becomes 8, and 1/2 becomes 1 where rounding to even would give 0. A share may
  // exceed 1: 1000/(1000/100) = 100 is then raised to the minimum 900.
  const std::vector<Case> cases = {
      {"first page all deleted", settings(1000, 0, 500, 8000, 0.2), 1000, {{1000, 0, 8000}}},
      {"previous limit 0 counts as share 1", settings(1000, -1000, 100, 5000, 0.5), 0, {{0, 0, 1000}}},
      {"share 1 bounded below", settings(1000, -1000, 1500, 5000, 0.5), 0, {{0, 0, 1500}}},
      {"alpha 1 ignores history", settings(100, 0, 10, 1000, 1.0), 100, {{100, 50, 200}, {200, 200, 100}, {100, 25, 400}}},
      {"n.5 rounds up", settings(5, 0, 1, 100, 1.0), 5, {{1, 2, 3}, {3, 2, 8}, {9, 2, 23}, {8, 3, 13}}},
      {"0.5 rounds up to 1", settings(1, 0, 0, 100, 1.0), 1, {{1, 2, 1}, {3, 2, 2}, {5, 2, 3}}},
      {"above max is capped", settings(1000, 0, 10, 3000, 1.0), 1000, {{1000, 1, 3000}}},
      {"below min is raised", settings(1000, 0, 900, 3000, 1.0), 1000, {{100, 1000, 900}}},
      {"negative delta beyond the target is held at 0", settings(10, -50, 1, 100, 0.2), 0, {{0, 0, 10}}},
      {"minimum delta", settings(10, std::numeric_limits<std::int64_t>::min(), 1, 100, 0.2), 0, {}},
      {"huge delta saturates", settings(std::numeric_limits<std::uint64_t>::max(), 5, 1, 100, 0.2),
       std::numeric_limits<std::uint64_t>::max(), {}},
      {"tiny share saturates then caps", settings(std::numeric_limits<std::uint64_t>::max() / 2, 0, 1,
                                                   std::numeric_limits<std::uint64_t>::max(), 1.0),
       std::numeric_limits<std::uint64_t>::max() / 2,
       {{std::numeric_limits<std::uint64_t>::max(), 1, std::numeric_limits<std::uint64_t>::max()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EmaPredictorState p(c.settings);
    EXPECT_EQ(p.initial_limit(), c.initial);
    for (const auto& s : c.steps) EXPECT_EQ(p.next_limit(s.previous, s.live), s.expected) << s.previous << "/" << s.live;
  }
}

TEST(PredictorTest, EmptyPagesDriveTheLimitUpToTheMaximum) {
  // With alpha 0.5 each empty page halves the average and so doubles the limit until the cap.
  EmaPredictorState p(settings(1000, 0, 1000, 4000, 0.5));
  std::uint64_t limit = p.initial_limit();
  limit = p.next_limit(limit, 1000);  // share 1
  EXPECT_EQ(limit, 1000u);
  limit = p.next_limit(limit, 0);  // 0.5
  EXPECT_EQ(limit, 2000u);
  limit = p.next_limit(limit, 0);  // 0.25
  EXPECT_EQ(limit, 4000u);
  limit = p.next_limit(limit, 0);  // 0.125 -> 8000 capped
  EXPECT_EQ(limit, 4000u);
}

}  // namespace
}  // namespace dravik
