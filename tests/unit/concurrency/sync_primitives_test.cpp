/*
 * Exercises the coroutine primitives: mutex, semaphore, one-shot, channel and the wait for the
 * first ready source. A test spawns coroutines that share its local variables by reference, lets
 * the context or a helper run them to the end, and only then checks what they left behind. Where
 * the order of waiters matters the context has one thread and is polled step by step; elsewhere
 * four threads let races show. Waits that could hang are paired with a deadline or timer, and the
 * index of the winner tells which source ended the wait.
 */
#include "util/async_mutex.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/async_run.h"
#include "support/fake_clock.h"
#include "util/channel.h"
#include "util/oneshot.h"
#include "util/wait_first.h"

namespace dravik {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;

// Used both as the concurrency hint of the contexts and as the thread count given to the helpers.
constexpr unsigned kThreads = 4;

// Queues the caller's resumption behind the handlers already waiting, so others get a turn; on a
// context with several threads the coroutine may resume on a different one.
awaitable<void> yield_once() {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

TEST(AsyncMutexTest, ExcludesAcrossThreads) {
  constexpr int kWorkers = 16;
  constexpr int kRounds = 300;
  asio::io_context ioc(kThreads);
  AsyncMutex mutex;
  int counter = 0;          // guarded by `mutex` only
  std::atomic<int> inside{0};
  std::atomic<int> max_inside{0};
  for (int w = 0; w < kWorkers; ++w) {
    // co_spawn gets the lambda itself, not the awaitable it returns, so it keeps the closure alive
    // while the coroutine runs. The captured references point at locals of the test, which must
    // outlive the run.
    asio::co_spawn(ioc, [&]() -> awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        auto guard = co_await mutex.async_lock();
        int now = ++inside;
        int seen = max_inside.load();
        // Raises the maximum without a lock. A failed exchange reloads `seen`: with now = 2, if
        // another thread has stored 3 meanwhile, the loop ends and the 3 stays.
        while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
        }
        // Read before the suspension and written back after it, so two holders at once would both
        // start from the same value and an increment would be lost. The total of 16 * 300 = 4800
        // comes out only if no turns overlap.
        const int before = counter;
        co_await yield_once();  // hold the lock across a suspension
        counter = before + 1;
        --inside;
      }
    }, asio::detached);
  }
  test::run_threads(ioc, kThreads);
  EXPECT_EQ(counter, kWorkers * kRounds);
  EXPECT_EQ(max_inside.load(), 1);
}

// Waiters get the lock (and permits) in the order in which they asked, and a
// newcomer's try_lock does not overtake them.
TEST(AsyncMutexTest, ServesWaitersInArrivalOrder) {
  asio::io_context ioc(1);
  AsyncMutex mutex;
  // Taken before a coroutine exists, so that all five have to queue.
  auto first = mutex.try_lock();
  ASSERT_TRUE(first.has_value());
  std::vector<int> order;
  for (int i = 0; i < 5; ++i) {
    // `i` is captured by value, because the coroutine uses it after the loop has moved on.
    asio::co_spawn(ioc, [&, i]() -> awaitable<void> {
      auto guard = co_await mutex.async_lock();
      order.push_back(i);
      co_await yield_once();
    }, asio::detached);
    ioc.poll();  // park waiter i before spawning the next
  }
  EXPECT_FALSE(mutex.try_lock().has_value());
  // Starts the chain: the first waiter gets the lock, and each guard passes it on when its
  // coroutine ends.
  first.reset();
  ioc.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncSemaphoreTest, ServesWaitersInArrivalOrder) {
  asio::io_context ioc(1);
  AsyncSemaphore sem(1);
  auto held = sem.try_acquire();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(sem.available(), 0u);
  std::vector<int> order;
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(ioc, [&, i]() -> awaitable<void> {
      auto permit = co_await sem.async_acquire();
      order.push_back(i);
      co_await yield_once();
    }, asio::detached);
    // Runs waiter i up to its suspension, which fixes its place in the queue.
    ioc.poll();
  }
  sem.release(2);  // two extra permits go to the first two waiters
  // Two permits were just released, yet a newcomer finds none: they belong to waiters 0 and 1 even
  // before the context runs again.
  EXPECT_FALSE(sem.try_acquire().has_value());
  held.reset();
  ioc.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  // One permit from the constructor plus the two added by release(2); the waiters have given back
  // what they took.
  EXPECT_EQ(sem.available(), 3u);
}

