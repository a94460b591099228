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
#include <gtest/gtest.h>

#include "support/fake_transport.h"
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

  // STS answers after a pause, so that every worker arrives while the first
  // request is still out.
  auto sts = test::fake_transport(
      [](const http::Request&) -> Result<http::Response> {
        return test::http_response(200, "<Credentials><AccessKeyId>ROLE</AccessKeyId><SecretAccessKey>s</SecretAccessKey>"
                                        "<Expiration>2099-01-01T00:00:00Z</Expiration></Credentials>");
      },
      std::chrono::milliseconds(50));
  const AwsCredentialProvider provider({sts, testing::aws_test_clock()});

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
  EXPECT_EQ(sts->request_count(), 1u);
}

}  // namespace
}  // namespace dravik
