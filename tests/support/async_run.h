// Test helpers for coroutine code: run an awaitable to completion on a fresh
// io_context driven by N threads, and rethrow whatever it threw.
#pragma once

#include <exception>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace dravik::test {

/// Runs every thread of `threads` on `ioc` until it has no work left.
inline void run_threads(boost::asio::io_context& ioc, unsigned threads) {
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();
}

/// Spawns `make(executor)`'s awaitable on a new io_context run by `threads`
/// threads and returns its result once the context has run dry.
template <class MakeAwaitable>
auto run_async(unsigned threads, MakeAwaitable make) {
  boost::asio::io_context ioc(static_cast<int>(threads));
  auto fut = boost::asio::co_spawn(ioc, make(ioc.get_executor()), boost::asio::use_future);
  run_threads(ioc, threads);
  return fut.get();
}

}  // namespace dravik::test
