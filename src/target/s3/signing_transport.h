// The layer under the S3 store's retries that signs each attempt with SigV4:
// credentials are asked anew and the time read from the clock for every
// request it passes on, so a retry after a long wait carries a fresh date
// and refreshed credentials. It also scrubs the body of every non-2xx answer
// (redact_s3_error_body with the credential it signed with), so no layer
// above ever holds an echo of a secret.
//
// A request it cannot sign (no credentials, a URL it did not expect) is
// never sent; it fails with an error that is_unsigned_request recognises,
// whose cause is the reason, so the retry policy can end the attempts there.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/transport.h"
#include "target/aws_credentials.h"
#include "util/clock.h"
#include "util/error.h"

namespace dravik {

struct S3SigningOptions {
  std::string region;
  /// The Host header sent and signed (authority of the endpoint).
  std::string host_header;
  /// Asked for the credentials of every signed request.
  std::function<boost::asio::awaitable<Result<Credential>>()> credentials;
  std::shared_ptr<Clock> clock;
};

class S3SigningTransport final : public http::Transport {
 public:
  S3SigningTransport(std::shared_ptr<http::Transport> inner, S3SigningOptions options);

  /// Signs `request` for its method, its URL's path and query (decoded back
  /// from the URL), the Host header and the payload's SHA-256 (taken from an
  /// x-amz-content-sha256 header of `request` when there is one, so a large
  /// body retried many times is hashed once) and sends it.
  boost::asio::awaitable<Result<http::Response>> async_send(http::Request request) override;

 private:
  std::shared_ptr<http::Transport> inner_;
  S3SigningOptions options_;
};

/// True when `error` is S3SigningTransport's refusal to send an unsigned
/// request; error.cause() is why.
bool is_unsigned_request(const Error& error) noexcept;

}  // namespace dravik
