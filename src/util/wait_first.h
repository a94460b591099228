// Waiting for the first of several events without consuming any of them.
//
//   auto [stop_rx, ...] = ...;
//   Deadline deadline = Deadline::after(clock, 5s);
//   std::size_t which = co_await async_wait_first(stop_rx, batch_rx, deadline);
//   if (which == 1) { auto batch = co_await batch_rx.async_receive(); ... }  // completes at once
//
// async_wait_first returns the index (in argument order) of a source that is
// ready: a channel or one-shot receiver with an item queued or closed, or a
// deadline that has passed. Nothing is taken from any source, so the sources
// that lost keep everything they hold; the caller then receives from the
// winner, which does not wait because a receiver has a single consumer. When
// several sources are ready at the call, the first in argument order wins.
//
// Sources are passed by lvalue reference and must outlive the co_await. Name
// a Deadline as a local rather than passing a temporary: g++ 12 may keep
// temporaries of a co_await expression on the stack, where they do not
// survive the suspension. Safe on a
// multi-threaded io_context: no cancellation signal reaches the caller (a
// Deadline cancels only its own wait, on a strand of its own).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "util/async_park.h"
#include "util/clock.h"

namespace dravik {

namespace detail {

/// Shared state of one async_wait_first call: the first source to report
/// readiness wins, later reports are ignored.
class Selector {
 public:
  explicit Selector(boost::asio::any_io_executor ex) : executor_(std::move(ex)) {}

  const boost::asio::any_io_executor& executor() const { return executor_; }

  /// Reports source `index` ready. Any thread; never called under a source lock.
  void fire(std::size_t index) {
    ParkedPtr<std::size_t> waiter;
    {
      std::lock_guard lock(mu_);
      if (winner_) return;
      winner_ = index;
      waiter = std::move(waiter_);
      if (waiter) waiter->done = true;
    }
    if (waiter) resume(*waiter, {}, index);
  }

  /// Waits until some source has fired; returns its index.
  boost::asio::awaitable<std::size_t> async_wait(std::shared_ptr<Selector> self) {
    return async_park<std::size_t>(
        [self](const ParkedPtr<std::size_t>& node) -> std::optional<std::size_t> {
          std::lock_guard lock(self->mu_);
          if (self->winner_) {
            node->done = true;
            return *self->winner_;
          }
          self->waiter_ = node;
          return std::nullopt;
        },
        [self](const ParkedPtr<std::size_t>& node) {
          std::lock_guard lock(self->mu_);
          if (node->done || self->waiter_ != node) return false;
          self->waiter_.reset();
          node->done = true;
          return true;
        });
  }

 private:
  boost::asio::any_io_executor executor_;
  std::mutex mu_;
  std::optional<std::size_t> winner_;
  ParkedPtr<std::size_t> waiter_;
};

/// The selectors watching one source. Guarded by the source's own mutex.
class WatchList {
 public:
  void add(std::shared_ptr<Selector> selector, std::size_t index) { entries_.emplace_back(std::move(selector), index); }
  void remove(const Selector* selector) {
    std::erase_if(entries_, [selector](const auto& e) { return e.first.get() == selector; });
  }
  /// Takes every entry out (under the source lock); fire them after unlocking.
  std::vector<std::pair<std::shared_ptr<Selector>, std::size_t>> take() { return std::exchange(entries_, {}); }
  static void fire_all(const std::vector<std::pair<std::shared_ptr<Selector>, std::size_t>>& entries) {
    for (const auto& [selector, index] : entries) selector->fire(index);
  }

 private:
  std::vector<std::pair<std::shared_ptr<Selector>, std::size_t>> entries_;
};

}  // namespace detail

/// A point in time of a Clock's monotonic time as a source for
/// async_wait_first: ready once the clock has reached it. The wait runs on
/// the clock (Clock::async_sleep_for), so a test's fake clock decides when a
/// deadline passes.
class Deadline {
 public:
  Deadline(std::shared_ptr<Clock> clock, std::chrono::steady_clock::time_point at)
      : clock_(std::move(clock)), at_(at) {}
  /// `d` after the clock's monotonic now.
  static Deadline after(std::shared_ptr<Clock> clock, std::chrono::steady_clock::duration d) {
    const auto now = clock->monotonic_now();
    return Deadline(std::move(clock), now + d);
  }

  std::chrono::steady_clock::time_point at() const { return at_; }

  // Source protocol of async_wait_first.
  bool watch_ready(const std::shared_ptr<detail::Selector>& selector, std::size_t index);
  void unwatch_ready(const detail::Selector*);

 private:
  struct Sleeper;

  std::shared_ptr<Clock> clock_;
  std::chrono::steady_clock::time_point at_;
  std::shared_ptr<Sleeper> sleeper_;  // the wait in progress, if any
};

/// Waits until one of `sources` is ready and returns its index; see the top
/// of this file. Each source provides watch_ready (returns true when ready
/// now, otherwise registers the selector) and unwatch_ready.
template <class... Sources>
boost::asio::awaitable<std::size_t> async_wait_first(Sources&... sources) {
  static_assert(sizeof...(Sources) > 0, "async_wait_first needs at least one source");
  // The executor is fetched on its own line: g++ 12 mishandles a co_await
  // inside the arguments of a call.
  boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
  auto selector = std::make_shared<detail::Selector>(std::move(ex));
  std::size_t index = 0;
  bool ready = false;
  auto watch = [&](auto& source) {
    if (!ready && source.watch_ready(selector, index)) {
      ready = true;
      selector->fire(index);
    }
    ++index;
  };
  (watch(sources), ...);
  std::size_t winner = 0;
  try {
    winner = co_await selector->async_wait(selector);
  } catch (...) {
    (sources.unwatch_ready(selector.get()), ...);
    throw;
  }
  (sources.unwatch_ready(selector.get()), ...);
  co_return winner;
}

}  // namespace dravik
