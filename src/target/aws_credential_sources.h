// The sources of the AWS default credential chain, one by one, and the cache
// that keeps credentials with an expiration until shortly before they expire.
// aws_credentials.cpp puts them together in the order AWS documents.
//
// Error texts name the source, the profile and what is wrong with it; they
// never carry a key, a token, or the output of a credential_process command.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/transport.h"
#include "target/aws_config.h"
#include "target/aws_credentials.h"
#include "util/async_mutex.h"
#include "util/clock.h"

namespace dravik::aws {

using TimePoint = std::chrono::system_clock::time_point;

/// A credential and, when its source says so, the time it stops working.
struct TimedCredential {
  Credential credential;
  std::optional<TimePoint> expires;
};

/// A source's answer: nullopt when the source is not configured (the chain
/// goes on), else its outcome (the chain stops there).
using SourceResult = std::optional<Result<TimedCredential>>;

/// Credentials by source, each kept until kRefreshMargin before it expires.
/// Only one fetch per source runs at a time: concurrent callers wait for it
/// rather than start their own. Safe from any thread.
class CredentialCache {
 public:
  static constexpr std::chrono::minutes kRefreshMargin{5};
  using Fetch = std::function<boost::asio::awaitable<Result<TimedCredential>>()>;

  /// The cached credential of `key` while it is fresh by `clock`'s UTC time,
  /// else fetch()'s answer, kept when it has an expiration beyond the margin
  /// (or none at all and `keep_without_expiry`). Failures are not kept.
  boost::asio::awaitable<Result<TimedCredential>> get(std::string key, std::shared_ptr<Clock> clock,
                                                      bool keep_without_expiry, Fetch fetch);

 private:
  std::optional<TimedCredential> fresh(const std::string& key, TimePoint now);
  std::shared_ptr<AsyncMutex> lock_of(const std::string& key);

  std::mutex mu_;
  std::map<std::string, TimedCredential> entries_;
  std::map<std::string, std::shared_ptr<AsyncMutex>> locks_;
};

/// What a source needs from its surroundings.
struct SourceContext {
  std::shared_ptr<http::Transport> send;          ///< container and instance metadata
  std::shared_ptr<http::Transport> service_send;  ///< STS and the SSO portal
  std::shared_ptr<Clock> clock;
  CredentialCache* cache = nullptr;  ///< nullptr: every call fetches anew
  std::chrono::milliseconds process_timeout{60000};

  /// The clock's UTC time.
  TimePoint now() const { return std::chrono::time_point_cast<TimePoint::duration>(clock->utc_now()); }

