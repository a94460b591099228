// Batch-size predictor: chooses the `limit` of each `_changes` request so
// that a page yields about `target_non_deleted` live documents.
//
// EmaPredictorState keeps an exponential moving average of the share of
// live rows per page and divides the target by it, bounded by the settings'
// minimum and maximum. Each batcher owns one predictor; not thread-safe.
#pragma once

#include <cstdint>
#include <optional>

#include "config/config.h"

namespace dravik {

class PredictorState {
 public:
  virtual ~PredictorState() = default;
  /// The limit of the first request (not bounded by the minimum and maximum).
  virtual std::uint64_t initial_limit() const = 0;
  /// Takes the limit the last page was requested with and its live rows;
  /// returns the limit of the next request.
  virtual std::uint64_t next_limit(std::uint64_t previous_limit, std::uint64_t live_rows) = 0;
};

class EmaPredictorState final : public PredictorState {
 public:
  explicit EmaPredictorState(const Predictor& settings);

  /// target_non_deleted + initial_delta; a negative sum is held at 0.
  std::uint64_t initial_limit() const override;
  std::uint64_t next_limit(std::uint64_t previous_limit, std::uint64_t live_rows) override;

  std::optional<double> ema() const { return ema_; }

 private:
  std::optional<double> ema_;
  std::uint64_t target_non_deleted_;
  std::int64_t initial_delta_;
  std::uint64_t min_limit_;
  std::uint64_t max_limit_;
  double alpha_;
};

}  // namespace dravik
