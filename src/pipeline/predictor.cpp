#include "pipeline/predictor.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace dravik {

EmaPredictorState::EmaPredictorState(const Predictor& settings)
    : target_non_deleted_(settings.target_non_deleted),
      initial_delta_(settings.initial_delta),
      min_limit_(settings.min_limit),
      max_limit_(settings.max_limit),
      alpha_(settings.alpha) {}

std::uint64_t EmaPredictorState::initial_limit() const {
  if (initial_delta_ >= 0) {
    const auto delta = static_cast<std::uint64_t>(initial_delta_);
    // Saturate rather than wrap for absurdly large settings.
    if (target_non_deleted_ > std::numeric_limits<std::uint64_t>::max() - delta) {
      return std::numeric_limits<std::uint64_t>::max();
    }
    return target_non_deleted_ + delta;
  }
  // A negative delta larger than the target would make a negative limit:
  // the first request then asks for 0 rows, which the next limit treats as
  // a share of 1.0.
  const std::uint64_t magnitude = static_cast<std::uint64_t>(-(initial_delta_ + 1)) + 1;
  return magnitude >= target_non_deleted_ ? 0 : target_non_deleted_ - magnitude;
}

std::uint64_t EmaPredictorState::next_limit(std::uint64_t previous_limit, std::uint64_t live_rows) {
  double share = previous_limit == 0 ? 1.0 : static_cast<double>(live_rows) / static_cast<double>(previous_limit);
  if (ema_) share = share * alpha_ + *ema_ * (1.0 - alpha_);
  ema_ = share;

  std::uint64_t candidate = max_limit_;
  if (share > 0.0) {
    const double q = std::round(static_cast<double>(target_non_deleted_) / share);  // halves away from zero
    // 2^64 as a double; anything at or beyond it saturates.
    constexpr double kTwoTo64 = 18446744073709551616.0;
    candidate = q >= kTwoTo64 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(q);
  }
  return std::clamp(candidate, min_limit_, std::max(min_limit_, max_limit_));
}

}  // namespace dravik