TEST(AsyncSemaphoreTest, NeverLetsMoreThanItsPermitsIn) {
  struct Case {
    std::size_t permits;
    int workers;
  };
  // One permit makes the semaphore a mutex, three among twenty workers keep a queue, and five for
  // five never make a worker wait.
  for (const auto& c : std::vector<Case>{{1, 8}, {3, 20}, {5, 5}}) {
    SCOPED_TRACE(testing::Message() << "permits " << c.permits);
    asio::io_context ioc(kThreads);
    AsyncSemaphore sem(c.permits);
    std::atomic<int> inside{0};
    std::atomic<int> max_inside{0};
    std::atomic<int> done{0};
    for (int w = 0; w < c.workers; ++w) {
      asio::co_spawn(ioc, [&]() -> awaitable<void> {
        for (int i = 0; i < 100; ++i) {
          auto permit = co_await sem.async_acquire();
          int now = ++inside;
          int seen = max_inside.load();
          while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
          }
          co_await yield_once();
          --inside;
        }
        ++done;
      }, asio::detached);
    }
    test::run_threads(ioc, kThreads);
    EXPECT_EQ(done.load(), c.workers);
    // An upper bound only, since how many workers really overlap depends on scheduling.
    EXPECT_LE(max_inside.load(), static_cast<int>(c.permits));
    EXPECT_EQ(sem.available(), c.permits);
  }
}

TEST(OneShotTest, DeliversValueOrReportsClosed) {
  auto results = test::run_async(kThreads, [](auto ex) -> awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    {
      auto [tx, rx] = make_oneshot<std::string>();
      // The sender moves into the closure, which then is its sole owner; `mutable` is needed
      // because sending consumes it.
      asio::co_spawn(ex, [t = std::move(tx)]() mutable -> awaitable<void> {
        co_await yield_once();
        EXPECT_TRUE(std::move(t).send("done"));
      }, asio::detached);
      auto v = co_await rx.async_receive();
      out.push_back(v.value_or("<closed>"));
    }
    {
      auto [tx, rx] = make_oneshot<std::string>();
      asio::co_spawn(ex, [t = std::move(tx)]() mutable -> awaitable<void> {
        co_await yield_once();
        // Overwriting the handle ends the real sender, which must wake the receiver with an empty
        // result instead of leaving it waiting.
        t = OneShotSender<std::string>();  // dropped without sending
      }, asio::detached);
      auto v = co_await rx.async_receive();
      out.push_back(v.value_or("<closed>"));
    }
    {
      auto [tx, rx] = make_oneshot<std::string>();
      // The receiver goes first here, so the send has nobody to deliver to and returns false.
      rx = OneShotReceiver<std::string>();
      out.push_back(std::move(tx).send("lost") ? "sent" : "refused");
    }
    co_return out;
  });
  EXPECT_EQ(results, (std::vector<std::string>{"done", "<closed>", "refused"}));
}

