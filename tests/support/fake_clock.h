// Virtual time for tests: a wait moves "now" forward at once (both the UTC
// and the monotonic clock) and is recorded; optionally every reading moves
// it by a fixed step, and a hook runs after each wait. Every wait also
// yields to the executor, so a test can stop its io_context between steps.
// Safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/clock.h"

namespace dravik::test {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(Timestamp start = Timestamp(std::chrono::hours(24 * 365 * 50))) : utc_(start) {}

  Timestamp utc_now() override {
    std::lock_guard lock(mutex_);
    const Timestamp now = utc_;
    move(tick_);
    return now;
  }
  std::chrono::steady_clock::time_point monotonic_now() override {
    std::lock_guard lock(mutex_);
    const auto now = monotonic_;
    move(tick_);
    return now;
  }
  boost::asio::awaitable<void> async_sleep_for(std::chrono::nanoseconds duration) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      if (duration > std::chrono::nanoseconds::zero()) move(duration);
      waits_.push_back(duration);
      hook = on_wait_;
    }
    if (hook) hook();
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  }

  /// Every later reading of the time moves it forward by `step` (after
  /// returning it): time that passes as the code under test works.
  void tick_on_each_reading(std::chrono::nanoseconds step) {
    std::lock_guard lock(mutex_);
    tick_ = step;
  }

  /// `hook` runs after each later wait has been recorded and time moved,
  /// outside the clock's lock: it may read the clock.
  void on_each_wait(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    on_wait_ = std::move(hook);
  }

  void advance(std::chrono::nanoseconds duration) {
    std::lock_guard lock(mutex_);
    move(duration);
  }
  /// Every wait asked for so far, in order.
  std::vector<std::chrono::nanoseconds> waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }

 private:
  void move(std::chrono::nanoseconds duration) {
    utc_ += duration;
    monotonic_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration);
  }

  mutable std::mutex mutex_;
  Timestamp utc_;
  std::chrono::steady_clock::time_point monotonic_{std::chrono::hours(1)};
  std::vector<std::chrono::nanoseconds> waits_;
  std::chrono::nanoseconds tick_{0};
  std::function<void()> on_wait_;
};

}  // namespace dravik::test
