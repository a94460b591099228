/*
 * Implements the Clock interface on the process's real clocks and hands out one shared instance; a
 * wait is a loop of steady timer expiries on the awaiting coroutine's executor.
 */
#include "util/clock.h"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace dravik {
namespace {

// Asio timers overflow for waits of centuries; long waits go in slices.
constexpr std::chrono::nanoseconds kMaxTimerSlice = std::chrono::hours(24 * 365);

class SystemClock final : public Clock {
 public:
  Timestamp utc_now() override { return now_utc(); }
  std::chrono::steady_clock::time_point monotonic_now() override { return std::chrono::steady_clock::now(); }
  boost::asio::awaitable<void> async_sleep_for(std::chrono::nanoseconds duration) override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    // A zero or negative duration never enters the loop. A wait of 800 days runs as slices of 365,
    // 365 and 70 days.
    while (duration > std::chrono::nanoseconds::zero()) {
      const std::chrono::nanoseconds slice = std::min(duration, kMaxTimerSlice);
      timer.expires_after(slice);
      co_await timer.async_wait(boost::asio::use_awaitable);
      duration -= slice;
    }
  }
};

}  // namespace

std::shared_ptr<Clock> system_clock() {
  // Built on the first call; the language runs this initialisation once even when threads race
  // here.
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace dravik
