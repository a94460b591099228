// The HTTP client driven from runtimes run by several threads: requests in
// flight at once, time-outs and cancellations among them, connections
// reused, runtimes side by side and runtimes destroyed mid-request.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/client.h"
#include "http/engine.h"
#include "support/async_run.h"
#include "support/test_http_server.h"

namespace dravik::http {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using test::HttpExchange;
using test::HttpReply;
using test::TestHttpServer;

// More than one thread per io_context, so that a request may complete on a different thread from
// the one that sent it.
constexpr unsigned kRuntimeThreads = 4;

// The connect limit is the same for all tests; the request limit is the caller's choice, and is
// generous wherever a time-out would be a failure.
ClientOptions options_with(std::chrono::milliseconds request_timeout) {
  ClientOptions o;
  o.connect_timeout = 5s;
  o.request_timeout = request_timeout;
  o.proxy = ProxySettings{};
  return o;
}

// Answers "/hang" never, anything else with its body, after a short delay
// so that many requests are in flight at once.
HttpReply slow_echo(const HttpExchange& ex) {
  // A hanging request keeps its connection until the client times out, cancels or goes away.
  if (ex.target == "/hang") return HttpReply::hang();
  HttpReply r = HttpReply::json(200, ex.body);
  r.delay = 5ms;
  return r;
}

// Polls for up to 6000 × 10 ms, one minute, and stops as soon as n requests have arrived. A failed
// ASSERT here returns from this helper only; the calling test carries on.
void wait_for_requests(const TestHttpServer& server, std::size_t n) {
  for (int i = 0; i < 6000 && server.request_count() < n; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(server.request_count(), n);
}

TEST(HttpReactorConcurrency, ManyRequestsInFlightStayWithinTheHostLimit) {
  TestHttpServer server(slow_echo);
  const Client client(options_with(30s));
  constexpr int kRequests = 400;
  asio::io_context io(kRuntimeThreads);
  std::atomic<int> ok{0};
  std::mutex threads_mutex;
  std::set<std::thread::id> completion_threads;
  for (int i = 0; i < kRequests; ++i) {
    // `i` is copied because the coroutine first runs when the threads start, after the loop has
    // ended. Until then all 400 coroutines are merely queued, so the requests start together.
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          const std::string body = "r" + std::to_string(i);
          auto r = co_await client.async_send(Request::post(server.url("/echo"), body));
          if (r && r->status == 200 && r->body == body) ++ok;
          // Taken after the last co_await, so the mutex is never held across a suspension.
          std::lock_guard lock(threads_mutex);
          completion_threads.insert(std::this_thread::get_id());
        },
        asio::detached);
  }
  std::vector<std::thread> pool;
  std::set<std::thread::id> runtime_threads;
  for (unsigned t = 0; t < kRuntimeThreads; ++t) {
    pool.emplace_back([&io] { io.run(); });
    // The id is read before join(), after which a std::thread no longer has one.
    runtime_threads.insert(pool.back().get_id());
  }
  // run() returns once no work is left, so after the joins every request has completed and the set
  // of ids can be read without the mutex.
  for (auto& t : pool) t.join();

  EXPECT_EQ(ok.load(), kRequests);
  EXPECT_LE(server.connections_accepted(), static_cast<std::size_t>(kMaxHostConnections));
  // Every coroutine resumed on a thread of its runtime.
  for (const auto& id : completion_threads) EXPECT_TRUE(runtime_threads.contains(id));
  EXPECT_EQ(detail::active_transfers(), 0u);
}

TEST(HttpReactorConcurrency, TimeOutsExpireWhileOtherRequestsFlow) {
  TestHttpServer server(slow_echo);
  // Two clients on one runtime share its reactor. Only the hanging requests
  // must time out; the answered ones get a limit that no slowness of a
  // loaded machine reaches.
  const Client hanging(options_with(300ms));
  const Client client(options_with(120s));
  constexpr int kHanging = 24;
  constexpr int kAnswered = 200;
  std::atomic<int> timed_out{0};
  std::atomic<int> answered{0};
  std::atomic<int> wrong{0};
  // The outer coroutine only spawns the others and returns. The counters below are therefore
  // complete only because run_async comes back after the spawned coroutines have ended too.
  test::run_async(kRuntimeThreads, [&](auto) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < kHanging; ++i) {
      asio::co_spawn(
          executor,
          [&]() -> asio::awaitable<void> {
            // Started before the send, so the measured time covers the whole wait. The lower bound
            // of 250 ms leaves 50 ms of tolerance under the 300 ms limit; there is no upper bound.
            const auto started = std::chrono::steady_clock::now();
            auto r = co_await hanging.async_send(Request::get(server.url("/hang")));
            const auto took = std::chrono::steady_clock::now() - started;
            // A time-out may fire late on a busy machine, never early.
            const bool expected = !r && r.error().kind() == ErrorKind::Timeout &&
                                  r.error().message().find("timed out") != std::string::npos && took >= 250ms;
            (expected ? timed_out : wrong)++;
          },
          asio::detached);
    }
    for (int i = 0; i < kAnswered; ++i) {
      asio::co_spawn(
          executor,
          [&, i]() -> asio::awaitable<void> {
            const std::string body = std::to_string(i);
            auto r = co_await client.async_send(Request::post(server.url("/echo"), body));
            (r && r->body == body ? answered : wrong)++;
          },
          asio::detached);
    }
    co_return;
  });
  // Each request adds to exactly one counter, so a wrong answer, a different error or an early
  // time-out shows up in `wrong` and is also missing here.
  EXPECT_EQ(timed_out.load(), kHanging);
  EXPECT_EQ(answered.load(), kAnswered);
  EXPECT_EQ(wrong.load(), 0);
}

