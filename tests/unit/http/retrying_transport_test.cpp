/*
 * Drives RetryingTransport over an inner transport that replays a scripted list of outcomes, so
 * the tests need no real network. Most tests build a RetryPolicy from small_policy, change the
 * fields under test, run one request to its end, then compare the returned result with the number
 * of requests the inner transport received. Waits go to a fake clock, which records them for the
 * tests that check how often or how long the transport paused. Backoff arithmetic is tested
 * directly on Backoff, with a seeded generator. Log output is captured through a process-wide sink
 * that has to be removed again before the test's locals go away.
 */
#include "http/retrying_transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "log/log.h"
#include "support/fake_clock.h"
#include "support/fake_transport.h"
#include "support/run_awaitable.h"

namespace dravik::http {
namespace {

using namespace std::chrono_literals;
using testing::run_awaitable;

// One scripted outcome per attempt: a status, or a transport error.
struct Step {
  std::optional<long> status;
  // Read only when status is empty. The default, Io, is not in small_policy's transient list, so a
  // bare error step is final unless a test changes the policy.
  ErrorKind kind = ErrorKind::Io;
};

// Replays the steps in order and then repeats the last one for as long as it is asked. With
// {{503}, {200}}, calls 1, 2 and 3 use indices 0, 1 and 1. The list must not be empty: size() - 1
// would wrap round, the index would be 0 and at() would throw.
std::shared_ptr<test::FakeTransport> scripted(std::vector<Step> steps) {
  // The counter lives behind a shared_ptr so that copies of the handler advance one common
  // position, and so that a lambda that is not mutable can still increment it.
  auto next = std::make_shared<std::size_t>(0);
  return test::fake_transport([steps, next](const Request&) -> Result<Response> {
    const Step& step = steps.at(std::min(*next, steps.size() - 1));
    ++*next;
    if (!step.status) return Error(step.kind, "scripted failure");
    return test::http_response(*step.status, "body " + std::to_string(*step.status));
  });
}

// max_retries counts the attempts after the first, so small_policy(3) allows four requests in all.
// Status ranges include both ends: 500 to 503 are transient, 504 is not. Timeout is the one
// transient error kind here; tests that need others replace the list.
RetryPolicy small_policy(std::uint32_t max_retries) {
  RetryPolicy p;
  p.max_retries = max_retries;
  p.backoff = {10ms, 1000ms, 2, Jitter::Full};
  p.transient_statuses = {{429, 429}, {500, 503}};
  p.transient_errors = {ErrorKind::Timeout};
  p.log.target = "test::retry";
  p.log.message = "again";
  return p;
}

// Each row gives the attempts expected with three retries allowed. In the last row the single 503
// step repeats, so 1 + 3 = 4 requests are made and the fourth 503 comes back as an ordinary
// response, not as an error.
TEST(RetryingTransport, TransientOutcomesFollowThePolicy) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::size_t attempts;
    std::optional<long> final_status;  // nullopt: the error is returned
  };
  const Case cases[] = {
      {"status in a range is retried", {{502}, {200}}, 2, 200},
      {"range ends are included", {{500}, {503}, {429}, {204}}, 4, 204},
      {"status outside the ranges is final", {{504}, {200}}, 1, 504},
      {"listed error kind is retried", {{std::nullopt, ErrorKind::Timeout}, {200}}, 2, 200},
      {"other error kind is final", {{std::nullopt, ErrorKind::Io}, {200}}, 1, std::nullopt},
      {"a 2xx ends at once", {{201}}, 1, 201},
      {"retries spent: the last outcome as it is", {{503}}, 4, 503},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inner = scripted(c.steps);
    auto clock = std::make_shared<test::FakeClock>();
    RetryingTransport retrying(inner, small_policy(3), clock);
    auto r = run_awaitable(retrying.async_send(Request::get("http://127.0.0.1:1/x")));
    EXPECT_EQ(inner->request_count(), c.attempts);
    // A wait lies between two attempts, never before the first or after the last: four attempts
    // make three waits.
    EXPECT_EQ(clock->waits().size(), c.attempts - 1);
    if (c.final_status) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->status, *c.final_status);
      // The body is built from the scripted status, so this shows that the response of the last
      // attempt is returned, not an earlier one.
      EXPECT_EQ(r->body, "body " + std::to_string(*c.final_status));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "scripted failure");
    }
  }
}