  /// fetch() through the cache, or directly without one.
  boost::asio::awaitable<Result<TimedCredential>> cached(std::string key, bool keep_without_expiry,
                                                         CredentialCache::Fetch fetch) const;
};

// --- STS ---------------------------------------------------------------

struct AssumeRoleParams {
  std::string role_arn;
  std::string session_name;
  std::optional<std::string> external_id;
  std::optional<int> duration_seconds;
};

struct StsEndpoint {
  std::string url;             ///< without a trailing "/"
  std::string signing_region;  ///< the region in the signature's scope
};

/// AWS_ENDPOINT_URL_STS, AWS_ENDPOINT_URL, else the regional endpoint of the
/// configured region, else the global one (signed for us-east-1).
StsEndpoint sts_endpoint();

/// The signed AssumeRole query-API request (POST, form body).
http::Request assume_role_request(const AssumeRoleParams& params, const Credential& source,
                                  const StsEndpoint& endpoint, TimePoint now);

/// The credentials of an STS answer (AssumeRole, AssumeRoleWithWebIdentity).
/// `what` starts the error texts, which quote STS's Code and Message cut
/// short and without any echo of `sent` (the secrets the request carried).
Result<TimedCredential> parse_sts_answer(const http::Response& response, std::string_view what,
                                         std::span<const std::string_view> sent);

/// Parameters by value: the coroutine may outlive the caller's copies.
boost::asio::awaitable<Result<TimedCredential>> assume_role(AssumeRoleParams params, Credential source,
                                                            const SourceContext& ctx);

// --- credential_process ------------------------------------------------

/// Splits a credential_process value into arguments as the AWS CLI does on
/// POSIX systems: white space separates words; single quotes keep their text
/// as is; double quotes keep it too, except that a backslash escapes "\" and
/// '"' there; outside quotes a backslash escapes any character. No variable,
/// glob or other shell expansion. Unclosed quotes are an error.
Result<std::vector<std::string>> split_command_line(std::string_view command);

/// The credentials a credential_process command wrote: a JSON object with
/// Version 1, AccessKeyId, SecretAccessKey, optional SessionToken and
/// Expiration (RFC 3339).
Result<TimedCredential> parse_process_output(std::string_view output);

/// What may be said of a failed command's standard error: only that it
/// wrote something and how much ("it wrote 31 bytes to standard error"), or
/// "" when it wrote nothing. Its words are never quoted: a helper that
/// prints "login as probe:Pw0rd failed" has put a secret there, and no
/// filter tells a short password from a plain word.
std::string stderr_summary(std::string_view err);

boost::asio::awaitable<Result<TimedCredential>> process_credentials(std::string command, const SourceContext& ctx);

// --- SSO ---------------------------------------------------------------

/// "<hex SHA-1 of the session name or start URL>.json"
std::string sso_cache_file_name(std::string_view session_or_start_url);

/// The seconds since the epoch of a cached token's expiresAt: RFC 3339, or
/// the same with "UTC" in place of the zone; nullopt when it is neither.
std::optional<std::int64_t> parse_sso_expiry(std::string_view text);

/// Whether the profile is an SSO profile (sso_session or sso_start_url).
bool is_sso_profile(const Settings& profile);

boost::asio::awaitable<Result<TimedCredential>> sso_credentials(std::string profile_name, Settings profile,
                                                                const ConfigFiles& files, const SourceContext& ctx);

// --- web identity ------------------------------------------------------

boost::asio::awaitable<Result<TimedCredential>> web_identity_credentials(std::string token_file,
                                                                         std::string role_arn,
                                                                         std::optional<std::string> session_name,
                                                                         const SourceContext& ctx);

// --- container and instance metadata -----------------------------------

/// nullopt when no container endpoint is configured.
boost::asio::awaitable<SourceResult> container_credentials(const SourceContext& ctx);

/// nullopt when instance metadata is turned off (AWS_EC2_METADATA_DISABLED).
/// IMDSv2 first; IMDSv1 when the token request is refused with 403, 404 or
/// 405, unless AWS_EC2_METADATA_V1_DISABLED or ec2_metadata_v1_disabled.
boost::asio::awaitable<SourceResult> instance_metadata_credentials(Settings profile, const SourceContext& ctx);

/// The instance metadata base URL: AWS_EC2_METADATA_SERVICE_ENDPOINT, the
/// profile's ec2_metadata_service_endpoint, else the address of the endpoint
/// mode (AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE or the profile's
/// ec2_metadata_service_endpoint_mode: IPv4, the default, or IPv6).
Result<std::string> instance_metadata_endpoint(const Settings& profile);

// --- shared helpers ----------------------------------------------------

/// The longest answer a credential endpoint (instance metadata, container,
/// STS, the SSO portal) may give; their real answers are a few KB. Longer
/// ones fail before they are parsed.
inline constexpr std::size_t kMaxCredentialAnswerBytes = 64 * 1024;
/// The error for an answer longer than that, or nothing.
Status check_answer_size(const http::Response& response, std::string_view what);

/// A profile or section setting, nullopt when absent or empty.
std::optional<std::string> setting(const Settings& s, const char* key);
std::string trim_copy(std::string_view s);
std::string without_trailing_slash(std::string s);
/// Whether a boolean setting's value is "true" (any case, blanks around).
bool is_true(const std::optional<std::string>& value);
/// A whole small file (token files, SSO cache), trimmed of white space.
Result<std::string> read_token_file(const std::string& path);
/// A unique default session name for roles that name none.
std::string default_session_name(TimePoint now);

}  // namespace dravik::aws