TEST(HttpReactorConcurrency, CancellationFromAnotherThreadAbortsTheTransfer) {
  TestHttpServer server(slow_echo);
  const Client client(options_with(60s));
  constexpr int kCancelled = 40;
  asio::io_context io(kRuntimeThreads);
  // Keeps run() from returning when the last cancelled request has completed, since another
  // request is sent on this runtime afterwards.
  auto work = asio::make_work_guard(io);
  // Sized once and never resized, because the slots handed to the requests refer to its elements.
  // It must also outlive the threads that emit the signals.
  std::vector<asio::cancellation_signal> signals(kCancelled);
  std::atomic<int> cancelled{0};
  std::atomic<int> wrong{0};
  for (int i = 0; i < kCancelled; ++i) {
    client.async_send(Request::get(server.url("/hang")),
                      asio::bind_cancellation_slot(signals[static_cast<std::size_t>(i)].slot(),
                                                   asio::bind_executor(io, [&](Result<Response> r) {
                                                     // Only the cancellation error counts. An answer, a
                                                     // time-out or another failure goes to `wrong`.
                                                     const bool ok = !r && r.error().message() == "request cancelled";
                                                     (ok ? cancelled : wrong)++;
                                                   })));
  }
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < kRuntimeThreads; ++t) pool.emplace_back([&io] { io.run(); });
  // Those beyond the host's connection limit are still queued in curl; they
  // are cancelled as well.
  wait_for_requests(server, std::min<std::size_t>(kCancelled, kMaxHostConnections));
  // Emitted on runtime threads, each signal from whichever takes it.
  for (auto& signal : signals) {
    asio::post(io, [&signal] { signal.emit(asio::cancellation_type::terminal); });
  }
  // The guard keeps the threads running, so joining cannot be used to wait here. The poll ends
  // after about a minute at most, and a completion that never came then fails the next check.
  for (int i = 0; i < 6000 && cancelled.load() + wrong.load() < kCancelled; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(cancelled.load(), kCancelled);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(detail::active_transfers(), 0u);

  // The runtime goes on sending after its aborted transfers.
  std::string after;  // written by the handler, read once the runtime has ended
  client.async_send(Request::post(server.url("/echo"), "again"),
                    asio::bind_executor(io, [&](Result<Response> r) { after = r ? r->body : r.error().message(); }));
  // Released only after the last request was sent. That request keeps the runtime busy until its
  // handler has run, then run() returns and the joins make `after` readable.
  work.reset();
  for (auto& t : pool) t.join();
  EXPECT_EQ(after, "again");
}

TEST(HttpReactorConcurrency, ConnectionsAreReusedByRequestsFromAllThreads) {
  TestHttpServer server([](const HttpExchange& ex) { return HttpReply::json(200, ex.body); });
  const Client client(options_with(30s));
  constexpr int kChains = 8;
  constexpr int kPerChain = 60;
  std::atomic<int> ok{0};
  test::run_async(kRuntimeThreads, [&](auto) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    for (int c = 0; c < kChains; ++c) {
      asio::co_spawn(
          executor,
          [&, c]() -> asio::awaitable<void> {
            // Each chain waits for its answer before sending again, so 8 chains make 480 requests
            // with at most 8 in flight.
            for (int i = 0; i < kPerChain; ++i) {
              const std::string body = std::to_string(c) + "/" + std::to_string(i);
              auto r = co_await client.async_send(Request::post(server.url("/echo"), body));
              if (r && r->body == body) ++ok;
            }
          },
          asio::detached);
    }
    co_return;
  });
  EXPECT_EQ(ok.load(), kChains * kPerChain);
  // At most one request per chain is in flight, so a connection each is all
  // it takes, whichever thread a chain resumes on.
  EXPECT_LE(server.connections_accepted(), static_cast<std::size_t>(kChains));
}

