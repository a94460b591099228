// Time as the program sees it: UTC now, a monotonic now, and waits. Code that
// reads the time or waits is given a Clock, so that tests run in virtual
// time (tests/support/fake_clock.h) and never sleep for real.
//
//   co_await clock.async_sleep_for(std::chrono::seconds(5));
//   const Timestamp started = clock.utc_now();
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "util/time.h"

namespace dravik {

class Clock {
 public:
  Clock() = default;
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;
  virtual ~Clock() = default;

  /// The current UTC (wall-clock) time.
  virtual Timestamp utc_now() = 0;
  /// A time that never goes backwards, for measuring intervals.
  virtual std::chrono::steady_clock::time_point monotonic_now() = 0;
  /// Completes once `duration` has passed; at once when it is not positive.
  /// Runs on the awaiting coroutine's executor.
  virtual boost::asio::awaitable<void> async_sleep_for(std::chrono::nanoseconds duration) = 0;
};

/// The real clock: std::chrono's system and steady clocks, and Asio steady
/// timers for waits (so a wait is a length of time, not a wall-clock
/// instant). Stateless and shared; safe from any thread.
std::shared_ptr<Clock> system_clock();

}  // namespace dravik