// Two producers feed two channels; one consumer always waits for the first
// ready channel and then receives from it. Every item arrives exactly once.
TEST(WaitFirstTest, NeverLosesAnItem) {
  constexpr int kPerChannel = 3000;
  asio::io_context ioc(kThreads);
  // Capacities far below the 3000 items make the producers suspend again and again, so sends and
  // waits keep crossing.
  auto [a_tx, a_rx] = make_channel<int>(2);
  auto [b_tx, b_rx] = make_channel<int>(3);
  for (int ch = 0; ch < 2; ++ch) {
    auto tx = ch == 0 ? a_tx : b_tx;
    asio::co_spawn(ioc, [tx, ch]() mutable -> awaitable<void> {
      for (int i = 0; i < kPerChannel; ++i) {
        // Channel 0 carries 0 to 2999 and channel 1 carries 3000 to 5999, so a number identifies
        // its item.
        auto r = co_await tx.async_send(ch * kPerChannel + i);
        EXPECT_TRUE(r.sent());
      }
    }, asio::detached);
  }
  // Each producer holds its own copy. If these two stayed alive, the channels would not close
  // after the last item and the consumer would run into its deadline.
  a_tx.reset();
  b_tx.reset();
  std::vector<int> got;
  int deadlines = 0;
  asio::co_spawn(ioc, [&]() -> awaitable<void> {
    bool a_open = true;
    bool b_open = true;
    while (a_open || b_open) {
      // A closed channel is always ready; wait on the open ones only.
      std::size_t which = 0;
      // Made anew each round, so it limits a single wait and not the whole transfer.
      Deadline deadline = Deadline::after(system_clock(), 10s);
      if (a_open && b_open) {
        which = co_await async_wait_first(a_rx, b_rx, deadline);
      } else if (a_open) {
        // With one channel the deadline has index 1, not 2. The result is mapped back to the
        // numbering of the three-way wait: 0 for a, 1 for b, 2 for the deadline.
        which = co_await async_wait_first(a_rx, deadline) == 0 ? 0 : 2;
      } else {
        which = co_await async_wait_first(b_rx, deadline) == 0 ? 1 : 2;
      }
      if (which == 2) {
        ++deadlines;
        break;
      }
      auto& rx = which == 0 ? a_rx : b_rx;
      // This coroutine is the only receiver, so a channel reported ready must still be ready here.
      EXPECT_TRUE(rx.ready());
      // An empty result means closed and drained; that channel then leaves the waits.
      auto v = co_await rx.async_receive();
      if (v) {
        got.push_back(*v);
      } else {
        (which == 0 ? a_open : b_open) = false;
      }
    }
  }, asio::detached);
  test::run_threads(ioc, kThreads);
  EXPECT_EQ(deadlines, 0);
  ASSERT_EQ(got.size(), 2u * kPerChannel);
  // The two streams interleave freely. Once sorted, got[i] == i for all 6000 positions rules out
  // both a lost and a doubled item.
  std::sort(got.begin(), got.end());
  for (int i = 0; i < 2 * kPerChannel; ++i) ASSERT_EQ(got[i], i);
}

TEST(WaitFirstTest, ReportsTheDeadlineWhenNothingIsReadyAndOneShotsAsSources) {
  auto which = test::run_async(kThreads, [](auto ex) -> awaitable<std::vector<std::size_t>> {
    std::vector<std::size_t> out;
    auto [tx, rx] = make_channel<int>(1);
    auto [done_tx, done_rx] = make_oneshot<int>();
    Deadline soon = Deadline::after(system_clock(), 20ms);
    // Neither source has anything yet, so the deadline, third in the list, wins with index 2.
    std::size_t first = co_await async_wait_first(rx, done_rx, soon);
    out.push_back(first);
    asio::co_spawn(ex, [t = std::move(done_tx)]() mutable -> awaitable<void> {
      co_await yield_once();
      std::move(t).send(5);
    }, asio::detached);
    Deadline later = Deadline::after(system_clock(), 10s);
    std::size_t second = co_await async_wait_first(rx, done_rx, later);
    out.push_back(second);
    // Several ready at once: the first in argument order.
    EXPECT_TRUE(tx.try_send(1).sent());
    // The one-shot is still ready from the wait before, and now stands first, so the result is 0
    // although the channel has an item too.
    std::size_t third = co_await async_wait_first(done_rx, rx);
    out.push_back(third);
    // Nothing was taken by the waits.
    auto item = co_await rx.async_receive();
    auto value = co_await done_rx.async_receive();
    EXPECT_EQ(item, std::optional<int>(1));
    EXPECT_EQ(value, std::optional<int>(5));
    co_return out;
  });
  EXPECT_EQ(which, (std::vector<std::size_t>{2, 1, 0}));
}

