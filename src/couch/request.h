// The CouchDB client of one task run: the cluster's name and base URL with
// an HTTP client that carries the credentials, the time-outs and the retry
// policy of the job.
//
// RequestConfig is a plain value; copies share one client (one connection
// pool, one set of default headers, one retry policy), which is safe to use
// from many coroutines at once.
//
//   auto config = RequestConfig::from_cluster(cluster, options, secret);
//   if (!config) return config.error();
//   auto r = co_await config->client->async_send(http::Request::get(base + "/_all_dbs"));
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>


#include "config/config.h"
#include "http/transport.h"
#include "util/clock.h"
#include "util/error.h"

namespace dravik {

/// Limits a companion tool adds to its cluster client, on top of the option
/// profile; the worker's client has none (its settings are the specified
/// ones). Zero values leave that limit out.
struct ClientBounds {
  /// No retry of one request starts later than this after its first attempt.
  std::chrono::milliseconds max_retry_time{0};
  /// The longest wait between two attempts (below the policy's own).
  std::chrono::milliseconds max_backoff{0};
  /// A transfer slower than this many bytes per second for low_speed_time
  /// fails as a time-out.
  std::size_t low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
  /// A connection failure ends the attempts while the cluster has not answered
  /// once: a wrong URL is reported within seconds.
  bool unreached_is_final = false;
};

struct RequestConfig {
  std::string cluster_name;
  /// The cluster's URL exactly as configured; consumers remove trailing "/"
  /// before they append a path.
  std::string url;
  /// The cluster's client with the job's retry policy (couch/retry.h).
  std::shared_ptr<http::Transport> client;

  /// Builds the run's client: connect and request time-outs from `options`,
  /// a Basic `Authorization` header from `secret` when given (never shown
  /// anywhere), and `options.retry_attempts` retries. Fails with
  /// "Basic auth header value" when the login or password holds a control
  /// character, and with an internal error naming the client construction if
  /// the client cannot be built. The retries wait on `clock`.
  static Result<RequestConfig> from_cluster(const Cluster& cluster, const OptionProfile& options,
                                            const std::optional<Secret>& secret,
                                            std::shared_ptr<Clock> clock = system_clock(),
                                            const ClientBounds& bounds = {});
};

/// "Basic " followed by the Base64 text of login ":" pass.
std::string basic_auth_header_value(const std::string& login, const std::string& pass);

/// The forms in which a Basic login travels, for keeping echoes of it out of
/// what is printed: "login:pass", its Base64 text, and the password alone.
std::vector<std::string> sent_credentials(const std::string& login, const std::string& pass);

/// True when the error or any of its causes reads, ignoring case, "timeout"
/// or "timed out".
bool is_request_timeout(const Error& error);

/// The error a failed request is reported with: "request timeout" (kind
/// Other) for a time-out, otherwise a new error of the same kind with the
/// incoming error's own text (its causes are dropped).
Error map_request_error(const Error& error);

/// Every trailing "/" of `url` removed.
std::string trim_trailing_slashes(std::string url);

}  // namespace dravik
