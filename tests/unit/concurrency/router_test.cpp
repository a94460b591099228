/*
 * Drives the message router end to end: a test registers per-task channels in shared registries,
 * sends messages into the router's single input channel, and checks what comes out at the
 * receivers of the task each message names. The router runs as a coroutine of its own on the same
 * multi-threaded context, so a send only queues a message and the tests wait for its effect. Each
 * test hands its channel senders over to the registries, which makes the closing of a receiver
 * observable. Each ends by giving up its router senders and then joining the router, in that
 * order.
 */
#include "task/router.h"

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/async_run.h"
#include "util/wait_first.h"

namespace dravik {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;

constexpr unsigned kThreads = 4;

// Receives the next item, failing the test instead of hanging.
template <class T>
awaitable<std::optional<T>> receive_within(Receiver<T>& rx, std::chrono::milliseconds limit) {
  // The time limit covers only the wait for the channel to become ready, so a lost message ends as
  // an empty result and a failed expectation.
  Deadline deadline = Deadline::after(system_clock(), limit);
  const std::size_t which = co_await async_wait_first(rx, deadline);
  // The index follows the argument order: 0 means rx was ready, anything else that the time ran
  // out. An empty optional can therefore mean either a timeout or a closed, drained channel, and
  // callers cannot tell the two apart.
  if (which != 0) co_return std::nullopt;
  // The wait leaves the item in the channel, so it still has to be taken out here.
  std::optional<T> item = co_await rx.async_receive();
  co_return item;
}

// Lets the router work through what was sent (it runs on the same context).
awaitable<void> settle() {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  // Each post puts this coroutine back in the queue behind handlers that are already ready, which
  // gives the router 50 chances to run. It waits for no particular state, so use it only where no
  // message can serve as the signal.
  for (int i = 0; i < 50; ++i) co_await asio::post(ex, asio::use_awaitable);
}

// Sends four messages for two tasks before reading any of them, then checks that each arrived by
// its uuid and its kind: status reports on one channel, terminations on another.
TEST(RouterTest, RoutesReportsAndTerminationsToTheirTask) {
  test::run_async(kThreads, [](asio::any_io_executor ex) -> awaitable<void> {
    auto registries = RouterRegistries::create();
    auto parts1 = router::spawn(ex, registries, kRouterChannelCapacity);
    auto router_tx = std::move(parts1.first);
    auto handle = std::move(parts1.second);
    const Uuid a = Uuid::new_v4();
    const Uuid b = Uuid::new_v4();
    // Nothing is read until all four messages are sent; the room here is ample for the two reports
    // task a gets, so the router never has to wait on this test.
    auto parts2 = make_channel<StatusMessage>(32);
    auto a_status_tx = std::move(parts2.first);
    auto a_status_rx = std::move(parts2.second);
    auto parts3 = make_channel<StatusMessage>(32);
    auto b_status_tx = std::move(parts3.first);
    auto b_status_rx = std::move(parts3.second);
    auto parts4 = make_channel<TerminateTask>(8);
    auto a_term_tx = std::move(parts4.first);
    auto a_term_rx = std::move(parts4.second);
    // Registration comes before the first send, since a message for an unregistered task is
    // dropped. The sender is moved in, leaving the test no copy that would keep the channel open
    // later.
    co_await router::register_task(registries, a, std::move(a_term_tx));
    co_await router::register_status(registries, a, std::move(a_status_tx));
    co_await router::register_status(registries, b, std::move(b_status_tx));

    Batch batch;
    batch.task_uuid = b;
    batch.database_name = "db-b";
    {
      RouterMessage msg = BatcherStarted{"db-a", a};
      (void)co_await router_tx.async_send(std::move(msg));
    }
    {
      // Copied rather than moved, because the same batch is compared with the received one below.
      RouterMessage msg = batch;
      (void)co_await router_tx.async_send(std::move(msg));
    }
    {
      RouterMessage msg = BatcherFinished{"db-a", a, 7};
      (void)co_await router_tx.async_send(std::move(msg));
    }
    {
      RouterMessage msg = TerminateTask{"job", std::string("why"), a};
      (void)co_await router_tx.async_send(std::move(msg));
    }

    // The two reports of task a share a channel, so their order is part of the check. Nothing is
    // claimed about the order between different channels.
    auto m1 = co_await receive_within(a_status_rx, 5000ms);
    auto m2 = co_await receive_within(a_status_rx, 5000ms);
    auto m3 = co_await receive_within(b_status_rx, 5000ms);
    auto t1 = co_await receive_within(a_term_rx, 5000ms);
    // Comparing optionals makes a timeout show up as a plain mismatch instead of dereferencing an
    // empty value.
    EXPECT_EQ(m1, std::optional<StatusMessage>(BatcherStarted{"db-a", a}));
    EXPECT_EQ(m2, std::optional<StatusMessage>(BatcherFinished{"db-a", a, 7}));
    EXPECT_EQ(m3, std::optional<StatusMessage>(batch));
    EXPECT_EQ(t1, std::optional<TerminateTask>(TerminateTask{"job", std::string("why"), a}));

    // The router holds no sender of its own: after unregistering, the
    // channels close once the task's copies are gone.
    co_await router::unregister_status(registries, a);
    co_await router::unregister_status(registries, b);
    co_await router::unregister_task(registries, a);
    EXPECT_TRUE(a_status_rx.is_closed());
    EXPECT_TRUE(b_status_rx.is_closed());
    EXPECT_TRUE(a_term_rx.is_closed());

    // The router runs for as long as a sender exists, so joining before this reset would wait
    // forever.
    router_tx.reset();
    co_await handle.async_join();
    EXPECT_TRUE(handle.finished());
  });
}

TEST(RouterTest, DropsWhatHasNowhereToGoAndKeepsGoing) {
  test::run_async(kThreads, [](asio::any_io_executor ex) -> awaitable<void> {
    auto registries = RouterRegistries::create();
    auto parts5 = router::spawn(ex, registries, 4);
    auto router_tx = std::move(parts5.first);
    auto handle = std::move(parts5.second);
    const Uuid task = Uuid::new_v4();
    auto parts6 = make_channel<StatusMessage>(32);
    auto status_tx = std::move(parts6.first);
    auto status_rx = std::move(parts6.second);
    auto parts7 = make_channel<TerminateTask>(8);
    auto term_tx = std::move(parts7.first);
    auto term_rx = std::move(parts7.second);
    co_await router::register_task(registries, task, std::move(term_tx));
    co_await router::register_status(registries, task, std::move(status_tx));

    // Never registered: dropped, and the router goes on.
    {
      RouterMessage msg = TerminateTask{"job", std::nullopt, Uuid::new_v4()};
      (void)co_await router_tx.async_send(std::move(msg));
    }
    {
      RouterMessage msg = BatcherStarted{"other", Uuid::new_v4()};
      (void)co_await router_tx.async_send(std::move(msg));
    }
    {
      RouterMessage msg = BatcherStarted{"db", task};
      (void)co_await router_tx.async_send(std::move(msg));
    }
    // This report was queued behind the two undeliverable messages, so its arrival shows that the
    // router got past both.
    auto first = co_await receive_within(status_rx, 5000ms);
    EXPECT_EQ(first, std::optional<StatusMessage>(BatcherStarted{"db", task}));

    // After unregister_status a report is dropped; the status receiver sees
    // the end of its channel only once the task drops its last copy (here:
    // there is none left, so the channel is closed and empty).
    co_await router::unregister_status(registries, task);
    {
      RouterMessage msg = BatcherFinished{"db", task, 1};
      (void)co_await router_tx.async_send(std::move(msg));
    }
    // Gives the router time to handle the report while the task is unregistered, so that a wrong
    // delivery would be seen by the next receive.
    co_await settle();
    auto after = co_await receive_within(status_rx, 5000ms);
    EXPECT_FALSE(after.has_value());

    // A task whose terminate receiver is gone: dropped silently.
    term_rx.reset();
    {
      RouterMessage msg = TerminateTask{"job", std::nullopt, task};
      (void)co_await router_tx.async_send(std::move(msg));
    }
    // A status receiver gone while still registered: dropped silently.
    const Uuid gone = Uuid::new_v4();
    {
      // The receiver dies at the end of this block while the registry still holds the sender,
      // which is the state the next two messages run into.
      auto parts8 = make_channel<StatusMessage>(1);
      auto gone_tx = std::move(parts8.first);
      auto gone_rx = std::move(parts8.second);
      co_await router::register_status(registries, gone, std::move(gone_tx));
    }
    {
      RouterMessage msg = BatcherStarted{"db", gone};
      (void)co_await router_tx.async_send(std::move(msg));
    }
    {
      // A second message for the same task checks that the first failed delivery left the router
      // able to meet this case again.
      RouterMessage msg = BatcherStarted{"db", gone};
      (void)co_await router_tx.async_send(std::move(msg));
    }

    // Still alive: a new registration gets its message.
    const Uuid later = Uuid::new_v4();
    auto parts9 = make_channel<StatusMessage>(1);
    auto later_tx = std::move(parts9.first);
    auto later_rx = std::move(parts9.second);
    co_await router::register_status(registries, later, std::move(later_tx));
    {
      RouterMessage msg = BatcherStarted{"late", later};
      (void)co_await router_tx.async_send(std::move(msg));
    }
    // Queued last, so receiving it proves the router survived every dropped message before it.
    auto late = co_await receive_within(later_rx, 5000ms);
    EXPECT_EQ(late, std::optional<StatusMessage>(BatcherStarted{"late", later}));

    router_tx.reset();
    co_await handle.async_join();
  });
}

TEST(RouterTest, RegisteringTwiceKeepsTheSecondAndClosesTheFirst) {
  test::run_async(kThreads, [](asio::any_io_executor ex) -> awaitable<void> {
    auto registries = RouterRegistries::create();
    auto parts10 = router::spawn(ex, registries, 8);
    auto router_tx = std::move(parts10.first);
    auto handle = std::move(parts10.second);
    const Uuid task = Uuid::new_v4();
    auto parts11 = make_channel<StatusMessage>(4);
    auto first_tx = std::move(parts11.first);
    auto first_rx = std::move(parts11.second);
    auto parts12 = make_channel<StatusMessage>(4);
    auto second_tx = std::move(parts12.first);
    auto second_rx = std::move(parts12.second);
    auto parts13 = make_channel<TerminateTask>(8);
    auto t1_tx = std::move(parts13.first);
    auto t1_rx = std::move(parts13.second);
    auto parts14 = make_channel<TerminateTask>(8);
    auto t2_tx = std::move(parts14.first);
    auto t2_rx = std::move(parts14.second);
    co_await router::register_status(registries, task, std::move(first_tx));
    co_await router::register_status(registries, task, std::move(second_tx));
    co_await router::register_task(registries, task, std::move(t1_tx));
    co_await router::register_task(registries, task, std::move(t2_tx));
    // Checked before any message is sent, so the closing can only come from the second
    // registration replacing the registry's sender, the only one there was.
    EXPECT_TRUE(first_rx.is_closed());
    EXPECT_TRUE(t1_rx.is_closed());

    {
      RouterMessage msg = BatcherStarted{"db", task};
      (void)co_await router_tx.async_send(std::move(msg));
    }
    {
      RouterMessage msg = TerminateTask{"job", std::nullopt, task};
      (void)co_await router_tx.async_send(std::move(msg));
    }
    auto m = co_await receive_within(second_rx, 5000ms);
    auto t = co_await receive_within(t2_rx, 5000ms);
    EXPECT_TRUE(m.has_value());
    EXPECT_TRUE(t.has_value());
    router_tx.reset();
    co_await handle.async_join();
  });
}

// More termination requests than the task's channel holds, while the task
// reads none and the test holds the map lock in between: the router drops the
// extras instead of waiting, so it keeps serving and the lock is never stuck.
TEST(RouterTest, FullTerminateChannelDropsExtraRequestsWithoutBlocking) {
  test::run_async(kThreads, [](asio::any_io_executor ex) -> awaitable<void> {
    auto registries = RouterRegistries::create();
    auto parts15 = router::spawn(ex, registries, kRouterChannelCapacity);
    auto router_tx = std::move(parts15.first);
    auto handle = std::move(parts15.second);
    const Uuid task = Uuid::new_v4();
    auto parts16 = make_channel<TerminateTask>(8);
    auto term_tx = std::move(parts16.first);
    auto term_rx = std::move(parts16.second);
    auto parts17 = make_channel<StatusMessage>(32);
    auto status_tx = std::move(parts17.first);
    auto status_rx = std::move(parts17.second);
    co_await router::register_task(registries, task, std::move(term_tx));
    co_await router::register_status(registries, task, std::move(status_tx));
    // Reasons run from "0" to "19" against a channel of 8: "0" to "7" fill it and the other 12
    // find no room.
    for (int i = 0; i < 20; ++i) {
      {
      RouterMessage msg = TerminateTask{"job", std::to_string(i), task};
      (void)co_await router_tx.async_send(std::move(msg));
    }
    }
    {
      RouterMessage msg = BatcherStarted{"db", task};
      (void)co_await router_tx.async_send(std::move(msg));
    }
    // This report was queued after all 20 requests, so once it arrives the router has dealt with
    // each of them and the count below is final.
    auto started = co_await receive_within(status_rx, 5000ms);
    EXPECT_TRUE(started.has_value());
    // Unregistering needs the terminate map's lock: it must be free.
    co_await router::unregister_task(registries, task);
    int kept = 0;
    // try_receive does not wait, so the loop stops at the first empty read. The counter doubles as
    // the expected reason, which shows that the oldest requests were kept, in order.
    while (auto t = term_rx.try_receive()) {
      EXPECT_EQ(t->reason, std::optional<std::string>(std::to_string(kept)));
      ++kept;
    }
    EXPECT_EQ(kept, 8);
    router_tx.reset();
    co_await handle.async_join();
  });
}

// A full status channel holds the router (back-pressure) without holding the
// status map's lock: registering another task still works meanwhile.
TEST(RouterTest, WaitsOnAFullStatusChannelWithoutHoldingTheMapLock) {
  test::run_async(kThreads, [](asio::any_io_executor ex) -> awaitable<void> {
    auto registries = RouterRegistries::create();
    auto parts18 = router::spawn(ex, registries, kRouterChannelCapacity);
    auto router_tx = std::move(parts18.first);
    auto handle = std::move(parts18.second);
    const Uuid slow = Uuid::new_v4();
    auto parts19 = make_channel<StatusMessage>(1);
    auto slow_tx = std::move(parts19.first);
    auto slow_rx = std::move(parts19.second);
    co_await router::register_status(registries, slow, std::move(slow_tx));
    // With one slot in the slow channel, report 0 fills it, report 1 keeps the router waiting and
    // report 2 stays queued in the router's own channel.
    for (int i = 0; i < 3; ++i) {
      RouterMessage msg = BatcherFinished{"db", slow, std::uint64_t(i)};
      (void)co_await router_tx.async_send(std::move(msg));
    }
    co_await settle();
    // The router now waits for room in the slow channel; the map is free.
    auto other = make_channel<StatusMessage>(1);
    const Uuid other_task = Uuid::new_v4();
    co_await router::register_status(registries, other_task, std::move(other.first));
    co_await router::unregister_status(registries, other_task);
    // Order is kept: the slow task gets all three, in order.
    for (std::uint64_t i = 0; i < 3; ++i) {
      // Each receive frees the only slot, which lets the router deliver the next report.
      auto m = co_await receive_within(slow_rx, 5000ms);
      EXPECT_EQ(m, std::optional<StatusMessage>(BatcherFinished{"db", slow, i}));
    }
    // Done only after all three reports are in, as a report still queued would otherwise have
    // nowhere to go.
    co_await router::unregister_status(registries, slow);
    router_tx.reset();
    co_await handle.async_join();
  });
}

TEST(RouterTest, EndsWhenTheLastSenderIsGone) {
  test::run_async(kThreads, [](asio::any_io_executor ex) -> awaitable<void> {
    auto registries = RouterRegistries::create();
    auto parts20 = router::spawn(ex, registries, kRouterChannelCapacity);
    auto router_tx = std::move(parts20.first);
    auto handle = std::move(parts20.second);
    auto copy = router_tx;
    router_tx.reset();
    // Gives the router the chance to end too early, so that the check below means something while
    // the copy still holds the channel open.
    co_await settle();
    EXPECT_FALSE(handle.finished());
    copy.reset();
    co_await handle.async_join();
    EXPECT_TRUE(handle.finished());
  });
}

}  // namespace
}  // namespace dravik
