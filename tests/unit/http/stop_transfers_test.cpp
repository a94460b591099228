// Stopping HTTP for the process before a runtime goes away: the order the
// process follows at exit. Its own executable, because the stop is for the
// whole process and cannot be undone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "http/client.h"
#include "support/run_awaitable.h"
#include "support/test_http_server.h"

namespace dravik::http {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(HttpStopTransfers, RuntimeMayBeDestroyedOnceTransfersAreStopped) {
  test::TestHttpServer server([](const test::HttpExchange& exchange) {
    return exchange.target == "/hang" ? test::HttpReply::hang() : test::HttpReply::json(200, "{}");
  });
  ClientOptions options;
  options.connect_timeout = 2s;
  options.request_timeout = 60s;
  options.proxy = ProxySettings{};
  Client client(options);

  auto runtime = std::make_unique<asio::io_context>();
  auto work = asio::make_work_guard(*runtime);
  std::thread runner([&runtime] { runtime->run(); });

  // One request answered (its completion is handed over just before the
  // runtime is torn down), one still running when HTTP stops.
  std::optional<Result<Response>> answered;
  asio::co_spawn(
      *runtime,
      [&]() -> asio::awaitable<void> { answered.emplace(co_await client.async_send(Request::get(server.url("/ok")))); },
      asio::use_future)
      .get();
  ASSERT_TRUE(answered && answered->ok()) << (answered ? answered->error().message() : "no result");
  EXPECT_EQ((*answered)->status, 200);

  std::atomic<bool> resumed{false};
  asio::co_spawn(
      *runtime,
      [&]() -> asio::awaitable<void> {
        (void)co_await client.async_send(Request::get(server.url("/hang")));
        resumed = true;
      },
      asio::detached);
  for (int i = 0; i < 6000 && server.request_count() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server.request_count(), 2u);

  stop_transfers();
  work.reset();
  runtime->stop();
  runner.join();
  runtime.reset();
  EXPECT_FALSE(resumed.load());

  // Later requests fail at once without reaching the server; stopping again
  // changes nothing.
  stop_transfers();
  auto late = testing::run_awaitable(client.async_send(Request::get(server.url("/ok"))));
  ASSERT_FALSE(late.ok());
  EXPECT_NE(late.error().message().find("HTTP client stopped"), std::string::npos) << late.error().message();
  EXPECT_EQ(server.request_count(), 2u);
}

}  // namespace
}  // namespace dravik::http
