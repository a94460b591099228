// Retry layer over an HTTP transport: transient failures are sent again after
// an exponentially growing, fully jittered wait.
//
// Transient: a connection failure or a time-out (errors of kind Io or
// Timeout), and the statuses 408, 429 and 500 to 599. A 2xx answer ends the
// attempts; any other status (1xx, 3xx, other 4xx) and any other error are
// returned at once. When the retries are used up the last outcome is
// returned as it is: the error, or the transient response itself (callers
// check the status). Each retry is announced by one WARN event under
// log::kHttpRetryTarget.
//
// RetryingClient is a cheap handle: copies share the transport, the policy
// and the sleeper. It is safe to use from many coroutines at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>

#include <boost/asio/awaitable.hpp>

#include "http/client.h"
#include "util/clock.h"
#include "util/error.h"

namespace dravik {

struct RetryPolicy {
  std::uint32_t max_retries = 0;
  std::chrono::milliseconds min_interval{1000};
  std::chrono::milliseconds max_interval{1800 * 1000};
  std::uint32_t base = 2;

  /// The policy for a configured `retry_attempts`: that many retries, at most
  /// 4294967295, with waits from 1 s to 1800 s growing by a factor of 2.
  static RetryPolicy from_attempts(std::uint64_t retry_attempts);

  /// The exponential bound of the wait before retry number `past_retries`+1:
  /// min_interval * base^past_retries, capped at max_interval.
  std::chrono::milliseconds bound(std::uint32_t past_retries) const;
  /// A wait drawn uniformly at random from [min_interval, bound(past_retries)].
  std::chrono::milliseconds jittered_wait(std::uint32_t past_retries, std::mt19937_64& rng) const;
};

/// How one attempt ended, for the retry decision.
enum class AttemptOutcome { Done, Transient, Final };
AttemptOutcome classify_attempt(const Result<http::Response>& result) noexcept;

class RetryingClient {
 public:
  using SendFn = std::function<boost::asio::awaitable<Result<http::Response>>(http::Request)>;

  RetryingClient(http::Client client, RetryPolicy policy);
  /// With an injected transport and clock (tests); the clock waits between
  /// attempts.
  RetryingClient(SendFn send, RetryPolicy policy, std::shared_ptr<Clock> clock);

  /// Sends `request`, retrying as described above. Cancelling the awaiting
  /// coroutine ends the wait and yields the error "request cancelled".
  boost::asio::awaitable<Result<http::Response>> async_send(http::Request request) const;

  const RetryPolicy& policy() const noexcept;

 private:
  struct State;
  std::shared_ptr<const State> state_;
};

}  // namespace dravik
