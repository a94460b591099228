// Blocking work handed to its own threads: the caller's io_context stays free
// while it runs, the caller resumes on its own executor with the work's value
// or exception, and the threads' destructor waits for work under way.
#include "util/blocking_threads.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/async_run.h"

namespace dravik {
namespace {

namespace asio = boost::asio;

TEST(BlockingThreads, WorkThatBlocksLeavesTheCallersThreadFree) {
  BlockingThreads threads(1);
  asio::io_context ioc(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::string got;
  std::thread::id worked_on;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto work = [released, &worked_on] {
          worked_on = std::this_thread::get_id();
          // Waits for the other coroutine on the io_context's only thread:
          // it can run only while this work is off that thread.
          if (released.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::string("blocked");
          return std::string("done");
        };
        got = co_await threads.async_run(std::move(work));
      },
      asio::detached);
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        release.set_value();
        co_return;
      },
      asio::detached);
  ioc.run();
  EXPECT_EQ(got, "done");
  EXPECT_NE(worked_on, std::this_thread::get_id());
}

TEST(BlockingThreads, CallersResumeOnTheirOwnExecutorWithTheValueOrTheException) {
  constexpr unsigned kThreads = 4;
  constexpr int kCallers = 64;
  BlockingThreads threads(2);
  asio::io_context ioc(static_cast<int>(kThreads));
  std::atomic<int> sum{0};
  std::atomic<int> thrown{0};
  std::atomic<int> off_strand{0};
  for (int i = 0; i < kCallers; ++i) {
    auto strand = asio::make_strand(ioc);
    asio::co_spawn(
        strand,
        [&, i, strand]() -> asio::awaitable<void> {
          auto work = [i]() -> int {
            if (i % 8 == 0) throw std::runtime_error("disk on fire");
            return i;
          };
          try {
            sum += co_await threads.async_run(std::move(work));
          } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "disk on fire");
            ++thrown;
          }
          if (!strand.running_in_this_thread()) ++off_strand;
        },
        asio::detached);
  }
  test::run_threads(ioc, kThreads);
  int expected = 0;
  for (int i = 0; i < kCallers; ++i) expected += i % 8 == 0 ? 0 : i;
  EXPECT_EQ(sum.load(), expected);
  EXPECT_EQ(thrown.load(), kCallers / 8);
  EXPECT_EQ(off_strand.load(), 0);
}

TEST(BlockingThreads, DestructionWaitsForWorkUnderWay) {
  std::atomic<bool> finished{false};
  asio::io_context ioc(1);
  {
    BlockingThreads threads(1);
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          auto work = [&finished] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            finished = true;
            return 0;
          };
          co_await threads.async_run(std::move(work));
        },
        asio::detached);
    // Hands the work over, then leaves the coroutine waiting for its result.
    ioc.run_one();
  }
  EXPECT_TRUE(finished.load());
  ioc.run();  // the completion arrives after the threads are gone
}

}  // namespace
}  // namespace dravik