// A request of megabytes is sent again as the same bytes: every attempt
// shares one copy of the body, whether the caller gave it plain or shared.
TEST(RetryingTransport, EveryAttemptSharesTheOneBody) {
  const std::string payload(1 << 20, 'p');
  struct Case {
    const char* name;
    bool given_shared;
  };
  for (const Case& c : {Case{"plain body", false}, Case{"shared body", true}}) {
    SCOPED_TRACE(c.name);
    auto inner = scripted({{503}, {503}, {201}});
    RetryingTransport retrying(inner, small_policy(3), std::make_shared<test::FakeClock>());
    // In the shared case the plain body stays empty, and the payload travels in shared_body, set
    // below.
    Request request = Request::post("http://127.0.0.1:1/x", c.given_shared ? std::string() : payload,
                                    {{"Content-Type", "application/json"}});
    const auto given = std::make_shared<const std::string>(payload);
    if (c.given_shared) request.shared_body = given;
    auto r = run_awaitable(retrying.async_send(std::move(request)));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 201);
    const auto sent = inner->requests();
    ASSERT_EQ(sent.size(), 3u);
    for (const Request& attempt : sent) {
      ASSERT_TRUE(attempt.shared_body);
      // Compares addresses, not contents: equal bytes in a second buffer would fail here, as that
      // would mean a copy per attempt.
      EXPECT_EQ(attempt.shared_body.get(), sent[0].shared_body.get());
      EXPECT_EQ(*attempt.shared_body, payload);
      // A body given plain must have left this field for shared_body, otherwise the request would
      // carry the payload twice.
      EXPECT_TRUE(attempt.body.empty());
      EXPECT_EQ(attempt.method, "POST");
      EXPECT_EQ(attempt.headers, (Headers{{"Content-Type", "application/json"}}));
    }
    if (c.given_shared) {
      // A body that was already shared is passed on as the caller's own buffer, without even a
      // first copy.
      EXPECT_EQ(sent[0].shared_body.get(), given.get());
    }
  }
}

// The bounds a companion tool adds: a peer never reached is reported at its
// first connection failure, and retries stop once their time is spent.
TEST(RetryingTransport, UnreachedPeerAndRetryTimeEndTheAttempts) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool io_final_until_answered;
    // Zero sets no time limit: rows with 0ms still retry.
    std::chrono::milliseconds max_elapsed;
    std::size_t attempts;
  };
  const Case cases[] = {
      {"a peer never reached: the first failure is final", {{std::nullopt, ErrorKind::Io}, {200}}, true, 0ms, 1},
      {"without the bound it is retried", {{std::nullopt, ErrorKind::Io}, {200}}, false, 0ms, 2},
      {"a time-out is not a refusal", {{std::nullopt, ErrorKind::Timeout}, {200}}, true, 0ms, 2},
      {"once answered, a broken connection is retried",
       {{503}, {std::nullopt, ErrorKind::Io}, {200}}, true, 0ms, 3},
      // Every wait is 100 ms: a fourth attempt would begin at 300 ms, past
      // the budget of 250 ms.
      {"retry time spent", {{503}}, false, 250ms, 3},
      {"a generous budget leaves max_retries in charge", {{503}}, false, 3600s, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inner = scripted(c.steps);
    auto policy = small_policy(5);
    // Io has to be listed as transient here, so that io_final_until_answered is what decides
    // between one attempt and two in the first two rows.
    policy.transient_errors = {ErrorKind::Io, ErrorKind::Timeout};
    // Start and cap are equal, so the bound stays at 100 ms instead of doubling with each retry.
    policy.backoff = {100ms, 100ms, 2, Jitter::Full};
    policy.io_final_until_answered = c.io_final_until_answered;
    policy.max_elapsed = c.max_elapsed;
    RetryingTransport retrying(inner, policy, std::make_shared<test::FakeClock>());
    auto r = run_awaitable(retrying.async_send(Request::get("http://127.0.0.1:1/x")));
    EXPECT_EQ(inner->request_count(), c.attempts);
  }
}

// The scripted Timeout is transient by small_policy's list, and in the second round by
// every_error_transient as well. final_error must win over both, so the 200 behind it is never
// requested.
TEST(RetryingTransport, FinalErrorOverridesItsKind) {
  for (const bool every_error : {false, true}) {
    SCOPED_TRACE(every_error);
    auto inner = scripted({{std::nullopt, ErrorKind::Timeout}, {200}});
    auto policy = small_policy(3);
    policy.every_error_transient = every_error;
    policy.final_error = [](const Error& e) { return e.message() == "scripted failure"; };
    RetryingTransport retrying(inner, policy, std::make_shared<test::FakeClock>());
    auto r = run_awaitable(retrying.async_send(Request::get("http://127.0.0.1:1/x")));
    ASSERT_FALSE(r);
    EXPECT_EQ(inner->request_count(), 1u);
  }
}