// Asio's `||` cancels the losing receive; on a strand the cancelled receive
// takes nothing, so a later receive still gets the item.
// A deadline waits on its clock: in virtual time an hour passes at once,
// and one whose time has already come is ready without any wait.
TEST(WaitFirstTest, ADeadlinePassesOnItsOwnClock) {
  auto clock = std::make_shared<test::FakeClock>();
  auto which = test::run_async(kThreads, [clock](auto) -> awaitable<std::vector<std::size_t>> {
    std::vector<std::size_t> out;
    // `tx` has to stay in scope: a closed channel counts as ready and would win with index 0.
    auto [tx, rx] = make_channel<int>(1);
    Deadline hour = Deadline::after(clock, 1h);
    out.push_back(co_await async_wait_first(rx, hour));
    Deadline passed = Deadline::after(clock, -1s);
    out.push_back(co_await async_wait_first(rx, passed));
    // The hour has passed on the clock: the same deadline is now ready.
    out.push_back(co_await async_wait_first(rx, hour));
    co_return out;
  });
  EXPECT_EQ(which, (std::vector<std::size_t>{1, 1, 1}));
  // Just one wait reached the clock, the hour itself; the two deadlines already past were answered
  // without one.
  EXPECT_EQ(clock->waits(), (std::vector<std::chrono::nanoseconds>{1h}));
}

TEST(CancellationTest, CancelledReceiveTakesNothing) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context ioc(kThreads);
  auto [tx, rx] = make_channel<int>(4);
  int received = -1;
  bool timer_won = false;
  // The strand keeps the receive, the timer and the cancellation of the loser from running at the
  // same time on different threads.
  asio::co_spawn(asio::make_strand(ioc), [&, rx = std::move(rx), tx = std::move(tx)]() mutable -> awaitable<void> {
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, 5ms);
    // Nothing is sent before the timer fires, so the receive loses and is cancelled; index 1 is
    // the timer.
    auto r = co_await (rx.async_receive() || timer.async_wait(asio::use_awaitable));
    timer_won = r.index() == 1;
    EXPECT_TRUE(tx.try_send(42).sent());
    // A cancelled receive still in the queue could swallow the 42. The fallback -2 would show a
    // closed channel, while -1 means this point was not reached.
    auto v = co_await rx.async_receive();
    received = v.value_or(-2);
  }, asio::detached);
  test::run_threads(ioc, kThreads);
  EXPECT_TRUE(timer_won);
  EXPECT_EQ(received, 42);
}

TEST(CancellationTest, CancelledLockAndSendLeaveTheQueue) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context ioc(kThreads);
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  auto [tx, rx] = make_channel<int>(1);
  // Fills the only slot, so the send below has to wait, as the lock does while `held` exists.
  ASSERT_TRUE(tx.try_send(0).sent());
  bool lock_timed_out = false;
  bool send_timed_out = false;
  asio::co_spawn(asio::make_strand(ioc), [&]() -> awaitable<void> {
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    asio::steady_timer t1(ex, 5ms);
    auto r1 = co_await (mutex.async_lock() || t1.async_wait(asio::use_awaitable));
    lock_timed_out = r1.index() == 1;
    asio::steady_timer t2(ex, 5ms);
    auto r2 = co_await (tx.async_send(1) || t2.async_wait(asio::use_awaitable));
    send_timed_out = r2.index() == 1;
  }, asio::detached);
  test::run_threads(ioc, kThreads);
  EXPECT_TRUE(lock_timed_out);
  EXPECT_TRUE(send_timed_out);
  // Released only after the run, so the lock could not be won in between. A waiter left behind
  // would be handed it here, and the next try_lock would fail.
  held.reset();
  // The abandoned waiters are gone: the lock is free and the channel holds one item.
  EXPECT_TRUE(mutex.try_lock().has_value());
  EXPECT_EQ(rx.try_receive(), std::optional<int>(0));
  EXPECT_FALSE(rx.try_receive().has_value());
}

}  // namespace
}  // namespace dravik
