/*
 * Hands out a stateless waiting function; each call creates its own timer inside the coroutine, so
 * concurrent sleeps share nothing.
 */
#include "target/aws_http.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace dravik::aws {

Sleep timer_sleep() {
  return [](std::chrono::milliseconds delay) -> boost::asio::awaitable<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
    co_await timer.async_wait(boost::asio::use_awaitable);
  };
}

}  // namespace dravik::aws
