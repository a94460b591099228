// The HTTP client under load from several runtime threads at once: many
// requests in flight, some cancelled mid-way, all completing on their own
// executors.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/client.h"
#include "http/engine.h"
#include "support/test_http_server.h"

namespace dravik::http {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using test::HttpExchange;
using test::HttpReply;
using test::TestHttpServer;

constexpr int kRuntimeThreads = 4;
constexpr int kRequests = 300;
constexpr int kCancelled = 40;

TEST(HttpEngineConcurrency, ManyRequestsFromManyThreadsShareConnections) {
  TestHttpServer server([](const HttpExchange& ex) {
    if (ex.target == "/slow") return HttpReply::hang();
    return HttpReply::json(200, ex.body);
  });
  ClientOptions options;
  options.connect_timeout = 5s;
  options.request_timeout = 30s;
  options.proxy = ProxySettings{};
  const Client client(options);

  boost::asio::io_context io(kRuntimeThreads);
  std::atomic<int> ok{0};
  std::atomic<int> wrong{0};
  std::atomic<int> cancelled{0};
  for (int i = 0; i < kRequests; ++i) {
    boost::asio::co_spawn(
        io,
        [&, i]() -> boost::asio::awaitable<void> {
          const std::string body = "request-" + std::to_string(i);
          auto r = co_await client.async_send(Request::post(server.url("/echo"), body));
          (r && r->status == 200 && r->body == body ? ok : wrong)++;
        },
        boost::asio::detached);
  }
  for (int i = 0; i < kCancelled; ++i) {
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 50ms);
          auto outcome = co_await (client.async_send(Request::get(server.url("/slow"))) ||
                                   timer.async_wait(boost::asio::use_awaitable));
          if (outcome.index() == 1) ++cancelled;
        },
        boost::asio::detached);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kRuntimeThreads; ++t) threads.emplace_back([&io] { io.run(); });
  for (auto& t : threads) t.join();

  EXPECT_EQ(ok.load(), kRequests);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(cancelled.load(), kCancelled);
  EXPECT_LE(server.connections_accepted(), static_cast<std::size_t>(kMaxHostConnections + kCancelled));
  EXPECT_EQ(detail::active_transfers(), 0u);
}

// A request sent while another runtime thread is inside curl for the same
// runtime is queued behind it, and must be started as soon as that thread
// is done, not left for the next socket event or curl time-out.
// Back-to-back requests from several threads hit
// the moment one thread finishes a transfer while another sends.
TEST(HttpEngineConcurrency, BackToBackRequestsNeverWaitForAWakeUp) {
  TestHttpServer server([](const HttpExchange& ex) { return HttpReply::json(200, ex.body); });
  ClientOptions options;
  options.connect_timeout = 5s;
  options.request_timeout = 30s;
  options.proxy = ProxySettings{};
  const Client client(options);

  constexpr int kChains = 4;
  constexpr int kPerChain = 300;
  constexpr long long kStallUs = 700'000;
  boost::asio::io_context io(2);
  std::atomic<int> ok{0};
  std::atomic<long long> slowest_us{0};
  std::atomic<int> stalled{0};
  for (int c = 0; c < kChains; ++c) {
    boost::asio::co_spawn(
        io,
        [&, c]() -> boost::asio::awaitable<void> {
          for (int i = 0; i < kPerChain; ++i) {
            const std::string body = std::to_string(c) + "-" + std::to_string(i);
            const auto start = std::chrono::steady_clock::now();
            auto r = co_await client.async_send(Request::post(server.url("/echo"), body));
            const long long took =
                std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
                    .count();
            long long seen = slowest_us.load();
            while (took > seen && !slowest_us.compare_exchange_weak(seen, took)) {
            }
            if (took > kStallUs) ++stalled;
            if (r && r->status == 200 && r->body == body) ++ok;
          }
        },
        boost::asio::detached);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) threads.emplace_back([&io] { io.run(); });
  for (auto& t : threads) t.join();

  EXPECT_EQ(ok.load(), kChains * kPerChain);
  // Loopback answers take milliseconds even under sanitizers; a request
  // left behind would wait a whole second or more. A lost wake-up is a race
  // that every back-to-back pair runs, so it strikes many requests; a busy
  // machine that takes the processor away for a moment delays only the few
  // in flight then, which the allowance absorbs.
  EXPECT_LE(stalled.load(), kChains * kPerChain / 50)
      << stalled.load() << " requests took over " << kStallUs << " us; the slowest " << slowest_us.load() << " us";
}

}  // namespace
}  // namespace dravik::http
