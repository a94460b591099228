#include "target/aws_credentials.h"

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/log.h"
#include "pipeline/cloud_error.h"
#include "target/aws_config.h"
#include "util/url.h"

namespace dravik {
namespace {

constexpr const char* kChainTarget = "dravik::aws::credentials";
constexpr const char* kContainerHost = "http://169.254.170.2";
constexpr const char* kImdsDefaultEndpoint = "http://169.254.169.254";
constexpr const char* kImdsTokenTtlSeconds = "21600";
constexpr const char* kStsApiVersion = "2011-06-15";

// A source's answer: not configured (try the next), or its outcome.
using SourceResult = std::optional<Result<Credential>>;

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string trim_copy(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string form_encode(std::string_view s) { return sigv4::uri_encode(s, false); }

std::string without_trailing_slash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

SourceResult from_environment() {
  auto id = aws::env("AWS_ACCESS_KEY_ID");
  auto secret = aws::env("AWS_SECRET_ACCESS_KEY");
  if (!id || !secret) return std::nullopt;
  return Result<Credential>(Credential{*id, *secret, aws::env("AWS_SESSION_TOKEN")});
}

SourceResult from_profile(const std::map<std::string, std::string>& profile) {
  auto get = [&](const char* key) -> std::optional<std::string> {
    auto it = profile.find(key);
    if (it == profile.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
  auto id = get("aws_access_key_id");
  auto secret = get("aws_secret_access_key");
  if (id && secret) return Result<Credential>(Credential{*id, *secret, get("aws_session_token")});
  for (const char* unsupported : {"credential_process", "sso_session", "sso_start_url", "source_profile"}) {
    if (get(unsupported)) {
      return Result<Credential>(Error::other(fmt::format("profile setting {} is not supported", unsupported)));
    }
  }
  return std::nullopt;
}

Result<Credential> parse_sts_response(const http::Response& response) {
  if (response.status != 200) {
    const std::string code = std::string(extract_xml_tag(response.body, "Code").value_or(""));
    const std::string message = std::string(extract_xml_tag(response.body, "Message").value_or(""));
    return Error::other(fmt::format("web identity: STS answered status {}: {}: {}", response.status, code, message));
  }
  auto id = extract_xml_tag(response.body, "AccessKeyId");
  auto secret = extract_xml_tag(response.body, "SecretAccessKey");
  auto token = extract_xml_tag(response.body, "SessionToken");
  if (!id || !secret || id->empty() || secret->empty()) {
    return Error::invalid_data("web identity: STS answer has no credentials");
  }
  return Credential{trim_copy(*id), trim_copy(*secret),
                    token ? std::optional<std::string>(trim_copy(*token)) : std::nullopt};
}

boost::asio::awaitable<SourceResult> from_web_identity(const aws::HttpSend& send,
                                                       const std::map<std::string, std::string>& profile) {
  auto token_file = aws::env("AWS_WEB_IDENTITY_TOKEN_FILE");
  auto role_arn = aws::env("AWS_ROLE_ARN");
  auto session_name = aws::env("AWS_ROLE_SESSION_NAME");
  if (!token_file || !role_arn) {
    auto f = profile.find("web_identity_token_file");
    auto r = profile.find("role_arn");
    if (f == profile.end() || r == profile.end()) co_return std::nullopt;
    token_file = f->second;
    role_arn = r->second;
    if (auto s = profile.find("role_session_name"); s != profile.end()) session_name = s->second;
  }
  auto token = read_file(*token_file);
  if (!token) co_return Result<Credential>(Error::io("web identity: cannot read the token file"));
  if (!session_name) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    session_name = fmt::format("dravik-{}", std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  }

  std::string endpoint;
  if (auto e = aws::env("AWS_ENDPOINT_URL_STS")) {
    endpoint = *e;
  } else if (auto g = aws::env("AWS_ENDPOINT_URL")) {
    endpoint = *g;
  } else if (auto region = aws::configured_region()) {
    endpoint = fmt::format("https://sts.{}.{}", *region, aws::kServiceDomain);
  } else {
    endpoint = fmt::format("https://sts.{}", aws::kServiceDomain);
  }

  http::Request req;
  req.method = "POST";
  req.url = without_trailing_slash(endpoint) + "/";
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/xml"}};
  req.body = fmt::format("Action=AssumeRoleWithWebIdentity&Version={}&RoleArn={}&RoleSessionName={}&WebIdentityToken={}",
                         kStsApiVersion, form_encode(*role_arn), form_encode(*session_name),
                         form_encode(trim_copy(*token)));
  auto response = co_await send(std::move(req));
  if (!response) co_return Result<Credential>(Error::other("web identity: STS request failed").with_cause(response.error()));
  co_return parse_sts_response(*response);
}

// Container and instance metadata answer with the same JSON shape.
Result<Credential> parse_credentials_json(std::string_view source, const std::string& body) {
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (!json.is_object()) return Error::invalid_data(fmt::format("{}: answer is not a JSON object", source));
  if (json.contains("Code") && json["Code"].is_string() && json["Code"] != "Success") {
    return Error::other(fmt::format("{}: answer code {}", source, json["Code"].get<std::string>()));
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
  return Credential{*id, *secret, str("Token")};
}

bool allowed_full_uri(const std::string& uri) {
  auto url = parse_url(uri);
  if (!url) return false;
  if (url->scheme() == "https") return true;
  if (url->scheme() != "http" || !url->host()) return false;
  const std::string& host = *url->host();
  return host == "localhost" || host.rfind("127.", 0) == 0 || host == "[::1]" || host == "169.254.170.2" ||
         host == "169.254.170.23" || host == "[fd00:ec2::23]";
}

boost::asio::awaitable<SourceResult> from_container(const aws::HttpSend& send) {
  std::string url;
  if (auto relative = aws::env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI")) {
    url = std::string(kContainerHost) + (relative->front() == '/' ? "" : "/") + *relative;
  } else if (auto full = aws::env("AWS_CONTAINER_CREDENTIALS_FULL_URI")) {
    if (!allowed_full_uri(*full)) {
      co_return Result<Credential>(
          Error::invalid_input("container credentials: full URI must use HTTPS or a loopback host"));
    }
    url = *full;
  } else {
    co_return std::nullopt;
  }
  http::Request req;
  req.url = url;
  req.headers = {{"Accept", "application/json"}};
  std::optional<std::string> auth;
  if (auto file = aws::env("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE")) {
    auth = read_file(*file);
    if (!auth) co_return Result<Credential>(Error::io("container credentials: cannot read the token file"));
    auth = trim_copy(*auth);
  } else {
    auth = aws::env("AWS_CONTAINER_AUTHORIZATION_TOKEN");
  }
  if (auth) req.headers.emplace_back("Authorization", *auth);
  auto response = co_await send(std::move(req));
  if (!response) {
    co_return Result<Credential>(Error::other("container credentials: request failed").with_cause(response.error()));
  }
  if (response->status != 200) {
    co_return Result<Credential>(Error::other(fmt::format("container credentials: status {}", response->status)));
  }
  co_return parse_credentials_json("container credentials", response->body);
}

boost::asio::awaitable<SourceResult> from_instance_metadata(const aws::HttpSend& send) {
  if (auto disabled = aws::env("AWS_EC2_METADATA_DISABLED"); disabled && lower(trim_copy(*disabled)) == "true") {
    co_return std::nullopt;
  }
  const std::string base =
      without_trailing_slash(aws::env("AWS_EC2_METADATA_SERVICE_ENDPOINT").value_or(kImdsDefaultEndpoint));

  http::Request token_req;
  token_req.method = "PUT";
  token_req.url = base + "/latest/api/token";
  token_req.headers = {{"x-aws-ec2-metadata-token-ttl-seconds", kImdsTokenTtlSeconds}};
  auto token = co_await send(std::move(token_req));
  if (!token) co_return Result<Credential>(Error::other("instance metadata: token request failed").with_cause(token.error()));
  if (token->status != 200 || token->body.empty()) {
    co_return Result<Credential>(Error::other(fmt::format("instance metadata: token status {}", token->status)));
  }
  const std::string session = trim_copy(token->body);

  auto get = [&](std::string path) -> boost::asio::awaitable<Result<http::Response>> {
    http::Request req;
    req.url = base + path;
    req.headers = {{"x-aws-ec2-metadata-token", session}};
    co_return co_await send(std::move(req));
  };
  const std::string creds_path = "/latest/meta-data/iam/security-credentials/";
  auto role = co_await get(creds_path);
  if (!role) co_return Result<Credential>(Error::other("instance metadata: role request failed").with_cause(role.error()));
  if (role->status != 200) {
    co_return Result<Credential>(Error::other(fmt::format("instance metadata: role status {}", role->status)));
  }
  const std::string role_name = trim_copy(std::string_view(role->body).substr(0, role->body.find('\n')));
  if (role_name.empty()) co_return Result<Credential>(Error::other("instance metadata: no instance role"));
  auto creds = co_await get(creds_path + sigv4::uri_encode(role_name, false));
  if (!creds) {
    co_return Result<Credential>(Error::other("instance metadata: credentials request failed").with_cause(creds.error()));
  }
  if (creds->status != 200) {
    co_return Result<Credential>(Error::other(fmt::format("instance metadata: credentials status {}", creds->status)));
  }
  co_return parse_credentials_json("instance metadata", creds->body);
}

}  // namespace

boost::asio::awaitable<Result<Credential>> resolve_default_credentials(const aws::HttpSend& send) {
  if (auto r = from_environment()) co_return std::move(*r);
  const auto profile = aws::load_profile();
  if (auto r = from_profile(profile)) co_return std::move(*r);
  if (auto r = co_await from_web_identity(send, profile)) co_return std::move(*r);
  if (auto r = co_await from_container(send)) co_return std::move(*r);
  if (auto r = co_await from_instance_metadata(send)) co_return std::move(*r);
  co_return Error::not_found("no source of the default chain is configured");
}

boost::asio::awaitable<Result<Credential>> AwsCredentialProvider::get_credential() const {
  for (int attempt = 1;; ++attempt) {
    DLOG_DEBUG("dravik::target", "loading AWS credentials (default chain)", log::f("attempt", attempt),
               log::f("max", kMaxAttempts));
    auto credential = co_await resolve_default_credentials(options_.send);
    if (credential) {
      DLOG_DEBUG("dravik::target", "AWS credentials loaded", log::f("attempt", attempt));
      co_return credential;
    }
    // The source's error only says which lookup failed; it never reaches the caller.
    DLOG_TRACE(kChainTarget, "credential chain failed", log::f("error", credential.error().chain_text()));
    if (attempt >= kMaxAttempts) {
      DLOG_WARN("dravik::target", "credentials not available after all attempts", log::f("attempt", attempt));
      co_return Error(ErrorKind::Other,
                      fmt::format("Generic {} error: {}", describe(), kCredentialsNotAvailable),
                      Error::other(std::string(kCredentialsNotAvailable)));
    }
    DLOG_WARN("auth", "credentials not available, retrying after delay", log::f("attempt", attempt),
              log::f("max", kMaxAttempts), log::f("delay_secs", kRetryDelay.count()));
    co_await options_.sleep(std::chrono::duration_cast<std::chrono::milliseconds>(kRetryDelay));
  }
}

}  // namespace dravik
