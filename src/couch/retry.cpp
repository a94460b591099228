/*
 * Builds the retry policy for CouchDB requests and wraps a transport in it.
 */
#include "couch/retry.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "log/log.h"

namespace dravik {

http::RetryPolicy couch_retry_policy(std::uint64_t retry_attempts) {
  http::RetryPolicy p;
  // Capped before the cast, since a plain narrowing would wrap: 4294967296 would become 0 retries.
  p.max_retries = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(retry_attempts, std::numeric_limits<std::uint32_t>::max()));
  // The ceiling of the wait doubles per retry, 1 s, 2 s, 4 s up to 1024 s, and stays at 1800 s
  // from the twelfth on; full jitter draws the actual wait at random below it.
  p.backoff = {std::chrono::seconds(1), std::chrono::seconds(1800), 2, http::Jitter::Full};
  p.transient_statuses = {{408, 408}, {429, 429}, {500, 599}};
  p.transient_errors = {ErrorKind::Io, ErrorKind::Timeout};
  p.log.target = log::kHttpRetryTarget;
  p.log.message = "retrying request after a transient failure";
  p.cancelled_wait = http::CancelledWait::ReturnError;
  return p;
}

std::shared_ptr<http::RetryingTransport> couch_retrying(std::shared_ptr<http::Transport> inner,
                                                        std::uint64_t retry_attempts, std::shared_ptr<Clock> clock) {
  return std::make_shared<http::RetryingTransport>(std::move(inner), couch_retry_policy(retry_attempts),
                                                   std::move(clock));
}

}  // namespace dravik
