// The S3 object store: whole-object writes (PutObject), reads (GetObject)
// and listings (ListObjectsV2, every page) of one bucket,
// path-style on the region's endpoint (or on the endpoint named by
// AWS_ENDPOINT_URL_S3 / AWS_ENDPOINT_URL), signed with SigV4 using
// credentials asked anew for every request (S3SigningTransport under an
// http::RetryingTransport).
//
// Transient failures (no answer, status 429, 500, 503) are retried with
// exponential back-off and equal jitter; each retry is logged at WARN under
// log::kS3RetryTarget. A cancellation during a wait throws out of the
// request. A rejected request's error text carries S3's XML
// error body (Code and Message), with the parts S3 echoes from the request
// signature removed; keys, secrets, tokens and signatures never appear in an
// error text or a log line. Immutable after construction; concurrent puts
// are independent.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "http/retrying_transport.h"
#include "http/transport.h"
#include "target/aws_credentials.h"
#include "target/object_store.h"
#include "target/s3/sigv4.h"
#include "util/clock.h"

namespace dravik {

struct S3RetryPolicy {
  int max_retries = 10;
  std::chrono::milliseconds initial_backoff{100};
  std::chrono::milliseconds max_backoff{15000};
};

struct S3StoreOptions {
  std::string bucket;
  std::string region;
  /// Scheme, host, optional port and optional path prefix, no trailing "/":
  /// "https://s3.eu-west-1.amazonaws.com" or an override.
  std::string endpoint;
  /// Asked for the credentials of every signed request.
  std::function<boost::asio::awaitable<Result<Credential>>()> credentials;
  std::shared_ptr<http::Transport> send;
  S3RetryPolicy retry;
  /// Signs requests with its UTC time and waits between attempts.
  std::shared_ptr<Clock> clock = system_clock();
};

class S3Store final : public ObjectStore {
 public:
  explicit S3Store(S3StoreOptions options);

  boost::asio::awaitable<Status> async_put(ObjectKey key, Bytes bytes) const override;
  boost::asio::awaitable<Result<std::vector<ObjectInfo>>> async_list(std::string prefix) const override;
  boost::asio::awaitable<Result<Bytes>> async_get(ObjectKey key) const override;
  std::string describe() const override;

  /// The URL an object is written to: endpoint, "/", bucket, "/", the key
  /// percent-encoded except for unreserved characters and "/".
  std::string object_url(const ObjectKey& key) const;

 private:
  // One signed request with the retry policy: the 2xx response, or the
  // error (NotFound for a 404) after the retries are spent.
  boost::asio::awaitable<Result<http::Response>> async_signed(std::string method, std::string raw_path,
                                                              sigv4::HeaderList query, Bytes body) const;

  S3StoreOptions options_;
  std::string host_header_;  // authority of the endpoint, as signed
  std::string path_prefix_;  // path of the endpoint, usually empty
  std::shared_ptr<http::Transport> transport_;  // retries over signing over options_.send
};

/// The retry policy of S3 requests: `retry` with the transient statuses 429,
/// 500 and 503 and every transport error, equal jitter, one WARN under
/// log::kS3RetryTarget per retry, and a failure text that names the method,
/// the URL (without user information), the status and S3's error body, with
/// " (after N retries)" when there were any. A 404 fails with kind NotFound,
/// a transport failure keeps its kind (Io, Timeout), other failures are of
/// kind Other; a request that could not be signed fails with the reason.
http::RetryPolicy s3_retry_policy(const S3RetryPolicy& retry);

/// The endpoint for S3 requests in `region`: AWS_ENDPOINT_URL_S3, then
/// AWS_ENDPOINT_URL, then "https://s3.<region>.amazonaws.com"; no trailing "/".
std::string s3_endpoint(const std::string& region);

/// One page of a ListObjectsV2 answer.
struct S3ListPage {
  std::vector<ObjectInfo> objects;
  /// The token for the next page; empty when the listing is complete.
  std::string next_token;
};

/// Reads a ListObjectsV2 answer body. Errors (InvalidData): not a listing,
/// a Contents entry without Key or with an unreadable Size, a truncated
/// listing without a continuation token.
Result<S3ListPage> parse_list_objects_v2(std::string_view xml);

/// Removes from an S3 error body the elements that echo the request's
/// signature (string to sign, canonical request, access key id, signature)
/// and replaces every echo of the credential's key id, secret and token with
/// "[redacted]": as written, percent-encoded (also twice), JSON-escaped or as
/// XML character references. The body is cut to 4096 bytes first; a secret
/// that the cut splits is redacted too.
std::string redact_s3_error_body(std::string body, const Credential* credential);

}  // namespace dravik