// Three threads each run a separate runtime with two threads of its own, all using one client: 3 ×
// 120 = 360 requests. The body carries both the runtime and the request number, so an answer
// delivered to the wrong runtime would not match.
TEST(HttpReactorConcurrency, RuntimesSideBySideKeepTheirOwnTransfers) {
  TestHttpServer server(slow_echo);
  const Client client(options_with(30s));
  constexpr int kRuntimes = 3;
  constexpr int kPerRuntime = 120;
  std::atomic<int> ok{0};
  std::vector<std::thread> runtimes;
  for (int n = 0; n < kRuntimes; ++n) {
    runtimes.emplace_back([&, n] {
      test::run_async(2, [&](auto) -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        for (int i = 0; i < kPerRuntime; ++i) {
          asio::co_spawn(
              executor,
              [&, n, i]() -> asio::awaitable<void> {
                const std::string body = std::to_string(n) + ":" + std::to_string(i);
                auto r = co_await client.async_send(Request::post(server.url("/echo"), body));
                if (r && r->body == body) ++ok;
              },
              asio::detached);
        }
        co_return;
      });
    });
  }
  for (auto& t : runtimes) t.join();
  EXPECT_EQ(ok.load(), kRuntimes * kPerRuntime);
  // The count is not tied to one runtime, so it is read after all three have ended.
  EXPECT_EQ(detail::active_transfers(), 0u);
}

TEST(HttpReactorConcurrency, RuntimeDestroyedWithRequestsInFlightAbandonsThem) {
  TestHttpServer server(slow_echo);
  const Client client(options_with(60s));
  // Must not exceed kMaxHostConnections: the test waits until the server has seen all of them, and
  // a hanging request never frees its connection for a queued one.
  constexpr int kInFlight = 20;
  // Counts the living coroutines: each holds a copy, so use_count() is 21 with all 20 in flight
  // and falls back to 1 only when every one has been destroyed.
  auto token = std::make_shared<int>(0);
  std::atomic<bool> resumed{false};
  {
    asio::io_context io(2);
    auto work = asio::make_work_guard(io);
    for (int i = 0; i < kInFlight; ++i) {
      asio::co_spawn(
          io,
          [&, held = token]() -> asio::awaitable<void> {
            (void)co_await client.async_send(Request::get(server.url("/hang")));
            // Reached only if the request completes in some way, which must not happen when the
            // runtime is torn down.
            resumed = true;
          },
          asio::detached);
    }
    std::vector<std::thread> pool;
    for (int t = 0; t < 2; ++t) pool.emplace_back([&io] { io.run(); });
    wait_for_requests(server, kInFlight);
    // stop() makes run() return with the requests still open, so the threads can be joined. The
    // end of the block then destroys the io_context and, with it, the suspended coroutines.
    io.stop();
    for (auto& t : pool) t.join();
  }
  EXPECT_FALSE(resumed.load());
  // The coroutines went with their runtime, and so did the transfers.
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_EQ(detail::active_transfers(), 0u);

  // The same client must work on a new runtime, unaffected by the requests abandoned with the
  // first.
  std::string next;
  test::run_async(2, [&](auto) -> asio::awaitable<void> {
    auto r = co_await client.async_send(Request::post(server.url("/echo"), "next"));
    next = r ? r->body : r.error().message();
  });
  EXPECT_EQ(next, "next");
}

TEST(HttpReactorConcurrency, CompletionRunsOnTheHandlersStrandAfterItsInitiation) {
  TestHttpServer server([](const HttpExchange&) { return HttpReply::json(200, "{}"); });
  const Client client(options_with(30s));
  constexpr int kRequests = 60;
  asio::io_context io(kRuntimeThreads);
  auto strand = asio::make_strand(io);
  std::atomic<int> on_strand{0};
  std::atomic<int> wrong{0};
  // A plain bool is enough because send() and the handlers all run on the strand, which never runs
  // two of them at once.
  bool initiating = false;  // only touched on the strand
  auto send = [&](std::string url) {
    // True for as long as async_send is on the stack. A handler called from inside it, instead of
    // being queued, would see the flag set and count as wrong even though it is on the strand.
    initiating = true;
    client.async_send(Request::get(std::move(url)), asio::bind_executor(strand, [&](Result<Response>) {
                        (strand.running_in_this_thread() && !initiating ? on_strand : wrong)++;
                      }));
    initiating = false;
  };
  // `i % 3 == 0` holds for 20 of the 60 requests, which are refused for their scheme; the other 40
  // reach the server. Both kinds must complete in the same way, so the handler ignores the result
  // and looks only at where and when it runs.
  for (int i = 0; i < kRequests; ++i) {
    // Answered requests and refused ones (completed without any I/O).
    asio::post(strand, [&, i] { send(i % 3 == 0 ? std::string("ftp://127.0.0.1/x") : server.url("/x")); });
  }
  test::run_threads(io, kRuntimeThreads);
  EXPECT_EQ(on_strand.load(), kRequests);
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace dravik::http
