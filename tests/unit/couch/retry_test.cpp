/*
 * Tests the retry policy for CouchDB requests and the transport that applies it. The policy tests
 * check plain numbers: the retry limit, the growing bound and the random wait below it. The
 * transport tests wrap a real client pointed at a local scripted server, or a fake transport, and
 * compare the outcome with the requests that arrived and the waits that were asked for. Those
 * waits go to a fake clock, so backoff costs no time; only the cancellation test uses real ones.
 */
#include "couch/retry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.h"
#include "support/fake_clock.h"
#include "support/fake_transport.h"
#include "support/run_awaitable.h"
#include "support/test_http_server.h"

namespace dravik {
namespace {

using namespace std::chrono_literals;
using test::HttpReply;
using testing::run_awaitable;
using test::TestHttpServer;

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Records every wait instead of sleeping.
struct RecordingSleeper {
  // Tests hand this clock to the transport and read it back through waits(); the pointer is
  // shared, so both sides see the same record. Use a fresh one per client, since waits add up.
  std::shared_ptr<test::FakeClock> clock = std::make_shared<test::FakeClock>();
  std::vector<std::chrono::milliseconds> waits() const {
    std::vector<std::chrono::milliseconds> out;
    for (auto w : clock->waits()) out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(w));
    return out;
  }
};

// The long default keeps a slow machine from causing a timeout; tests of a silent server pass 200
// ms instead.
http::Client loopback_client(std::chrono::milliseconds request_timeout = 120s) {
  http::ClientOptions o;
  o.connect_timeout = 2s;
  o.request_timeout = request_timeout;
  o.proxy = http::ProxySettings{};
  return http::Client(o);
}

std::shared_ptr<http::RetryingTransport> retrying(const http::Client& client, std::uint32_t max_retries,
                                                   const RecordingSleeper& sleeper) {
  return couch_retrying(http::curl_transport(client), max_retries, sleeper.clock);
}

TEST(CouchRetryPolicy, AttemptsAreClampedToThirtyTwoBits) {
  EXPECT_EQ(couch_retry_policy(0).max_retries, 0u);
  EXPECT_EQ(couch_retry_policy(10).max_retries, 10u);
  EXPECT_EQ(couch_retry_policy(kU32Max).max_retries, kU32Max);
  // One above the 32-bit maximum would wrap to 0 if merely truncated, turning a huge retry setting
  // into none. The sum is done in 64 bits, or it would wrap before the call.
  EXPECT_EQ(couch_retry_policy(std::uint64_t{kU32Max} + 1).max_retries, kU32Max);
  EXPECT_EQ(couch_retry_policy(std::numeric_limits<std::uint64_t>::max()).max_retries, kU32Max);
  const http::Backoff b = couch_retry_policy(3).backoff;
  EXPECT_EQ(b.min, 1s);
  EXPECT_EQ(b.max, 1800s);
  EXPECT_EQ(b.base, 2u);
  EXPECT_EQ(b.jitter, http::Jitter::Full);
}

TEST(CouchRetryPolicy, BoundGrowsByTwoFromOneSecondToHalfAnHour) {
  const http::Backoff p = couch_retry_policy(kU32Max).backoff;
  // The bound is 1 s times 2 to the power n, cut at 1800 s: n = 10 gives 1024 s, while n = 11
  // would give 2048 s and is cut. From n = 64 the power no longer fits 64 bits, so the result has
  // to stay at the cap rather than overflow.
  const std::pair<std::uint32_t, std::chrono::milliseconds> cases[] = {
      {0, 1s}, {1, 2s}, {2, 4s}, {5, 32s}, {10, 1024s}, {11, 1800s}, {12, 1800s}, {64, 1800s}, {kU32Max, 1800s},
  };
  for (const auto& [n, expected] : cases) EXPECT_EQ(p.bound(n), expected) << n;
}

TEST(CouchRetryPolicy, FullJitterStaysWithinBounds) {
  const http::Backoff p = couch_retry_policy(kU32Max).backoff;
  // A fixed seed gives the same draws on every run, so the spread checks below cannot fail now and
  // then by chance.
  std::mt19937_64 rng(42);
  for (std::uint32_t n : {0u, 1u, 3u, 11u, 1000u}) {
    std::set<long> seen;
    for (int i = 0; i < 2000; ++i) {
      const auto w = p.wait(n, rng);
      ASSERT_GE(w, p.min) << n;
      ASSERT_LE(w, p.bound(n)) << n;
      seen.insert(static_cast<long>(w.count()));
    }
    if (n == 0) {
      EXPECT_EQ(seen.size(), 1u);  // the bound is the minimum itself
    } else {
      EXPECT_GT(seen.size(), 100u) << n;  // spread over the range, not one value
      // The set is sorted, so its first element is the shortest wait. For n = 3 the bound is 8 s,
      // and the shortest of 2000 draws must lie below 8 / 2 + 1 = 5 s, which shows that the lower
      // part of the range is used.
      EXPECT_LT(*seen.begin(), p.bound(n).count() / 2 + p.min.count()) << n;
    }
  }
}

struct SequenceCase {
  const char* name;
  // Replies in order; the server repeats the last one when they run out, as the case with a single
  // 503 and three requests shows.
  std::vector<long> statuses;
  std::uint32_t max_retries;
  long final_status;
  // Counts the first send as well, so it is the number of retries plus one.
  std::size_t requests;
};

TEST(CouchRetrying, RetriesTransientStatusesOnly) {
  // Final statuses such as 404 have a 200 queued behind them: a wrong retry would fetch it and
  // change both the status and the count.
  const SequenceCase cases[] = {
      {"503 503 200", {503, 503, 200}, 10, 200, 3},
      {"404 is final", {404, 200}, 10, 404, 1},
      {"400 is final", {400, 200}, 10, 400, 1},
      {"401 is final", {401, 200}, 10, 401, 1},
      {"429 is retried", {429, 200}, 10, 200, 2},
      {"408 is retried", {408, 200}, 10, 200, 2},
      {"500 and 599 are retried", {500, 599, 204}, 10, 204, 3},
      {"302 is returned at once", {302, 200}, 10, 302, 1},
      {"2xx ends at once", {201}, 10, 201, 1},
      {"retries used up: the response itself", {503}, 2, 503, 3},
      {"no retries: first answer is final", {503, 200}, 0, 503, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<HttpReply> replies;
    for (long s : c.statuses) replies.push_back(HttpReply::json(s, "{}"));
    TestHttpServer server(TestHttpServer::sequence(replies));
    RecordingSleeper sleeper;
    auto client = retrying(loopback_client(), c.max_retries, sleeper);
    auto r = run_awaitable(client->async_send(http::Request::get(server.url("/db/_changes"))));
    // An HTTP error status still counts as a completed send, so even the 503 left after the last
    // retry arrives as a response, not an error.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.final_status);
    EXPECT_EQ(server.request_count(), c.requests);
    ASSERT_EQ(sleeper.waits().size(), c.requests - 1);
    // Retry i, counted from 0, waits at most bound(i). For 500, 599, 204 that is exactly 1 s, then
    // between 1 s and 2 s.
    for (std::size_t i = 0; i < sleeper.waits().size(); ++i) {
      EXPECT_GE(sleeper.waits()[i], 1s);
      EXPECT_LE(sleeper.waits()[i], client->policy().backoff.bound(static_cast<std::uint32_t>(i)));
    }
  }
}

TEST(CouchRetrying, RetriesTimeoutsAndBrokenConnections) {
  struct Case {
    const char* name;
    HttpReply failure;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"never answers", HttpReply::hang(), ErrorKind::Timeout},
      {"closes the connection", HttpReply::close(), ErrorKind::Io},
      {"closes mid-body", HttpReply::truncated(200, "[\"a\""), ErrorKind::Io},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fails twice, then answers: two retries recover.
    TestHttpServer recovering(TestHttpServer::sequence({c.failure, c.failure, HttpReply::json(200, "[]")}));
    RecordingSleeper sleeper;
    auto client = retrying(loopback_client(200ms), 5, sleeper);
    auto ok = run_awaitable(client->async_send(http::Request::get(recovering.url("/_all_dbs"))));
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->body, "[]");
    EXPECT_EQ(recovering.request_count(), 3u);
    EXPECT_EQ(sleeper.waits().size(), 2u);

    // Always fails: retries used up, the transport error is returned.
    TestHttpServer failing(TestHttpServer::sequence({c.failure}));
    RecordingSleeper sleeper2;
    auto client2 = retrying(loopback_client(200ms), 2, sleeper2);
    auto err = run_awaitable(client2->async_send(http::Request::get(failing.url("/_all_dbs"))));
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().kind(), c.kind) << err.error().message();
    EXPECT_EQ(failing.request_count(), 3u);
    EXPECT_EQ(sleeper2.waits().size(), 2u);
  }
}

