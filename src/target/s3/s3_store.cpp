#include "target/s3/s3_store.h"

#include <random>

#include <fmt/format.h>

#include "app/log.h"
#include "pipeline/cloud_error.h"
#include "target/aws_config.h"
#include "util/url.h"

namespace dravik {
namespace {

// An error body longer than this is cut; S3's are far shorter.
constexpr std::size_t kMaxErrorBody = 4096;
constexpr std::string_view kRedacted = "[redacted]";

constexpr std::array<std::string_view, 8> kEchoedElements = {
    "StringToSign",      "StringToSignBytes", "CanonicalRequest", "CanonicalRequestBytes",
    "AWSAccessKeyId",    "SignatureProvided", "X-Amz-Security-Token", "SecurityToken",
};

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

std::chrono::milliseconds backoff_for(const S3RetryPolicy& policy, int retry) {
  // Equal jitter: half the exponential step fixed, half random, so many
  // workers hitting one throttled bucket spread out.
  const auto cap = policy.max_backoff.count();
  long long step = policy.initial_backoff.count();
  for (int i = 1; i < retry && step < cap; ++i) step *= 2;
  step = std::min<long long>(step, cap);
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const long long half = step / 2;
  return std::chrono::milliseconds(half + (half > 0 ? static_cast<long long>(rng() % (half + 1)) : 0));
}

std::string status_line(long status) {
  switch (status) {
    case 400: return "400 Bad Request";
    case 401: return "401 Unauthorized";
    case 403: return "403 Forbidden";
    case 404: return "404 Not Found";
    case 409: return "409 Conflict";
    case 429: return "429 Too Many Requests";
    case 500: return "500 Internal Server Error";
    case 501: return "501 Not Implemented";
    case 503: return "503 Service Unavailable";
    default: return std::to_string(status);
  }
}

}  // namespace

bool is_transient_s3_status(long status) { return status == 429 || status == 500 || status == 503; }

std::string redact_s3_error_body(std::string body, const Credential* credential) {
  for (std::string_view element : kEchoedElements) {
    const std::string open = fmt::format("<{}>", element);
    const std::string close = fmt::format("</{}>", element);
    for (std::size_t at = body.find(open); at != std::string::npos; at = body.find(open, at)) {
      const std::size_t end = body.find(close, at + open.size());
      if (end == std::string::npos) {
        body.erase(at);
        break;
      }
      body.erase(at, end + close.size() - at);
    }
  }
  if (credential != nullptr) {
    replace_all(body, credential->secret_access_key, kRedacted);
    if (credential->session_token) replace_all(body, *credential->session_token, kRedacted);
    replace_all(body, credential->access_key_id, kRedacted);
  }
  if (body.size() > kMaxErrorBody) body.resize(kMaxErrorBody);
  return body;
}

std::string s3_endpoint(const std::string& region) {
  std::string endpoint;
  if (auto e = aws::env("AWS_ENDPOINT_URL_S3")) {
    endpoint = *e;
  } else if (auto g = aws::env("AWS_ENDPOINT_URL")) {
    endpoint = *g;
  } else {
    endpoint = fmt::format("https://s3.{}.{}", region, aws::kServiceDomain);
  }
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  return endpoint;
}

S3Store::S3Store(S3StoreOptions options) : options_(std::move(options)) {
  // "scheme://authority/prefix": the authority is what the Host header
  // carries and what is signed; a path prefix stays in front of the bucket.
  const std::size_t scheme_end = options_.endpoint.find("://");
  const std::size_t authority_start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  const std::size_t path_start = options_.endpoint.find('/', authority_start);
  host_header_ = options_.endpoint.substr(authority_start, path_start == std::string::npos
                                                                ? std::string::npos
                                                                : path_start - authority_start);
  if (path_start != std::string::npos) path_prefix_ = options_.endpoint.substr(path_start);
  // Default ports are not part of the Host header a client sends.
  const bool https = options_.endpoint.rfind("https://", 0) == 0;
  const std::string default_port = https ? ":443" : ":80";
  if (host_header_.size() > default_port.size() &&
      host_header_.compare(host_header_.size() - default_port.size(), default_port.size(), default_port) == 0) {
    host_header_.resize(host_header_.size() - default_port.size());
  }
}

std::string S3Store::describe() const {
  return fmt::format("S3(bucket={}, region={}, endpoint={})", options_.bucket, options_.region, options_.endpoint);
}

std::string S3Store::object_url(const ObjectKey& key) const {
  const std::string scheme_authority = options_.endpoint.substr(0, options_.endpoint.size() - path_prefix_.size());
  return scheme_authority + sigv4::uri_encode(path_prefix_ + "/" + options_.bucket + "/" + key.str(), true);
}

boost::asio::awaitable<Status> S3Store::async_put(ObjectKey key, Bytes bytes) const {
  const std::string body = bytes ? *bytes : std::string();
  const std::string payload_hash = sigv4::sha256_hex(body);
  const std::string url = object_url(key);
  const std::string raw_path = path_prefix_ + "/" + options_.bucket + "/" + key.str();

  for (int retry = 0;; ++retry) {
    auto credential = co_await options_.credentials();
    if (!credential) co_return std::move(credential).error();

    sigv4::Request to_sign{"PUT", raw_path, {}, {{"host", host_header_}}, payload_hash};
    sigv4::Options opts{options_.region, "s3", options_.now()};
    opts.add_content_sha256_header = true;
    const sigv4::Signed signed_request = sigv4::sign(to_sign, *credential, opts);

    http::Request req;
    req.method = "PUT";
    req.url = url;
    req.headers.emplace_back("Host", host_header_);
    for (const auto& h : signed_request.headers) req.headers.push_back(h);
    req.body = body;

    auto response = co_await options_.send(std::move(req));
    std::string failure;
    if (!response) {
      failure = fmt::format("Error performing PUT {}: {}", url, response.error().chain_text(": "));
    } else if (response->status >= 200 && response->status < 300) {
      co_return Status{};
    } else {
      failure = fmt::format("Error performing PUT {}: Server returned non-2xx status code: {}: {}", url,
                            status_line(response->status), redact_s3_error_body(response->body, &*credential));
    }

    const bool transient = !response || is_transient_s3_status(response->status);
    if (!transient || retry >= options_.retry.max_retries) {
      if (retry > 0) failure += fmt::format(" (after {} retries)", retry);
      co_return Error::other(std::move(failure));
    }
    const auto delay = backoff_for(options_.retry, retry + 1);
    DLOG_WARN(log::kS3RetryTarget, "retrying S3 request", log::f("retry", retry + 1),
              log::f("max_retries", options_.retry.max_retries), log::f("delay_ms", delay.count()),
              log::f("error", clean_cloud_error_message(Error::other(failure))));
    co_await options_.sleep(delay);
  }
}

}  // namespace dravik
