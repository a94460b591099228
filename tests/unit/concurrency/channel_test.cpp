/*
 * Runs a bounded channel through coroutines on one or several threads: items crossing it in order,
 * either end closing, and the non-waiting calls beside sends that wait. A sender handle can be
 * copied, and the receiver sees the end once the handles are gone and the queue is empty, so tests
 * reset their own tx after giving copies to coroutines. Single-threaded tests use poll() to bring
 * the senders to a known waiting point before checking anything. The multi-threaded ones read
 * their results after run_threads or run_async has returned.
 */
#include "util/channel.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/async_run.h"
#include "util/async_mutex.h"

namespace dravik {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

constexpr unsigned kThreads = 4;

// seq counts up from 0 for each producer, so a lost, repeated or reordered item shows up in that
// producer's list.
struct Item {
  int producer = 0;
  int seq = 0;
};

// Many producers, several consumers sharing one receiver behind a mutex (the
// shape of the workers), on a multi-threaded context: every item arrives
// exactly once and each producer's items arrive in its order.
TEST(ChannelTest, ManyProducersAndConsumersLoseAndDuplicateNothing) {
  struct Case {
    std::size_t capacity;
    int producers;
    int per_producer;
    int consumers;
  };
  // Capacity 1 makes producers wait for room again and again, while 64 lets them run ahead. The
  // last case is the one with a single consumer, so the exact order is checked there, over 3000
  // items.
  const std::vector<Case> cases = {{1, 8, 500, 3}, {4, 16, 300, 4}, {64, 4, 2000, 2}, {3, 1, 3000, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << " producers " << c.producers);
    asio::io_context ioc(kThreads);
    auto [tx, rx] = make_channel<Item>(ioc.get_executor(), c.capacity);
    auto shared_rx = std::make_shared<AsyncGuarded<Receiver<Item>>>(std::move(rx));
    std::mutex seen_mu;
    std::map<int, std::vector<int>> seen;  // producer -> sequence numbers in arrival order
    std::atomic<int> failed_sends{0};

    for (int p = 0; p < c.producers; ++p) {
      // Each producer owns a copy of the handle, released when its coroutine ends. co_spawn keeps
      // the lambda alive meanwhile, so the captures stay valid across co_await.
      asio::co_spawn(ioc, [tx = tx, p, n = c.per_producer, &failed_sends]() mutable -> awaitable<void> {
        for (int i = 0; i < n; ++i) {
          Item item{p, i};
          auto sent = co_await tx.async_send(item);
          if (!sent) ++failed_sends;
        }
      }, asio::detached);
    }
    // The test's own handle has to go too, or the consumers would never see the end of the
    // channel.
    tx.reset();
    for (int k = 0; k < c.consumers; ++k) {
      asio::co_spawn(ioc, [shared_rx, &seen_mu, &seen]() -> awaitable<void> {
        for (;;) {
          // Declared outside the block so that the receiver is unlocked before seen_mu is taken.
          // In that gap another consumer can record a later item first, which is why several
          // consumers are not held to an order.
          std::optional<Item> item;
          {
            auto rx_access = co_await shared_rx->async_lock();
            item = co_await rx_access->async_receive();
          }
          if (!item) co_return;
          std::lock_guard lock(seen_mu);
          seen[item->producer].push_back(item->seq);
        }
      }, asio::detached);
    }
    test::run_threads(ioc, kThreads);

    EXPECT_EQ(failed_sends.load(), 0);
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(c.producers));
    for (const auto& [p, seqs] : seen) {
      ASSERT_EQ(seqs.size(), static_cast<std::size_t>(c.per_producer)) << "producer " << p;
      // With one consumer, arrival order is the producer's order.
      if (c.consumers == 1) {
        for (int i = 0; i < c.per_producer; ++i) ASSERT_EQ(seqs[i], i) << "producer " << p;
      } else {
        // The set drops repeats: 500 entries with 500 distinct numbers, all sent from 0 to 499,
        // means nothing was lost or doubled.
        std::set<int> unique(seqs.begin(), seqs.end());
        EXPECT_EQ(unique.size(), seqs.size()) << "producer " << p;
      }
    }
  }
}

