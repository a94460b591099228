// STS: AssumeRole for assume-role profiles and AssumeRoleWithWebIdentity,
// both through the query API with form-encoded bodies.
#include <fmt/format.h>

#include "target/aws_credential_sources.h"
#include "util/redact.h"
#include "util/text.h"
#include "util/time.h"
#include "util/url.h"

namespace dravik::aws {
namespace {

constexpr const char* kStsApiVersion = "2011-06-15";
constexpr const char* kGlobalSigningRegion = "us-east-1";
constexpr const char* kFormContentType = "application/x-www-form-urlencoded";
// AWS error codes are short words; anything longer is not one.
constexpr std::size_t kMaxCodeBytes = 64;

// Percent-encodes a value so that characters such as '&' and '=' cannot split the form body; the
// ':' in a role ARN becomes "%3A".
std::string form_encode(std::string_view s) { return sigv4::uri_encode(s, false); }

// The Host header a client sends for `url`: host, and the port unless it is
// the scheme's default (which the URL parser already leaves out).
std::string host_header(const std::string& url) {
  // An unparsable URL gives an empty string. Port 8080 on localhost gives "localhost:8080", while
  // an HTTPS URL with port 443 gives the bare host.
  auto parsed = parse_url(url);
  if (!parsed || !parsed->host()) return {};
  std::string host = *parsed->host();
  if (parsed->port()) host += fmt::format(":{}", *parsed->port());
  return host;
}

// Unreadable text gives `nullopt`, so the credentials are still returned, but without a known
// expiration.
std::optional<TimePoint> parse_expiration(std::string_view text) {
  auto secs = parse_rfc3339(trim_copy(text));
  if (!secs) return std::nullopt;
  return TimePoint(std::chrono::seconds(*secs));
}

}  // namespace

// The service-specific override wins over the general one, then comes the regional endpoint, then
// the global one. An overridden URL is still paired with the configured region, because the
// signature needs a region whatever the host is; without one, the global signing region is used.
StsEndpoint sts_endpoint() {
  const auto region = configured_region();
  const std::string signing_region = region.value_or(kGlobalSigningRegion);
  if (auto e = env("AWS_ENDPOINT_URL_STS")) return {without_trailing_slash(*e), signing_region};
  if (auto g = env("AWS_ENDPOINT_URL")) return {without_trailing_slash(*g), signing_region};
  if (region) return {fmt::format("https://sts.{}.{}", *region, kServiceDomain), *region};
  return {fmt::format("https://sts.{}", kServiceDomain), kGlobalSigningRegion};
}

// Builds the complete signed request without sending it. `source` signs, and `now` becomes the
// signing time, so a request should be sent soon after it is built and not stored for reuse.
http::Request assume_role_request(const AssumeRoleParams& params, const Credential& source,
                                  const StsEndpoint& endpoint, TimePoint now) {
  // Parameters in the order of the API's own serializers.
  std::string body = fmt::format("Action=AssumeRole&Version={}&RoleArn={}&RoleSessionName={}", kStsApiVersion,
                                 form_encode(params.role_arn), form_encode(params.session_name));
  if (params.duration_seconds) body += fmt::format("&DurationSeconds={}", *params.duration_seconds);
  if (params.external_id) body += "&ExternalId=" + form_encode(*params.external_id);

  const std::string host = host_header(endpoint.url);
  // The signature covers the hash of the body and these two headers. The body must therefore be
  // final by this point, and the host and content type sent below must match the signed values
  // exactly, or STS rejects the request.
  sigv4::Request to_sign{"POST", "/", {}, {{"host", host}, {"content-type", kFormContentType}}, sigv4::sha256_hex(body)};
  sigv4::Options options{endpoint.signing_region, "sts", now};
  const sigv4::Signed sig = sigv4::sign(to_sign, source, options);

  http::Request req;
  req.method = "POST";
  req.url = endpoint.url + "/";
  req.headers = {{"Host", host}, {"Content-Type", kFormContentType}};
  for (const auto& header : sig.headers) req.headers.push_back(header);
  req.body = std::move(body);
  return req;
}

Result<TimedCredential> parse_sts_answer(const http::Response& response, std::string_view what,
                                         std::span<const std::string_view> sent) {
  if (Status size = check_answer_size(response, what); !size) return size.error();
  if (response.status != 200) {
    const std::string code = quoted_answer(extract_xml_tag(response.body, "Code").value_or(""), sent, kMaxCodeBytes);
    const std::string message = quoted_answer(extract_xml_tag(response.body, "Message").value_or(""), sent);
    return Error::other(fmt::format("{}: STS answered status {}: {}: {}", what, response.status, code, message));
  }
  auto id = extract_xml_tag(response.body, "AccessKeyId");
  auto secret = extract_xml_tag(response.body, "SecretAccessKey");
  auto token = extract_xml_tag(response.body, "SessionToken");
  if (!id || !secret || trim_copy(*id).empty() || trim_copy(*secret).empty()) {
    return Error::invalid_data(fmt::format("{}: STS answer has no credentials", what));
  }
  TimedCredential out{Credential{trim_copy(*id), trim_copy(*secret),
                                 token ? std::optional<std::string>(trim_copy(*token)) : std::nullopt},
                      std::nullopt};
  if (auto expiration = extract_xml_tag(response.body, "Expiration")) out.expires = parse_expiration(*expiration);
  return out;
}

boost::asio::awaitable<Result<TimedCredential>> assume_role(AssumeRoleParams params, Credential source,
                                                            const SourceContext& ctx) {
  const std::string what = fmt::format("assume role {}", params.role_arn);
  http::Request req = assume_role_request(params, source, sts_endpoint(), ctx.now());
  auto response = co_await ctx.service_send->async_send(std::move(req));
  if (!response) co_return Error::other(fmt::format("{}: STS request failed", what)).with_cause(response.error());
  const std::string token = source.session_token.value_or("");
  const std::string_view sent[] = {source.secret_access_key, token, source.access_key_id};
  co_return parse_sts_answer(*response, what, sent);
}

boost::asio::awaitable<Result<TimedCredential>> web_identity_credentials(std::string token_file, std::string role_arn,
                                                                         std::optional<std::string> session_name,
                                                                         const SourceContext& ctx) {
  auto token = read_token_file(token_file);
  if (!token) co_return Error::io("web identity: cannot read the token file").with_cause(token.error());
  if (!session_name) session_name = default_session_name(ctx.now());

  http::Request req;
  req.method = "POST";
  req.url = sts_endpoint().url + "/";
  req.headers = {{"Content-Type", kFormContentType}, {"Accept", "application/xml"}};
  req.body = fmt::format("Action=AssumeRoleWithWebIdentity&Version={}&RoleArn={}&RoleSessionName={}&WebIdentityToken={}",
                         kStsApiVersion, form_encode(role_arn), form_encode(*session_name), form_encode(*token));
  auto response = co_await ctx.service_send->async_send(std::move(req));
  if (!response) co_return Error::other("web identity: STS request failed").with_cause(response.error());
  const std::string_view sent[] = {*token};
  co_return parse_sts_answer(*response, "web identity", sent);
}

}  // namespace dravik::aws
