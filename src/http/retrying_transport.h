// A Transport that sends again after transient failures, waiting an
// exponentially growing, jittered time between attempts.
//
// Everything that differs between the peers is the policy, a plain value:
// which statuses and error kinds are transient, the back-off and its jitter,
// the WARN event written before each retry, what a cancelled wait does and
// what the caller gets once the attempts end without a 2xx answer.
//
//   http::RetryPolicy policy;
//   policy.max_retries = 3;
//   policy.transient_statuses = {{503, 503}};
//   policy.transient_errors = {ErrorKind::Io};
//   auto t = std::make_shared<http::RetryingTransport>(http::curl_transport(opts), policy, system_clock());
//
// A 2xx answer ends the attempts at once. Any other outcome ends them when
// it is not transient or when max_retries retries have been made; the
// caller then gets `give_up` of it (by default the outcome itself: the
// error, or the answer, whose status callers check).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/transport.h"
#include "util/clock.h"
#include "util/error.h"

namespace dravik::http {

/// How much of the exponential bound is left to chance.
enum class Jitter {
  Full,   ///< uniformly from the minimum to the bound
  Equal,  ///< half the bound, plus uniformly up to the other half
};

struct Backoff {
  std::chrono::milliseconds min{1000};
  std::chrono::milliseconds max{1800 * 1000};
  std::uint32_t base = 2;
  Jitter jitter = Jitter::Full;

  /// The exponential bound of the wait before retry number `past_retries`+1:
  /// min * base^past_retries, capped at max.
  std::chrono::milliseconds bound(std::uint32_t past_retries) const;
  /// A wait drawn from `rng` by the jitter rule.
  std::chrono::milliseconds wait(std::uint32_t past_retries, std::mt19937_64& rng) const;
};

/// Statuses from `first` to `last`, both included.
struct StatusRange {
  long first = 0;
  long last = 0;
};

/// What a cancellation that lands in a wait between attempts does.
enum class CancelledWait {
  ReturnError,  ///< the exchange ends with the error "request cancelled"
  Throw,        ///< the wait's exception leaves the exchange
};

/// The WARN event written before each retry: under `target`, the text
/// `message` with the fields <attempt_field>=N (1 for the first retry),
/// max_retries=M, <wait_field>=milliseconds and <reason_field>=reason(...).
struct RetryLog {
  const char* target = "";
  std::string message;
  std::string attempt_field = "attempt";
  std::string wait_field = "wait_ms";
  std::string reason_field = "reason";
  /// Why the attempt failed. Unset: the error's text, or the status error
  /// ("HTTP status server error (503 ...) for url (...)").
  std::function<std::string(const Request&, const Result<Response>&)> reason;
};

struct RetryPolicy {
  std::uint32_t max_retries = 0;
  Backoff backoff;
  std::vector<StatusRange> transient_statuses;
  std::vector<ErrorKind> transient_errors;
  /// Every transport error is transient, whatever its kind (a kind added
  /// later included); final_error still ends the attempts.
  bool every_error_transient = false;
  /// Errors that end the attempts whatever their kind; unset: none.
  std::function<bool(const Error&)> final_error;
  RetryLog log;
  CancelledWait cancelled_wait = CancelledWait::ReturnError;
  /// The caller's result once the attempts end without a 2xx answer, given
  /// the last outcome, the caller's request and the number of retries made.
  /// Unset: the last outcome as it is.
  std::function<Result<Response>(Result<Response>, const Request&, std::uint32_t retries)> give_up;
  /// No retry starts later than this after the exchange's first attempt
  /// began: a wait that would end later is not made, and the attempts end.
  /// 0: no bound but max_retries.
  std::chrono::milliseconds max_elapsed{0};
  /// While no attempt through this transport has had an answer (any status),
  /// a failure of kind Io ends the attempts at once: a peer that was never
  /// reached (refused, unknown host) is reported, not waited for.
  bool io_final_until_answered = false;

  /// True when `outcome` is worth another attempt.
  bool transient(const Result<Response>& outcome) const;
};

class RetryingTransport final : public Transport {
 public:
  /// Attempts go to `inner`; `clock` waits between them.
  RetryingTransport(std::shared_ptr<Transport> inner, RetryPolicy policy, std::shared_ptr<Clock> clock);

  /// Sends `request` unchanged on every attempt, as described above. Its
  /// body reaches the inner transport as `shared_body`, one copy for every
  /// attempt.
  boost::asio::awaitable<Result<Response>> async_send(Request request) override;

  const RetryPolicy& policy() const noexcept;

 private:
  struct State;
  std::shared_ptr<const State> state_;
};

}  // namespace dravik::http