TEST(CouchRetrying, OtherErrorsAreNotRetried) {
  const ErrorKind kinds[] = {ErrorKind::Other, ErrorKind::InvalidData, ErrorKind::InvalidInput, ErrorKind::Internal};
  for (ErrorKind kind : kinds) {
    // Stands in for the network, so the address below is not contacted. The return type is spelled
    // out so that the Error converts to a Result.
    auto refusing = test::fake_transport(
        [kind](const http::Request&) -> Result<http::Response> { return Error(kind, "certificate refused"); });
    RecordingSleeper sleeper;
    auto client = couch_retrying(refusing, 5, sleeper.clock);
    auto r = run_awaitable(client->async_send(http::Request::get("http://127.0.0.1:1/")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), kind);
    EXPECT_EQ(refusing->request_count(), 1u);
    EXPECT_TRUE(sleeper.waits().empty());
  }
}

TEST(CouchRetrying, RequestIsSentUnchangedOnEveryAttempt) {
  TestHttpServer server(TestHttpServer::sequence({HttpReply::status_only(503), HttpReply::json(200, "{}")}));
  RecordingSleeper sleeper;
  auto client = retrying(loopback_client(), 3, sleeper);
  // A POST is retried like a GET, so its body has to survive the first send. The header is looked
  // up in lower case although it is set as Content-Type, since header names ignore case.
  auto r = run_awaitable(client->async_send(
      http::Request::post(server.url("/db/_bulk_get"), R"({"docs":[{"id":"a"}]})", {{"Content-Type", "application/json"}})));
  ASSERT_TRUE(r);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& ex : seen) {
    EXPECT_EQ(ex.method, "POST");
    EXPECT_EQ(ex.body, R"({"docs":[{"id":"a"}]})");
    EXPECT_EQ(ex.header("content-type"), "application/json");
  }
}

