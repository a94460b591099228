// The container credential endpoint (ECS, EKS Pod Identity) and the EC2
// instance metadata service, which answer with the same JSON shape.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "target/aws_credential_sources.h"
#include "util/redact.h"
#include "util/text.h"
#include "util/time.h"
#include "util/url.h"

namespace dravik::aws {
namespace {

constexpr const char* kContainerHost = "http://169.254.170.2";
constexpr const char* kImdsIpv4Endpoint = "http://169.254.169.254";
constexpr const char* kImdsIpv6Endpoint = "http://[fd00:ec2::254]";
constexpr const char* kImdsTokenTtlSeconds = "21600";
constexpr const char* kImdsCredentialsPath = "/latest/meta-data/iam/security-credentials/";
// The endpoints' codes are short words ("Success"); anything longer is not one.
constexpr std::size_t kMaxCodeBytes = 64;

// The answer's credentials; `sent` are the secrets of the request, never
// quoted back from the answer.
Result<TimedCredential> parse_credentials_json(std::string_view source, const http::Response& response,
                                               std::span<const std::string_view> sent) {
  if (Status size = check_answer_size(response, source); !size) return size.error();
  auto json = nlohmann::json::parse(response.body, nullptr, false);
  if (!json.is_object()) return Error::invalid_data(fmt::format("{}: answer is not a JSON object", source));
  if (json.contains("Code") && json["Code"].is_string() && json["Code"] != "Success") {
    return Error::other(
        fmt::format("{}: answer code {}", source, quoted_answer(json["Code"].get<std::string>(), sent, kMaxCodeBytes)));
  }
  auto str = [&](const char* key) -> std::optional<std::string> {
    if (!json.contains(key) || !json[key].is_string()) return std::nullopt;
    return json[key].get<std::string>();
  };
  auto id = str("AccessKeyId");
  auto secret = str("SecretAccessKey");
  if (!id || !secret || id->empty() || secret->empty()) {
    return Error::invalid_data(fmt::format("{}: answer has no credentials", source));
  }
  TimedCredential out{Credential{*id, *secret, str("Token")}, std::nullopt};
  // Without a readable expiration the credentials are fetched anew each time.
  if (auto expiration = str("Expiration")) {
    if (auto secs = parse_rfc3339(*expiration)) out.expires = TimePoint(std::chrono::seconds(*secs));
  }
  return out;
}

// An unparsable URI is refused. HTTPS passes with any host, plain HTTP only with the hosts
// compared below, where IPv6 addresses keep their brackets.
bool allowed_full_uri(const std::string& uri) {
  auto url = parse_url(uri);
  if (!url) return false;
  if (url->scheme() == "https") return true;
  if (url->scheme() != "http" || !url->host()) return false;
  const std::string& host = *url->host();
  return host == "localhost" || host.rfind("127.", 0) == 0 || host == "[::1]" || host == "169.254.170.2" ||
         host == "169.254.170.23" || host == "[fd00:ec2::23]";
}

boost::asio::awaitable<Result<TimedCredential>> fetch_container(std::string url, const SourceContext& ctx) {
  http::Request req;
  req.url = std::move(url);
  req.headers = {{"Accept", "application/json"}};
  std::optional<std::string> auth;
  if (auto file = env("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE")) {
    auto text = read_token_file(*file);
    if (!text) co_return Error::io("container credentials: cannot read the token file").with_cause(text.error());
    auth = std::move(*text);
  } else {
    auth = env("AWS_CONTAINER_AUTHORIZATION_TOKEN");
  }
  if (auth) req.headers.emplace_back("Authorization", *auth);
  auto response = co_await ctx.send->async_send(std::move(req));
  if (!response) co_return Error::other("container credentials: request failed").with_cause(response.error());
  if (response->status != 200) {
    co_return Error::other(fmt::format("container credentials: status {}", response->status));
  }
  const std::string sent_token = auth.value_or("");
  const std::string_view sent[] = {sent_token};
  co_return parse_credentials_json("container credentials", *response, sent);
}

boost::asio::awaitable<Result<TimedCredential>> fetch_instance_metadata(std::string base, bool v1_allowed,
                                                                        const SourceContext& ctx) {
  http::Request token_req;
  token_req.method = "PUT";
  token_req.url = base + "/latest/api/token";
  token_req.headers = {{"x-aws-ec2-metadata-token-ttl-seconds", kImdsTokenTtlSeconds}};
  auto token = co_await ctx.send->async_send(std::move(token_req));
  if (!token) co_return Error::other("instance metadata: token request failed").with_cause(token.error());
  std::optional<std::string> session;
  if (token->status == 200 && !trim_copy(token->body).empty()) {
    session = trim_copy(token->body);
  } else if (token->status == 403 || token->status == 404 || token->status == 405) {
    // An instance or proxy that does not offer IMDSv2 answers the token request so.
    if (!v1_allowed) {
      co_return Error::other(fmt::format(
          "instance metadata: token request refused with status {} and the IMDSv1 fallback is turned off",
          token->status));
    }
  } else {
    co_return Error::other(fmt::format("instance metadata: token status {}", token->status));
  }

  auto get = [&](std::string path) -> boost::asio::awaitable<Result<http::Response>> {
    http::Request req;
    req.url = base + path;
    if (session) req.headers = {{"x-aws-ec2-metadata-token", *session}};
    co_return co_await ctx.send->async_send(std::move(req));
  };
  auto role = co_await get(kImdsCredentialsPath);
  if (!role) co_return Error::other("instance metadata: role request failed").with_cause(role.error());
  if (role->status != 200) co_return Error::other(fmt::format("instance metadata: role status {}", role->status));
  const std::string role_name = trim_copy(std::string_view(role->body).substr(0, role->body.find('\n')));
  if (role_name.empty()) co_return Error::other("instance metadata: no instance role");
  auto creds = co_await get(kImdsCredentialsPath + sigv4::uri_encode(role_name, false));
  if (!creds) co_return Error::other("instance metadata: credentials request failed").with_cause(creds.error());
  if (creds->status != 200) {
    co_return Error::other(fmt::format("instance metadata: credentials status {}", creds->status));
  }
  const std::string sent_token = session.value_or("");
  const std::string_view sent[] = {sent_token};
  co_return parse_credentials_json("instance metadata", *creds, sent);
}

}  // namespace

// Returns `nullopt` when neither variable is set, which differs from an error: that means the
// source is configured but failed. The relative URI wins when both are set.
boost::asio::awaitable<SourceResult> container_credentials(const SourceContext& ctx) {
  std::string url;
  if (auto relative = env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI")) {
    // "v2/creds" and "/v2/creds" both become the container host followed by "/v2/creds".
    url = std::string(kContainerHost) + (relative->front() == '/' ? "" : "/") + *relative;
  } else if (auto full = env("AWS_CONTAINER_CREDENTIALS_FULL_URI")) {
    if (!allowed_full_uri(*full)) {
      co_return Result<TimedCredential>(
          Error::invalid_input("container credentials: full URI must use HTTPS or a loopback host"));
    }
    url = *full;
  } else {
    co_return std::nullopt;
  }
  // The authorization token is read anew with each fetch: agents rotate it.
  // Named, not a temporary of the co_await expression: g++ 12 mishandles those.
  CredentialCache::Fetch fetch = [url, &ctx] { return fetch_container(url, ctx); };
  std::string key = "container\n" + url;
  co_return co_await ctx.cached(std::move(key), false, std::move(fetch));
}

// An explicit endpoint wins over any mode, so an invalid mode goes unnoticed while one is set. For
// endpoint and mode alike the environment is asked before the profile, and with nothing set the
// IPv4 endpoint is used.
Result<std::string> instance_metadata_endpoint(const Settings& profile) {
  if (auto e = env("AWS_EC2_METADATA_SERVICE_ENDPOINT")) return without_trailing_slash(*e);
  if (auto e = setting(profile, "ec2_metadata_service_endpoint")) return without_trailing_slash(*e);
  auto mode = env("AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE");
  if (!mode) mode = setting(profile, "ec2_metadata_service_endpoint_mode");
  if (!mode) return std::string(kImdsIpv4Endpoint);
  const std::string m = ascii_lower(trim_copy(*mode));
  if (m == "ipv4") return std::string(kImdsIpv4Endpoint);
  if (m == "ipv6") return std::string(kImdsIpv6Endpoint);
  return Error::invalid_input("instance metadata: the endpoint mode must be IPv4 or IPv6");
}

boost::asio::awaitable<SourceResult> instance_metadata_credentials(Settings profile, const SourceContext& ctx) {
  // This test comes before the endpoint is worked out, so a bad endpoint mode causes no error
  // while the source is turned off.
  if (is_true(env("AWS_EC2_METADATA_DISABLED"))) co_return std::nullopt;
  auto base = instance_metadata_endpoint(profile);
  if (!base) co_return Result<TimedCredential>(base.error());
  auto v1_disabled = env("AWS_EC2_METADATA_V1_DISABLED");
  // The profile is read only if the variable is absent, so a variable set to "false" overrides a
  // profile that says "true".
  if (!v1_disabled) v1_disabled = setting(profile, "ec2_metadata_v1_disabled");
  const bool v1_allowed = !is_true(v1_disabled);
  const std::string url = *base;
  CredentialCache::Fetch fetch = [url, v1_allowed, &ctx] { return fetch_instance_metadata(url, v1_allowed, ctx); };
  std::string key = "imds\n" + url;
  co_return co_await ctx.cached(std::move(key), false, std::move(fetch));
}

}  // namespace dravik::aws
