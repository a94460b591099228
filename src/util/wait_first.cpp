#include "util/wait_first.h"

#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace dravik {

namespace asio = boost::asio;

// The clock's wait runs as its own coroutine, so that a deadline that lost
// can be cancelled instead of holding the io_context until it passes. A
// cancellation signal is not thread-safe: the wait, its completion and the
// cancellation all run on one strand, and `finished` (only touched there)
// keeps a late cancellation from reaching a wait that has already ended.
struct Deadline::Sleeper {
  explicit Sleeper(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)) {}

  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal cancel;
  bool finished = false;
};

namespace {

asio::awaitable<void> sleep_then_fire(std::shared_ptr<Clock> clock, std::chrono::nanoseconds wait,
                                      std::shared_ptr<detail::Selector> selector, std::size_t index) {
  co_await clock->async_sleep_for(wait);
  selector->fire(index);
}

}  // namespace

bool Deadline::watch_ready(const std::shared_ptr<detail::Selector>& selector, std::size_t index) {
  const auto now = clock_->monotonic_now();
  if (now >= at_) return true;
  auto sleeper = std::make_shared<Sleeper>(selector->executor());
  sleeper_ = sleeper;
  asio::co_spawn(sleeper->strand, sleep_then_fire(clock_, at_ - now, selector, index),
                 asio::bind_cancellation_slot(sleeper->cancel.slot(),
                                              asio::bind_executor(sleeper->strand, [sleeper](std::exception_ptr) {
                                                // A cancelled wait ends in an exception; either way
                                                // nothing is left to report.
                                                sleeper->finished = true;
                                              })));
  return false;
}

void Deadline::unwatch_ready(const detail::Selector*) {
  std::shared_ptr<Sleeper> sleeper = std::move(sleeper_);
  if (!sleeper) return;
  const asio::strand<asio::any_io_executor> strand = sleeper->strand;
  asio::post(strand, [sleeper = std::move(sleeper)] {
    if (!sleeper->finished) sleeper->cancel.emit(asio::cancellation_type::terminal);
  });
}

}  // namespace dravik