TEST(CouchRetrying, RetryEventsAreCappedByDefault) {
  // The retry layer's WARN events stay out of the default output: the cap
  // for its target applies whatever the base filter says.
  auto parsed = log::parse_directives(log::effective_directives(std::string_view("trace")));
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(log::allows(*parsed, log::Level::Warn, log::kHttpRetryTarget));
  EXPECT_TRUE(log::allows(*parsed, log::Level::Error, log::kHttpRetryTarget));
}

TEST(CouchRetrying, OneWarnEventPerRetry) {
  // This process never installs a filter, so WARN events pass and the
  // capped target can be observed here.
  if (!log::enabled(log::Level::Warn, log::kHttpRetryTarget)) GTEST_SKIP() << "retry events filtered out";
  std::mutex mutex;
  std::vector<std::string> lines;
  // The sink holds references to `mutex` and `lines`, so it is removed before the assertions that
  // follow the request: a failing ASSERT returns at once and would leave it pointing at dead
  // locals. The lock covers events logged from another thread.
  log::set_line_sink_for_testing([&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  });
  TestHttpServer server(TestHttpServer::sequence(
      {HttpReply::status_only(503), HttpReply::status_only(429), HttpReply::json(200, "{}")}));
  RecordingSleeper sleeper;
  auto client = retrying(loopback_client(), 4, sleeper);
  auto r = run_awaitable(client->async_send(http::Request::get(server.url("/_all_dbs"))));
  log::set_line_sink_for_testing(nullptr);
  ASSERT_TRUE(r);
  ASSERT_EQ(lines.size(), 2u);
  ASSERT_EQ(sleeper.waits().size(), 2u);
  const std::string prefix = std::string("WARN ") + log::kHttpRetryTarget + ": retrying request after a transient failure";
  // The wait is random, so the expected text takes it from the recorded clock. Logged attempts
  // count from 1, while the backoff counts from 0.
  EXPECT_EQ(lines[0], prefix + " attempt=1 max_retries=4 wait_ms=" + std::to_string(sleeper.waits()[0].count()) +
                          " reason=\"HTTP status server error (503 Service Unavailable) for url (" +
                          server.url("/_all_dbs") + ")\"");
  EXPECT_NE(lines[1].find("attempt=2 max_retries=4"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("429 Too Many Requests"), std::string::npos) << lines[1];
}

TEST(CouchRetrying, CancellationEndsTheWait) {
  using namespace boost::asio::experimental::awaitable_operators;
  TestHttpServer server(TestHttpServer::sequence({HttpReply::status_only(503)}));
  auto client = couch_retrying(http::curl_transport(loopback_client()), 10);  // real waits of 1 s and more
  auto race = [&]() -> boost::asio::awaitable<int> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 300ms);
    // `||` ends with the first operation to succeed, cancels the other and waits until that has
    // ended too. The timer fires at 300 ms, when the client should have its 503 and be in a first
    // wait of at least 1 s; index 1 means that the timer won.
    auto outcome = co_await (client->async_send(http::Request::get(server.url("/x"))) ||
                             timer.async_wait(boost::asio::use_awaitable));
    co_return static_cast<int>(outcome.index());
  };
  // `race` must stay alive while its coroutine runs, since the captures live in the lambda object
  // and not in the coroutine.
  EXPECT_EQ(run_awaitable(race()), 1);
  // A wait that the cancellation did not end would have been followed by
  // further attempts before the race could finish.
  EXPECT_EQ(server.request_count(), 1u);
}

}  // namespace
}  // namespace dravik
