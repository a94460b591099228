// AWS credentials for signing S3 requests, from the default credential chain
// in the order AWS documents for its SDKs:
//
//   1. environment: AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN;
//   2. the shared credentials and config files, profile AWS_PROFILE
//      (aws_access_key_id, aws_secret_access_key, aws_session_token);
//   3. web identity: STS AssumeRoleWithWebIdentity with the token in
//      AWS_WEB_IDENTITY_TOKEN_FILE for AWS_ROLE_ARN (session name
//      AWS_ROLE_SESSION_NAME; endpoint AWS_ENDPOINT_URL_STS), or the
//      profile's web_identity_token_file and role_arn;
//   4. container credentials: AWS_CONTAINER_CREDENTIALS_RELATIVE_URI on
//      169.254.170.2, or AWS_CONTAINER_CREDENTIALS_FULL_URI (HTTPS, or HTTP to
//      a loopback or container-agent address), with the authorization token
//      of AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE or _TOKEN;
//   5. instance metadata, IMDSv2 only (AWS_EC2_METADATA_SERVICE_ENDPOINT;
//      AWS_EC2_METADATA_DISABLED=true turns it off).
//
// A source that is not configured is skipped; the first configured source
// decides. SSO, credential_process and assumed-role profiles are not
// supported. Nothing is cached: every call resolves the chain anew. Keys,
// secrets and tokens never appear in a log line or an error text.
// AwsCredentialProvider is immutable and safe to share between coroutines.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "target/aws_http.h"
#include "target/s3/sigv4.h"
#include "util/error.h"

namespace dravik {

using Credential = sigv4::Credentials;

/// The text of the cause when no credentials were found.
inline constexpr std::string_view kCredentialsNotAvailable = "credentials not available (use AWS env or config)";

/// One resolution of the default chain, without retries. `send` carries the
/// STS, container and instance-metadata requests.
boost::asio::awaitable<Result<Credential>> resolve_default_credentials(const aws::HttpSend& send);

struct AwsCredentialOptions {
  aws::HttpSend send;  ///< for STS, container and instance-metadata requests
  aws::Sleep sleep;    ///< waits between attempts
};

class AwsCredentialProvider {
 public:
  static constexpr int kMaxAttempts = 5;
  static constexpr std::chrono::seconds kRetryDelay{2};

  /// Production settings: short HTTP time-outs for the metadata endpoints and
  /// a timer for the waits.
  AwsCredentialProvider();
  explicit AwsCredentialProvider(AwsCredentialOptions options) : options_(std::move(options)) {}

  /// Credentials from the default chain. Up to kMaxAttempts resolutions with
  /// a fixed kRetryDelay between them; after the last the error names the
  /// store "AwsCredentialProvider" and has the cause kCredentialsNotAvailable.
  boost::asio::awaitable<Result<Credential>> get_credential() const;

  /// Debug form: the bare name.
  std::string describe() const { return "AwsCredentialProvider"; }

 private:
  AwsCredentialOptions options_;
};

}  // namespace dravik
