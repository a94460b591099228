// Runs one coroutine to completion on a fresh io_context and returns its
// result, so tests can call async code from a plain test body.
#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace dravik::testing {

template <class T>
T run_awaitable(boost::asio::awaitable<T> work) {
  boost::asio::io_context ctx;
  auto future = boost::asio::co_spawn(ctx, std::move(work), boost::asio::use_future);
  ctx.run();
  return future.get();
}

}  // namespace dravik::testing