// Every error kind, unlisted ones included, is retried; statuses still
// follow their ranges.
TEST(RetryingTransport, EveryErrorTransientRetriesAnyKind) {
  for (const ErrorKind kind : {ErrorKind::Io, ErrorKind::Other, ErrorKind::InvalidData, ErrorKind::Internal}) {
    auto inner = scripted({{std::nullopt, kind}, {200}});
    auto policy = small_policy(3);
    policy.every_error_transient = true;
    RetryingTransport retrying(inner, policy, std::make_shared<test::FakeClock>());
    auto r = run_awaitable(retrying.async_send(Request::get("http://127.0.0.1:1/x")));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(inner->request_count(), 2u);
  }
  // A 504 is a response, not an error, so every_error_transient does not touch it; being outside
  // the ranges, it is returned after one attempt.
  auto inner = scripted({{504}, {200}});
  auto policy = small_policy(3);
  policy.every_error_transient = true;
  RetryingTransport retrying(inner, policy, std::make_shared<test::FakeClock>());
  auto r = run_awaitable(retrying.async_send(Request::get("http://127.0.0.1:1/x")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 504);
}

// give_up replaces the result whenever the transport ends on something other than success, whether
// retries ran out, the outcome was final, or no retry was made at all. It gets the count of
// retries, not attempts: a repeated 503 with max_retries 2 is sent three times and reported as
// "after 2".
TEST(RetryingTransport, GiveUpSeesTheLastOutcomeAndTheRetriesMade) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::uint32_t max_retries;
    std::optional<std::string> given_up;  // nullopt: give_up is not asked
  };
  const Case cases[] = {
      {"retries spent", {{503}}, 2, "503 after 2 for GET http://127.0.0.1:1/x"},
      {"final after a retry", {{503}, {404}}, 5, "404 after 1 for GET http://127.0.0.1:1/x"},
      {"final at once", {{std::nullopt, ErrorKind::Io}}, 5, "error after 0 for GET http://127.0.0.1:1/x"},
      {"success is not given up", {{503}, {200}}, 5, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto policy = small_policy(c.max_retries);
    policy.give_up = [](Result<Response> last, const Request& request, std::uint32_t retries) -> Result<Response> {
      return Error::other((last ? std::to_string(last->status) : std::string("error")) + " after " +
                          std::to_string(retries) + " for " + request.method + " " + request.url);
    };
    RetryingTransport retrying(scripted(c.steps), policy, std::make_shared<test::FakeClock>());
    auto r = run_awaitable(retrying.async_send(Request::get("http://127.0.0.1:1/x")));
    if (c.given_up) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), *c.given_up);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
    }
  }
}

// The bound is 100 ms doubled n times and capped at 15000 ms: n = 7 gives 12800, n = 8 would give
// 25600 and is cut to 15000. n = 1000 checks that so large an exponent still lands on the cap. The
// wait is then drawn between half the bound and the bound.
TEST(RetryingTransport, EqualJitterKeepsHalfTheBound) {
  const Backoff b{100ms, 15000ms, 2, Jitter::Equal};
  const std::pair<std::uint32_t, std::chrono::milliseconds> bounds[] = {
      {0, 100ms}, {1, 200ms}, {3, 800ms}, {7, 12800ms}, {8, 15000ms}, {1000, 15000ms}};
  // A fixed seed makes the draws the same on every run.
  std::mt19937_64 rng(7);
  for (const auto& [n, bound] : bounds) {
    EXPECT_EQ(b.bound(n), bound) << n;
    std::set<long> seen;
    for (int i = 0; i < 2000; ++i) {
      const auto w = b.wait(n, rng);
      ASSERT_GE(w, bound / 2) << n;
      ASSERT_LE(w, bound) << n;
      seen.insert(static_cast<long>(w.count()));
    }
    // Even in whole milliseconds, the narrowest row (50 to 100) offers 51 values, so 2000 draws
    // can pass 40.
    EXPECT_GT(seen.size(), 40u) << n;  // spread over the upper half, not one value
  }
  // A bound of nothing waits nothing.
  const Backoff zero{0ms, 0ms, 2, Jitter::Equal};
  EXPECT_EQ(zero.wait(5, rng), 0ms);
}

TEST(RetryingTransport, OneWarnPerRetryWithThePolicysNames) {
  // If the active filter drops Warn for this target, no line would reach the sink and the
  // comparison below would fail for a reason unrelated to retrying.
  if (!log::enabled(log::Level::Warn, "test::retry")) GTEST_SKIP() << "retry events filtered out";
  std::mutex mutex;
  std::vector<std::string> lines;
  log::set_line_sink_for_testing([&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  });
  auto policy = small_policy(5);
  policy.log.attempt_field = "try";
  policy.log.wait_field = "pause_ms";
  policy.log.reason_field = "why";
  policy.log.reason = [](const Request& request, const Result<Response>& outcome) {
    return request.method + " got " + (outcome ? std::to_string(outcome->status) : outcome.error().message());
  };
  auto clock = std::make_shared<test::FakeClock>();
  RetryingTransport retrying(scripted({{503}, {std::nullopt, ErrorKind::Timeout}, {200}}), policy, clock);
  auto r = run_awaitable(retrying.async_send(Request::put("http://127.0.0.1:1/x", "b")));
  // The sink refers to this function's locals, so it is removed before the assertions, which can
  // return early and would leave it pointing at destroyed objects.
  log::set_line_sink_for_testing(nullptr);
  ASSERT_TRUE(r);
  const auto waits = clock->waits();
  ASSERT_EQ(waits.size(), 2u);
  // Jitter makes the waits unpredictable, so the expected text is built from what the clock
  // recorded, cut to whole milliseconds.
  const auto ms = [](std::chrono::nanoseconds d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "WARN test::retry: again try=1 max_retries=5 pause_ms=" + ms(waits[0]) + " why=\"PUT got 503\"",
                       "WARN test::retry: again try=2 max_retries=5 pause_ms=" + ms(waits[1]) +
                           " why=\"PUT got scripted failure\""}));
}

}  // namespace
}  // namespace dravik::http
