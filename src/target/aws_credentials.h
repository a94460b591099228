// AWS credentials for signing S3 requests, from the default credential chain
// in the order AWS documents for its SDKs:
//
//   1. environment: AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN;
//   2. the shared config and credentials files, profile AWS_PROFILE:
//      - role_arn: STS AssumeRole with the credentials of source_profile
//        (followed from profile to profile; a cycle is an error) or of
//        credential_source (Environment, Ec2InstanceMetadata, EcsContainer),
//        with role_session_name, external_id and duration_seconds; mfa_serial
//        is refused, since a service has no terminal to ask for a code;
//      - web_identity_token_file with role_arn: AssumeRoleWithWebIdentity;
//      - sso_session ([sso-session] section) or legacy sso_start_url: the
//        token cached by `aws sso login`, exchanged at the SSO portal;
//      - credential_process: the command's JSON output;
//      - aws_access_key_id, aws_secret_access_key, aws_session_token;
//      a profile further down a source_profile chain that has static keys
//      uses them, as the SDKs do;
//   3. web identity: AWS_WEB_IDENTITY_TOKEN_FILE for AWS_ROLE_ARN (session
//      name AWS_ROLE_SESSION_NAME);
//   4. container credentials: AWS_CONTAINER_CREDENTIALS_RELATIVE_URI on
//      169.254.170.2, or AWS_CONTAINER_CREDENTIALS_FULL_URI (HTTPS, or HTTP to
//      a loopback or container-agent address), with the authorization token
//      of AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE or _TOKEN;
//   5. instance metadata: IMDSv2, falling back to IMDSv1 when the token
//      request is refused (403, 404, 405) unless AWS_EC2_METADATA_V1_DISABLED;
//      endpoint AWS_EC2_METADATA_SERVICE_ENDPOINT or by
//      AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE (IPv4, IPv6);
//      AWS_EC2_METADATA_DISABLED=true turns it off.
//
// STS requests go to AWS_ENDPOINT_URL_STS, else the configured region's STS
// endpoint; the SSO portal to AWS_ENDPOINT_URL_SSO, else the portal of
// sso_region.
//
// A source that is not configured is skipped; the first configured source
// decides. Static keys are read anew on every call. Credentials with an
// expiration (roles, SSO, credential_process, container, instance metadata)
// are kept by the provider until five minutes before they expire and fetched
// anew then, so a long run never signs with expired credentials and does not
// start a command or ask STS for every request. Keys, secrets, tokens and
// the output of credential_process never appear in a log line or an error
// text. AwsCredentialProvider is safe to share between coroutines and threads.
//
// The worker's provider asks the chain up to kMaxAttempts times; the
// companion tools' (CredentialWaits::FailFast) asks once, and a chain that
// finds nothing fails with kNoCredentials and what each source lacked, a
// profile named by AWS_PROFILE that no file has among them.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/transport.h"
#include "target/credential_waits.h"
#include "target/s3/sigv4.h"
#include "util/clock.h"
#include "util/error.h"

namespace dravik {

using Credential = sigv4::Credentials;

/// The text of the cause when no credentials were found.
inline constexpr std::string_view kCredentialsNotAvailable = "credentials not available (use AWS env or config)";

/// How the error of a FailFast provider whose chain found nothing starts;
/// the sources it tried follow, each with what it lacked.
inline constexpr std::string_view kNoCredentials = "no AWS credentials: tried ";

/// Credentials and the source of the chain that gave them, in words that
/// carry no secret: "environment (AWS_ACCESS_KEY_ID)", "shared files,
/// profile prod (credential_process)", "instance metadata (http://...)".
struct ResolvedCredential {
  Credential credential;
  std::string source;
};

/// One resolution of the default chain, without retries and without a
/// cache. `send` carries every request (STS, SSO, container, instance
/// metadata); `clock` tells whether cached tokens have expired and stamps
/// signatures and session names.
boost::asio::awaitable<Result<Credential>> resolve_default_credentials(const std::shared_ptr<http::Transport>& send,
                                                                       std::shared_ptr<Clock> clock);

namespace aws {
class CredentialCache;
}

struct AwsCredentialOptions {
  std::shared_ptr<http::Transport> send;  ///< for container and instance-metadata requests
  /// Waits between attempts, decides when credentials expire, stamps
  /// signatures and session names.
  std::shared_ptr<Clock> clock;
  std::shared_ptr<http::Transport> service_send = {};  ///< for STS and SSO portal requests; empty: `send`
  /// How long a credential_process command may run before it is killed.
  std::chrono::milliseconds process_timeout{60000};
  CredentialWaits waits = CredentialWaits::Retry;
};

class AwsCredentialProvider {
 public:
  static constexpr int kMaxAttempts = 5;
  static constexpr std::chrono::seconds kRetryDelay{2};

  /// Production settings: short HTTP time-outs for the metadata endpoints,
  /// time from `clock`.
  explicit AwsCredentialProvider(std::shared_ptr<Clock> clock, CredentialWaits waits = CredentialWaits::Retry);
  explicit AwsCredentialProvider(AwsCredentialOptions options);

  /// Credentials from the default chain. Up to kMaxAttempts resolutions with
  /// a fixed kRetryDelay between them; after the last the error names the
  /// store "AwsCredentialProvider", its text ends in kCredentialsNotAvailable
  /// and its cause is the last attempt's failure.
  /// The WARN events carry the failed source's reason in a field `error`.
  ///
  /// With CredentialWaits::FailFast: one resolution, no wait and no WARN. A
  /// chain that finds nothing fails with kind NotFound and the text
  /// kNoCredentials followed by every source and what it lacked (an
  /// instance metadata endpoint that does not answer counts as finding
  /// nothing); a source that is configured but fails gives its own error
  /// under "AWS credentials".
  boost::asio::awaitable<Result<Credential>> get_credential() const;

  /// As get_credential, with the source that answered.
  boost::asio::awaitable<Result<ResolvedCredential>> resolve() const;

  /// Debug form: the bare name.
  std::string describe() const { return "AwsCredentialProvider"; }

 private:
  AwsCredentialOptions options_;
  std::shared_ptr<aws::CredentialCache> cache_;
};

}  // namespace dravik
