#include "couch/request.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "couch/retry.h"
#include "log/log.h"
#include "util/base64.h"
#include "util/text.h"
#include "util/url.h"

namespace dravik {
namespace {

// The unsigned value is capped before the cast: one above the signed maximum, such as 2^64 - 1,
// would otherwise turn into a negative duration.
std::chrono::milliseconds to_duration(std::uint64_t ms) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min(ms, kMax)));
}

}  // namespace

std::string basic_auth_header_value(const std::string& login, const std::string& pass) {
  return "Basic " + base64_encode(login + ":" + pass);
}

std::vector<std::string> sent_credentials(const std::string& login, const std::string& pass) {
  const std::string pair = login + ":" + pass;
  return {pair, base64_encode(pair), pass};
}

Result<RequestConfig> RequestConfig::from_cluster(const Cluster& cluster, const OptionProfile& options,
                                                  const std::optional<Secret>& secret, std::shared_ptr<Clock> clock,
                                                  const ClientBounds& bounds) {
  DLOG_TRACE("workers", "HTTP client built", log::f("connect_timeout_ms", options.connect_timeout),
             log::f("request_timeout_ms", options.request_timeout), log::f("url", redact_url(cluster.url)));

  http::ClientOptions client_options;
  client_options.connect_timeout = to_duration(options.connect_timeout);
  client_options.request_timeout = to_duration(options.request_timeout);
  client_options.max_body_bytes =
      static_cast<std::size_t>(std::min<std::uint64_t>(options.max_response_bytes, http::kMaxBodyBytes));
  client_options.low_speed_bytes = bounds.low_speed_bytes;
  client_options.low_speed_time = bounds.low_speed_time;
  if (secret) {
    // Base64 would smuggle control characters through as harmless letters;
    // they are refused in the credentials themselves, where they can only be
    // a mistake.
    const std::string credentials = secret->login + ":" + secret->pass;
    std::string value = basic_auth_header_value(secret->login, secret->pass);
    if (!http::is_valid_header_value(credentials) || !http::is_valid_header_value(value)) {
      return Error::invalid_input("Basic auth header value");
    }
    client_options.sensitive_headers.emplace_back("Authorization", std::move(value));
  }
  auto client = http::Client::create(std::move(client_options));
  if (!client) return Error(ErrorKind::Internal, "failed to build the HTTP client", client.error());
  http::RetryPolicy policy = couch_retry_policy(options.retry_attempts);
  policy.max_elapsed = bounds.max_retry_time;
  if (bounds.max_backoff.count() > 0) {
    policy.backoff.max = std::min(policy.backoff.max, bounds.max_backoff);
    policy.backoff.min = std::min(policy.backoff.min, policy.backoff.max);
  }
  policy.io_final_until_answered = bounds.unreached_is_final;
  return RequestConfig{cluster.name, cluster.url,
                       std::make_shared<http::RetryingTransport>(http::curl_transport(std::move(*client)),
                                                                 std::move(policy), std::move(clock))};
}

// Walks the chain of causes, so a time-out is found even under a general outer message. The
// wording counts, not the kind: the status error for 504 reads "504 Gateway Timeout" and so
// matches too.
bool is_request_timeout(const Error& error) {
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    const std::string text = ascii_lower(e->message());
    if (text.find("timeout") != std::string::npos || text.find("timed out") != std::string::npos) return true;
  }
  return false;
}

Error map_request_error(const Error& error) {
  if (is_request_timeout(error)) return Error::other("request timeout");
  return Error(error.kind(), error.message());
}

std::string trim_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace dravik