// One coroutine does both the sending and the receiving, so the three items must fit in the
// capacity of 4; a send waiting for room would never be woken.
TEST(ChannelTest, ReceiverDrainsQueuedItemsBeforeSeeingClosed) {
  auto got = test::run_async(kThreads, [](auto) -> awaitable<std::vector<int>> {
    auto [tx, rx] = make_channel<int>(4);
    for (int i = 0; i < 3; ++i) { auto sent = co_await tx.async_send(i); EXPECT_TRUE(sent); }
    tx.reset();
    std::vector<int> out;
    while (auto v = co_await rx.async_receive()) out.push_back(*v);
    // Closed stays closed.
    auto again = co_await rx.async_receive();
    EXPECT_FALSE(again.has_value());
    co_return out;
  });
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
}

// The last sender handle goes away while other senders are still waiting for
// room: the receiver gets their items too, in the order they waited, then the end.
TEST(ChannelTest, ItemsOfWaitingSendersAreDeliveredAfterTheLastHandleIsDropped) {
  asio::io_context ioc(1);
  auto [tx, rx] = make_channel<int>(1);
  std::vector<int> sent_ok;
  // Takes the only slot, so each of the sends started below has to wait.
  ASSERT_TRUE(tx.try_send(0).sent());
  for (int i = 1; i <= 3; ++i) {
    asio::co_spawn(ioc, [t = tx, i, &sent_ok]() mutable -> awaitable<void> {
      if (co_await t.async_send(i)) sent_ok.push_back(i);
    }, asio::detached);
  }
  ioc.poll();  // every sender is now parked on the full channel
  EXPECT_TRUE(sent_ok.empty());
  tx.reset();
  // Item 0 is still queued and the three waiting coroutines hold handles of their own, so the
  // channel does not count as closed yet.
  EXPECT_FALSE(rx.is_closed());
  std::vector<int> got;
  asio::co_spawn(ioc, [&rx, &got]() -> awaitable<void> {
    while (auto v = co_await rx.async_receive()) got.push_back(*v);
  }, asio::detached);
  ioc.run();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(sent_ok, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(rx.is_closed());
}

// Dropping the receiver fails every waiting send and hands each item back,
// and any later send fails at once.
TEST(ChannelTest, DroppedReceiverFailsWaitingAndLaterSendsWithTheItemHandedBack) {
  asio::io_context ioc(kThreads);
  auto [tx, rx] = make_channel<std::string>(1);
  ASSERT_TRUE(tx.try_send("queued").sent());
  std::mutex mu;
  std::vector<std::string> returned;
  std::atomic<int> parked{0};
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(ioc, [t = tx, i, &mu, &returned, &parked]() mutable -> awaitable<void> {
      // Raised before the send, so a count of 5 means about to send, not yet waiting. A send that
      // starts after the receiver has gone must give the same result, so the checks hold either
      // way.
      ++parked;
      auto r = co_await t.async_send("item" + std::to_string(i));
      EXPECT_EQ(r.status, SendStatus::Closed);
      std::lock_guard lock(mu);
      if (r.item) returned.push_back(*r.item);
    }, asio::detached);
  }
  asio::co_spawn(ioc, [&rx, &parked]() -> awaitable<void> {
    // Posting to the executor between checks gives the thread back, so the senders can run while
    // this coroutine waits for them.
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    while (parked.load() < 5) co_await asio::post(ex, asio::use_awaitable);
    rx.reset();
  }, asio::detached);
  test::run_threads(ioc, kThreads);
  // The senders finish on different threads, so the order of the returned items is arbitrary.
  std::sort(returned.begin(), returned.end());
  EXPECT_EQ(returned, (std::vector<std::string>{"item0", "item1", "item2", "item3", "item4"}));
  auto late = tx.try_send("late");
  EXPECT_EQ(late.status, SendStatus::Closed);
  EXPECT_EQ(late.item, std::optional<std::string>("late"));
  EXPECT_TRUE(tx.is_closed());
}

