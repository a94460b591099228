// How requests to a CouchDB cluster are retried: transient failures are sent
// again after an exponentially growing, fully jittered wait.
//
// Transient: a connection failure or a time-out (errors of kind Io or
// Timeout), and the statuses 408, 429 and 500 to 599. A 2xx answer ends the
// attempts; any other status (1xx, 3xx, other 4xx) and any other error are
// returned at once. When the retries are used up the last outcome is
// returned as it is: the error, or the transient response itself (callers
// check the status). Each retry is announced by one WARN event under
// log::kHttpRetryTarget. Cancelling the awaiting coroutine ends a wait and
// yields the error "request cancelled".
#pragma once

#include <cstdint>
#include <memory>

#include "http/retrying_transport.h"
#include "http/transport.h"
#include "util/clock.h"

namespace dravik {

/// The policy for a configured `retry_attempts`: that many retries, at most
/// 4294967295, with waits from 1 s to 1800 s growing by a factor of 2.
http::RetryPolicy couch_retry_policy(std::uint64_t retry_attempts);

/// `inner` retried by couch_retry_policy(retry_attempts), waiting on `clock`.
std::shared_ptr<http::RetryingTransport> couch_retrying(std::shared_ptr<http::Transport> inner,
                                                        std::uint64_t retry_attempts,
                                                        std::shared_ptr<Clock> clock = system_clock());

}  // namespace dravik
