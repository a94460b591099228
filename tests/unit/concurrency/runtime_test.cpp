// The worker's runtime: tasks go to the least busy thread (never the first
// while there are others), a task's continuations stay on its thread, every
// context's HTTP transfers go to the first, an escaped exception costs its
// handler only, and work queued across contexts at the end is torn down
// without touching a context already gone.
#include "util/runtime.h"

#include <atomic>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace dravik {
namespace {

namespace asio = boost::asio;

asio::io_context* context_of(const asio::any_io_executor& executor) { return io_context_of(executor); }

TEST(Runtime, TasksGoToTheThreadWithFewestAndGiveTheirPlaceBackWhenTheyEnd) {
  Runtime runtime(4, nullptr);
  asio::io_context* first = context_of(runtime.executor());
  ASSERT_NE(first, nullptr);

  std::vector<TaskPlacement> placed;
  for (int i = 0; i < 6; ++i) placed.push_back(place_task(runtime.executor()));
  std::vector<asio::io_context*> where;
  for (const auto& p : placed) where.push_back(context_of(p.executor));
  // Three threads besides the first: two tasks on each, none on the first.
  std::multiset<asio::io_context*> counts(where.begin(), where.end());
  EXPECT_EQ(counts.count(first), 0u);
  EXPECT_EQ(std::set<asio::io_context*>(where.begin(), where.end()).size(), 3u);
  for (auto* c : where) EXPECT_EQ(counts.count(c), 2u);

  // Two tasks of one thread end: the next two go there.
  asio::io_context* freed = where[1];
  std::size_t released = 0;
  for (auto& p : placed) {
    if (context_of(p.executor) == freed) {
      p.hold.reset();
      ++released;
    }
  }
  ASSERT_EQ(released, 2u);
  EXPECT_EQ(context_of(place_task(runtime.executor()).executor), freed);
  TaskPlacement again = place_task(runtime.executor());
  EXPECT_EQ(context_of(again.executor), freed);
  // Also from a strand of one of the runtime's contexts.
  TaskPlacement through_strand = place_task(asio::make_strand(runtime.executor()));
  EXPECT_NE(context_of(through_strand.executor), first);
  EXPECT_NE(through_strand.hold, nullptr);
}

// Tasks kept in turns on a few threads: the threads are the least busy ones,
// distinct as far as there are others than the first, and each task placed
// on one counts there.
TEST(Runtime, TasksKeptTogetherGoToTheLeastBusyThreadsAndCountThere) {
  Runtime runtime(5, nullptr);  // four threads besides the first
  asio::io_context* first = context_of(runtime.executor());
  TaskPlacement busy = place_task(runtime.executor());
  TaskPlacement busier = place_task(runtime.executor());
  asio::io_context* taken_a = context_of(busy.executor);
  asio::io_context* taken_b = context_of(busier.executor);
  ASSERT_NE(taken_a, taken_b);

  const auto two = least_busy_threads(runtime.executor(), 2);
  ASSERT_EQ(two.size(), 2u);
  std::set<asio::io_context*> chosen{context_of(two[0]), context_of(two[1])};
  EXPECT_EQ(chosen.size(), 2u);
  for (auto* c : chosen) {
    EXPECT_NE(c, first);
    EXPECT_NE(c, taken_a);
    EXPECT_NE(c, taken_b);
  }
  // More than there are threads besides the first: every one of them, then
  // round again.
  const auto six = least_busy_threads(runtime.executor(), 6);
  std::multiset<asio::io_context*> spread;
  for (const auto& e : six) spread.insert(context_of(e));
  EXPECT_EQ(spread.count(first), 0u);
  EXPECT_EQ(std::set<asio::io_context*>(spread.begin(), spread.end()).size(), 4u);

  // Three tasks put on one thread count there: the next placed task avoids it.
  std::vector<TaskPlacement> together;
  for (int i = 0; i < 3; ++i) together.push_back(place_task_on(two[0]));
  for (const auto& t : together) EXPECT_EQ(context_of(t.executor), context_of(two[0]));
  for (int i = 0; i < 3; ++i) EXPECT_NE(context_of(place_task(runtime.executor()).executor), context_of(two[0]));

  // Outside a runtime both stay where they are.
  asio::io_context plain;
  const auto copies = least_busy_threads(plain.get_executor(), 3);
  ASSERT_EQ(copies.size(), 3u);
  for (const auto& e : copies) EXPECT_EQ(context_of(e), &plain);
  TaskPlacement here = place_task_on(plain.get_executor());
  EXPECT_EQ(context_of(here.executor), &plain);
  EXPECT_EQ(here.hold, nullptr);
}

TEST(Runtime, PlacementOutsideARuntimeOrOnOneThreadStaysWhereItIs) {
  asio::io_context plain;
  TaskPlacement p = place_task(plain.get_executor());
  EXPECT_EQ(context_of(p.executor), &plain);
  EXPECT_EQ(p.hold, nullptr);
  EXPECT_EQ(&transfer_context(plain), &plain);

  Runtime single(1, nullptr);
  TaskPlacement q = place_task(single.executor());
  EXPECT_EQ(context_of(q.executor), context_of(single.executor()));
}

TEST(Runtime, EveryContextsTransfersGoToTheFirst) {
  Runtime runtime(3, nullptr);
  asio::io_context* first = context_of(runtime.executor());
  for (int i = 0; i < 4; ++i) {
    TaskPlacement p = place_task(runtime.executor());
    EXPECT_EQ(&transfer_context(*context_of(p.executor)), first);
  }
  EXPECT_EQ(&transfer_context(*first), first);
}

TEST(Runtime, ATasksContinuationsStayOnItsThreadAndTasksRunSideBySide) {
  Runtime runtime(3, nullptr);
  TaskPlacement a = place_task(runtime.executor());
  TaskPlacement b = place_task(runtime.executor());
  ASSERT_NE(context_of(a.executor), context_of(b.executor));
  // Each task hands over to itself many times and notes the thread it ran
  // on; the two meet halfway, which they can only if both run at once.
  std::atomic<int> arrived{0};
  auto body = [&arrived](std::set<std::thread::id>& seen) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 200; ++i) {
      seen.insert(std::this_thread::get_id());
      if (i == 100) {
        arrived.fetch_add(1);
        // Unbounded: should the tasks share a thread, the test hangs and
        // ctest's time-out reports it.
        while (arrived.load() < 2) std::this_thread::yield();
      }
      co_await asio::post(ex, asio::use_awaitable);
    }
  };
  std::set<std::thread::id> seen_a, seen_b;
  auto fa = asio::co_spawn(a.executor, body(seen_a), asio::use_future);
  auto fb = asio::co_spawn(b.executor, body(seen_b), asio::use_future);
  fa.get();
  fb.get();
  EXPECT_EQ(arrived.load(), 2);
  ASSERT_EQ(seen_a.size(), 1u);
  ASSERT_EQ(seen_b.size(), 1u);
  EXPECT_NE(*seen_a.begin(), *seen_b.begin());
}