TEST(ChannelTest, TrySendReportsFullAndWaitingSendersKeepTheirOrder) {
  asio::io_context ioc(1);
  auto [tx, rx] = make_channel<int>(2);
  EXPECT_TRUE(tx.try_send(1).sent());
  EXPECT_TRUE(tx.try_send(2).sent());
  auto full = tx.try_send(3);
  EXPECT_EQ(full.status, SendStatus::Full);
  EXPECT_EQ(full.item, std::optional<int>(3));
  for (int i = 10; i < 14; ++i) {
    asio::co_spawn(ioc, [t = tx, i]() mutable -> awaitable<void> { { auto sent = co_await t.async_send(i); EXPECT_TRUE(sent); } },
                   asio::detached);
  }
  ioc.poll();
  // A newcomer does not overtake the senders already waiting.
  EXPECT_EQ(tx.try_send(99).status, SendStatus::Full);
  // Taking 1 frees a slot, but it belongs to the waiting 10, so the next try_send(99) is still
  // refused.
  EXPECT_EQ(rx.try_receive(), std::optional<int>(1));
  EXPECT_EQ(tx.try_send(99).status, SendStatus::Full);
  tx.reset();
  std::vector<int> got;
  while (auto v = rx.try_receive()) got.push_back(*v);
  // Lets the resumed senders finish and drop their handles, without which the channel would not be
  // closed at the end.
  ioc.run();
  while (auto v = rx.try_receive()) got.push_back(*v);
  EXPECT_EQ(got, (std::vector<int>{2, 10, 11, 12, 13}));
  EXPECT_TRUE(rx.is_closed());
}

// Two coroutines bounce a counter through two channels of capacity 1 many
// times across threads; a lost wake-up would hang the test.
TEST(ChannelTest, PingPongMissesNoWakeUp) {
  constexpr int kRounds = 20000;
  asio::io_context ioc(kThreads);
  auto [a_tx, a_rx] = make_channel<int>(1);
  auto [b_tx, b_rx] = make_channel<int>(1);
  int last = -1;
  // Each coroutine owns its channel ends, so returning early here also closes the channel the
  // other one reads from and ends its loop.
  asio::co_spawn(ioc, [tx = std::move(a_tx), rx = std::move(b_rx), &last]() mutable -> awaitable<void> {
    for (int i = 0; i < kRounds; ++i) {
      { auto sent = co_await tx.async_send(i); EXPECT_TRUE(sent); }
      auto back = co_await rx.async_receive();
      // Round i sends i and expects i + 1 back, so the last round, 19999, leaves 20000 in last.
      if (!back || *back != i + 1) {
        ADD_FAILURE() << "round " << i;
        co_return;
      }
      last = *back;
    }
  }, asio::detached);
  asio::co_spawn(ioc, [tx = std::move(b_tx), rx = std::move(a_rx)]() mutable -> awaitable<void> {
    while (auto v = co_await rx.async_receive()) {
      if (!co_await tx.async_send(*v + 1)) co_return;
    }
  }, asio::detached);
  test::run_threads(ioc, kThreads);
  EXPECT_EQ(last, kRounds);
}

TEST(ChannelTest, MoveOnlyItemsTravel) {
  auto got = test::run_async(2, [](auto) -> awaitable<int> {
    auto [tx, rx] = make_channel<std::unique_ptr<int>>(1);
    { auto sent = co_await tx.async_send(std::make_unique<int>(7)); EXPECT_TRUE(sent); }
    auto v = co_await rx.async_receive();
    // *v is the pointer and **v the number; -1 stands for no item or a null pointer.
    co_return v && *v ? **v : -1;
  });
  EXPECT_EQ(got, 7);
}

TEST(ChannelDeathTest, CapacityZeroEndsTheProcess) {
  // The threadsafe style runs the test binary again for the child instead of only forking, which
  // matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)make_channel<int>(0), "capacity");
}

}  // namespace
}  // namespace dravik
