/*
 * Resends a request through an inner transport until a 2xx answer arrives, the policy calls the
 * outcome final, or retries or time run out. After each failed attempt async_send draws a pause
 * from Backoff, lets RetryPolicy judge the outcome, and sleeps on the injected clock. Concurrent
 * exchanges share one constant State, in which only the answered flag changes.
 */
#include "http/retrying_transport.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "log/log.h"

namespace dravik::http {
namespace {

// One generator per thread needs no lock. Don't hold the reference across a co_await, since the
// coroutine may resume on another thread.
std::mt19937_64& thread_rng() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

std::string default_reason(const Request& request, const Result<Response>& outcome) {
  if (!outcome) return outcome.error().message();
  return status_error(outcome->status, request.url).message();
}

}  // namespace

// With min 100 ms, base 2 and max 1000 ms, 0 to 3 past retries give 100, 200, 400 and 800; at 4,
// 800 exceeds 1000 / 2, so the cap is returned.
std::chrono::milliseconds Backoff::bound(std::uint32_t past_retries) const {
  // Multiply step by step and stop at the cap, so no power overflows.
  std::chrono::milliseconds wait = min;
  for (std::uint32_t i = 0; i < past_retries && wait < max; ++i) {
    // A base of 1 would never grow, and 0 would divide by zero below.
    if (base <= 1) break;
    if (wait.count() > max.count() / static_cast<std::int64_t>(base)) return max;
    wait *= base;
  }
  return std::min(wait, max);
}

std::chrono::milliseconds Backoff::wait(std::uint32_t past_retries, std::mt19937_64& rng) const {
  const std::int64_t high = bound(past_retries).count();
  switch (jitter) {
    case Jitter::Equal: {
      // Half fixed, half random: many workers hitting one throttled server
      // spread out, yet none comes back at once.
      const std::int64_t half = std::max<std::int64_t>(0, high / 2);
      // A bound of 1000 gives 500 to 1000 ms; an odd bound of 5 gives 2 to 4, never above the
      // bound.
      return std::chrono::milliseconds(half + std::uniform_int_distribution<std::int64_t>(0, half)(rng));
    }
    case Jitter::Full:
      break;
  }
  // The distribution needs low <= high, which std::max ensures even when the cap lies below min.
  const std::int64_t low = min.count();
  return std::chrono::milliseconds(std::uniform_int_distribution<std::int64_t>(low, std::max(low, high))(rng));
}

// final_error overrides every_error_transient, which overrides the list of kinds. Status ranges
// include both ends.
bool RetryPolicy::transient(const Result<Response>& outcome) const {
  if (!outcome) {
    if (final_error && final_error(outcome.error())) return false;
    if (every_error_transient) return true;
    return std::find(transient_errors.begin(), transient_errors.end(), outcome.error().kind()) !=
           transient_errors.end();
  }
  return std::any_of(transient_statuses.begin(), transient_statuses.end(), [&](const StatusRange& range) {
    return outcome->status >= range.first && outcome->status <= range.last;
  });
}

struct RetryingTransport::State {
  State(std::shared_ptr<Transport> i, RetryPolicy p, std::shared_ptr<Clock> c)
      : inner(std::move(i)), policy(std::move(p)), clock(std::move(c)) {}
  std::shared_ptr<Transport> inner;
  RetryPolicy policy;
  std::shared_ptr<Clock> clock;
  /// Some attempt has had an answer (io_final_until_answered).
  mutable std::atomic<bool> answered{false};
};

RetryingTransport::RetryingTransport(std::shared_ptr<Transport> inner, RetryPolicy policy,
                                     std::shared_ptr<Clock> clock)
    : state_(std::make_shared<const State>(std::move(inner), std::move(policy), std::move(clock))) {}

const RetryPolicy& RetryingTransport::policy() const noexcept { return state_->policy; }

// The body first runs when the awaitable is awaited, so the transport must live until then.
boost::asio::awaitable<Result<Response>> RetryingTransport::async_send(Request request) {
  // Keep the state alive for the whole exchange, whatever happens to *this.
  const std::shared_ptr<const State> state = state_;
  const RetryPolicy& policy = state->policy;
  const auto started = state->clock->monotonic_now();
  // Every attempt travels with the same bytes: a body of megabytes is
  // shared between them, never copied (only the URL and headers are).
  if (!request.shared_body && !request.body.empty()) {
    request.shared_body = std::make_shared<const std::string>(std::move(request.body));
    // A moved-from string has unspecified contents, so it is emptied explicitly; logging and
    // give_up later see the body only in shared_body.
    request.body = std::string();
  }
  for (std::uint32_t past_retries = 0;; ++past_retries) {
    // Named before the co_await: g++ 12 destroys a temporary inside a
    // co_await expression twice.
    Request attempt{request.method, request.url, request.headers, {}, request.shared_body, {}};
    // Moved out, so only the first attempt carries it.
    if (past_retries == 0) attempt.answer_storage = std::move(request.answer_storage);
    Result<Response> outcome = co_await state->inner->async_send(std::move(attempt));
    // Any status counts as an answer, even a 500, and it counts for every exchange of this
    // transport.
    if (outcome) state->answered.store(true, std::memory_order_relaxed);
    if (outcome && outcome->status >= 200 && outcome->status <= 299) co_return outcome;
    const auto wait = policy.backoff.wait(past_retries, thread_rng());
    const bool unreached = policy.io_final_until_answered && !outcome && outcome.error().kind() == ErrorKind::Io &&
                           !state->answered.load(std::memory_order_relaxed);
    // The coming pause is charged in advance: with a 10 s limit, 8 s spent and a 3 s wait, it
    // gives up now. Zero means no limit.
    const bool out_of_time = policy.max_elapsed.count() > 0 &&
                             state->clock->monotonic_now() + wait - started > policy.max_elapsed;
    // max_retries excludes the first send, so 3 allows four attempts.
    if (!policy.transient(outcome) || past_retries >= policy.max_retries || unreached || out_of_time) {
      if (!policy.give_up) co_return outcome;
      co_return policy.give_up(std::move(outcome), request, past_retries);
    }
    if (log::enabled(log::Level::Warn, policy.log.target)) {
      const std::string reason =
          policy.log.reason ? policy.log.reason(request, outcome) : default_reason(request, outcome);
      DLOG_WARN(policy.log.target, policy.log.message, log::f(policy.log.attempt_field, past_retries + 1),
                log::f("max_retries", policy.max_retries), log::f(policy.log.wait_field, wait.count()),
                log::f(policy.log.reason_field, reason));
    }
    if (policy.cancelled_wait == CancelledWait::Throw) {
      co_await state->clock->async_sleep_for(wait);
      continue;
    }
    try {
      co_await state->clock->async_sleep_for(wait);
    } catch (const boost::system::system_error&) {
      // A cancelled wait ends here; the cancellation is reported below.
    }
    // co_await is not allowed in a catch handler, so the check stands here. A sleep that failed
    // without cancellation goes straight to the next attempt.
    auto cancel_state = co_await boost::asio::this_coro::cancellation_state;
    if (cancel_state.cancelled() != boost::asio::cancellation_type::none) {
      co_return Error::other("request cancelled");
    }
  }
}

}  // namespace dravik::http