TEST(Runtime, AnEscapedExceptionIsReportedAndTheThreadGoesOn) {
  std::promise<std::string> reported;
  std::atomic<bool> once{false};
  Runtime runtime(2, [&](std::string_view what) {
    if (!once.exchange(true)) reported.set_value(std::string(what));
  });
  TaskPlacement p = place_task(runtime.executor());
  std::promise<std::thread::id> faulted_on;
  asio::post(p.executor, [&] {
    faulted_on.set_value(std::this_thread::get_id());
    throw std::runtime_error("a fault of one task");
  });
  EXPECT_EQ(reported.get_future().get(), "a fault of one task");
  // The same thread still runs what comes after.
  std::promise<std::thread::id> ran_on;
  asio::post(p.executor, [&] { ran_on.set_value(std::this_thread::get_id()); });
  EXPECT_EQ(ran_on.get_future().get(), faulted_on.get_future().get());
}

// Work left queued on one context that holds (counts as work on) another is
// destroyed before any context is: the sanitizers see no use of a context
// after its end, whichever order the contexts were made in.
TEST(Runtime, QueuedWorkThatNamesAnotherContextIsTornDownSafely) {
  auto runtime = std::make_unique<Runtime>(3, nullptr);
  TaskPlacement a = place_task(runtime->executor());
  TaskPlacement b = place_task(runtime->executor());
  asio::io_context* ca = context_of(a.executor);
  asio::io_context* cb = context_of(b.executor);
  ASSERT_NE(ca, cb);
  // Stopped first: what is posted afterwards stays queued.
  runtime->stop();
  auto sentinel = std::make_shared<int>(0);
  std::weak_ptr<int> watch = sentinel;
  std::atomic<int> ran{0};
  asio::post(*ca, [keep = asio::make_work_guard(*cb), sentinel, &ran] { ran.fetch_add(1); });
  asio::post(*cb, [keep = asio::make_work_guard(*ca), sentinel, &ran] { ran.fetch_add(1); });
  asio::post(runtime->executor(),
             [keep_a = asio::make_work_guard(*ca), keep_b = asio::make_work_guard(*cb), sentinel, &ran] {
               ran.fetch_add(1);
             });
  sentinel.reset();
  EXPECT_FALSE(watch.expired());  // still queued: the threads have ended
  runtime.reset();
  EXPECT_TRUE(watch.expired());  // destroyed with the runtime, never run
  EXPECT_EQ(ran.load(), 0);
}

}  // namespace
}  // namespace dravik
