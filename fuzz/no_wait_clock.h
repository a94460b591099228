// The clock of the fuzz targets: the real time, as the program reads it, and
// no waits. The real clock's waits are coroutines, which this compiler cannot
// instrument for fuzzing; template rendering never waits, so a wait here is a
// fault.
#pragma once

#include <memory>
#include <stdexcept>

#include "util/clock.h"
#include "util/time.h"

namespace dravik::fuzz {

class NoWaitClock final : public Clock {
 public:
  Timestamp utc_now() override { return now_utc(); }
  std::chrono::steady_clock::time_point monotonic_now() override { return std::chrono::steady_clock::now(); }
  boost::asio::awaitable<void> async_sleep_for(std::chrono::nanoseconds) override {
    throw std::logic_error("the fuzz targets never wait");
  }
};

inline std::shared_ptr<Clock> no_wait_clock() { return std::make_shared<NoWaitClock>(); }

}  // namespace dravik::fuzz
