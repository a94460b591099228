// Runs one coroutine to completion on a fresh io_context and returns its
// result, so tests can call async code from a plain test body. The result
// type need not be default-constructible (Result<T> is not), and exceptions
// thrown by the coroutine are rethrown.
#pragma once

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace dravik::testing {

template <class T>
T run_awaitable(boost::asio::awaitable<T> work) {
  boost::asio::io_context ctx;
  std::optional<T> out;
  auto done = boost::asio::co_spawn(
      ctx, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(work)); }, boost::asio::use_future);
  ctx.run();
  done.get();
  return std::move(*out);
}

inline void run_awaitable(boost::asio::awaitable<void> work) {
  boost::asio::io_context ctx;
  auto done = boost::asio::co_spawn(ctx, std::move(work), boost::asio::use_future);
  ctx.run();
  done.get();
}

}  // namespace dravik::testing
