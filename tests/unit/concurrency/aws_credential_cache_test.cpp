// Workers of a run share one AwsCredentialProvider: when the cached role
// credentials are missing or due, exactly one of them asks STS and the others
// wait for that answer.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/target/aws_env.h"
#include "target/aws_credentials.h"

namespace dravik {
namespace {

namespace asio = boost::asio;

constexpr unsigned kThreads = 4;
constexpr int kWorkers = 32;

TEST(AwsCredentialCacheConcurrency, OneStsRequestForManyWorkers) {
  testing::ScopedAwsEnv env;
  std::filesystem::create_directories(env.home() + "/.aws");
  std::ofstream(env.home() + "/.aws/config") << "[default]\nrole_arn = arn:aws:iam::1:role/app\nsource_profile = base\n"
                                                "[profile base]\naws_access_key_id = BASE\naws_secret_access_key = s\n";
  env.set("AWS_ENDPOINT_URL_STS", "http://127.0.0.1:4567");

  std::atomic<int> sts_calls{0};
  // STS answers after a pause, so that every worker arrives while the first
  // request is still out.
  aws::HttpSend send = [&sts_calls](http::Request) -> asio::awaitable<Result<http::Response>> {
    sts_calls.fetch_add(1);
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
    co_await timer.async_wait(asio::use_awaitable);
    http::Response r;
    r.status = 200;
    r.body = "<Credentials><AccessKeyId>ROLE</AccessKeyId><SecretAccessKey>s</SecretAccessKey>"
             "<Expiration>2099-01-01T00:00:00Z</Expiration></Credentials>";
    co_return r;
  };
  testing::RecordingSleep sleep;
  const AwsCredentialProvider provider({send, sleep.sleep()});

  asio::io_context ctx;
  std::atomic<int> ok{0};
  for (int i = 0; i < kWorkers; ++i) {
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          auto got = co_await provider.get_credential();
          if (got && got->access_key_id == "ROLE") ok.fetch_add(1);
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < kThreads; ++t) threads.emplace_back([&] { ctx.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kWorkers);
  EXPECT_EQ(sts_calls.load(), 1);
}

}  // namespace
}  // namespace dravik
