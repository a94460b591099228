#include "couch/retry.h"

#include <algorithm>
#include <limits>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "log/log.h"

namespace dravik {
namespace {

std::mt19937_64& thread_rng() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

bool transient_status(long status) { return status == 408 || status == 429 || (status >= 500 && status <= 599); }

std::string describe(const Result<http::Response>& result, const http::Request& request) {
  if (!result) return result.error().message();
  return http::status_error(result->status, request.url).message();
}

}  // namespace

RetryPolicy RetryPolicy::from_attempts(std::uint64_t retry_attempts) {
  RetryPolicy p;
  p.max_retries = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(retry_attempts, std::numeric_limits<std::uint32_t>::max()));
  return p;
}

std::chrono::milliseconds RetryPolicy::bound(std::uint32_t past_retries) const {
  // Multiply step by step and stop at the cap, so no power overflows.
  std::chrono::milliseconds wait = min_interval;
  for (std::uint32_t i = 0; i < past_retries && wait < max_interval; ++i) {
    if (base <= 1) break;
    if (wait.count() > max_interval.count() / static_cast<std::int64_t>(base)) return max_interval;
    wait *= base;
  }
  return std::min(wait, max_interval);
}

std::chrono::milliseconds RetryPolicy::jittered_wait(std::uint32_t past_retries, std::mt19937_64& rng) const {
  const std::int64_t low = min_interval.count();
  const std::int64_t high = std::max(low, bound(past_retries).count());
  std::uniform_int_distribution<std::int64_t> pick(low, high);
  return std::chrono::milliseconds(pick(rng));
}

AttemptOutcome classify_attempt(const Result<http::Response>& result) noexcept {
  if (!result) {
    const ErrorKind kind = result.error().kind();
    return kind == ErrorKind::Io || kind == ErrorKind::Timeout ? AttemptOutcome::Transient : AttemptOutcome::Final;
  }
  const long status = result->status;
  if (status >= 200 && status <= 299) return AttemptOutcome::Done;
  return transient_status(status) ? AttemptOutcome::Transient : AttemptOutcome::Final;
}

struct RetryingClient::State {
  SendFn send;
  RetryPolicy policy;
  std::shared_ptr<Clock> clock;
};

RetryingClient::RetryingClient(http::Client client, RetryPolicy policy)
    : RetryingClient([client = std::move(client)](http::Request r) { return client.async_send(std::move(r)); },
                     policy, system_clock()) {}

RetryingClient::RetryingClient(SendFn send, RetryPolicy policy, std::shared_ptr<Clock> clock)
    : state_(std::make_shared<const State>(State{std::move(send), policy, std::move(clock)})) {}

const RetryPolicy& RetryingClient::policy() const noexcept { return state_->policy; }

boost::asio::awaitable<Result<http::Response>> RetryingClient::async_send(http::Request request) const {
  // Keep the state alive for the whole exchange, whatever happens to *this.
  const std::shared_ptr<const State> state = state_;
  for (std::uint32_t past_retries = 0;; ++past_retries) {
    Result<http::Response> result = co_await state->send(request);
    if (classify_attempt(result) != AttemptOutcome::Transient || past_retries >= state->policy.max_retries) {
      co_return result;
    }
    const auto wait = state->policy.jittered_wait(past_retries, thread_rng());
    DLOG_WARN(log::kHttpRetryTarget, "retrying request after a transient failure",
              log::f("attempt", past_retries + 1), log::f("max_retries", state->policy.max_retries),
              log::f("wait_ms", wait.count()), log::f("reason", describe(result, request)));
    try {
      co_await state->clock->async_sleep_for(wait);
    } catch (const boost::system::system_error&) {
      // A cancelled wait ends here; the cancellation is reported below.
    }
    auto cancel_state = co_await boost::asio::this_coro::cancellation_state;
    if (cancel_state.cancelled() != boost::asio::cancellation_type::none) {
      co_return Error::other("request cancelled");
    }
  }
}

}  // namespace dravik
