// SSO (IAM Identity Center) profiles: the token that `aws sso login` left in
// ~/.aws/sso/cache is exchanged for role credentials at the portal's
// GetRoleCredentials. Logging in, and refreshing an expired token, stay with
// the AWS CLI: a backup service has nobody to open a browser.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "target/aws_credential_sources.h"
#include "target/s3/sigv4.h"
#include "util/time.h"

namespace dravik::aws {
namespace {

// `sso_config` returns this only when the required settings are present, so the code after it need
// not check for missing ones.
struct SsoConfig {
  std::string cache_id;     ///< session name, or the start URL of a legacy profile
  std::string login_hint;   ///< the CLI command that renews the token
  std::string region;
  std::string account_id;
  std::string role_name;
};

// Checks the settings before any file or network access. With `sso_session` the region comes from
// the shared section, otherwise from the profile itself; account and role come from the profile in
// both forms.
Result<SsoConfig> sso_config(const std::string& profile_name, const Settings& profile, const ConfigFiles& files) {
  const std::string what = fmt::format("SSO profile {}", profile_name);
  SsoConfig out;
  if (auto session = setting(profile, "sso_session")) {
    auto it = files.sso_sessions.find(*session);
    if (it == files.sso_sessions.end()) {
      return Error::invalid_input(fmt::format("{}: no [sso-session {}] section in the config file", what, *session));
    }
    auto region = setting(it->second, "sso_region");
    // The start URL must be present but its value is not kept: in this form the session name
    // identifies the cached token.
    if (!region || !setting(it->second, "sso_start_url")) {
      return Error::invalid_input(
          fmt::format("{}: [sso-session {}] needs sso_start_url and sso_region", what, *session));
    }
    out.cache_id = *session;
    out.login_hint = fmt::format("aws sso login --sso-session {}", *session);
    out.region = *region;
  } else {
    auto url = setting(profile, "sso_start_url");
    auto region = setting(profile, "sso_region");
    if (!url || !region) return Error::invalid_input(fmt::format("{}: needs sso_start_url and sso_region", what));
    out.cache_id = *url;
    out.login_hint = fmt::format("aws sso login --profile {}", profile_name);
    out.region = *region;
  }
  auto account = setting(profile, "sso_account_id");
  auto role = setting(profile, "sso_role_name");
  if (!account || !role) return Error::invalid_input(fmt::format("{}: needs sso_account_id and sso_role_name", what));
  out.account_id = *account;
  out.role_name = *role;
  return out;
}

// The service-specific variable wins over the general one, and the regional portal is used when
// neither is set. An override may end in a slash, which the caller strips.
std::string portal_endpoint(const std::string& region) {
  if (auto e = env("AWS_ENDPOINT_URL_SSO")) return *e;
  if (auto g = env("AWS_ENDPOINT_URL")) return *g;
  return fmt::format("https://portal.sso.{}.{}", region, kServiceDomain);
}

}  // namespace

std::optional<std::int64_t> parse_sso_expiry(std::string_view text) {
  // Some versions of the AWS CLI write the zone as "UTC" ("2023-02-03T22:03:19UTC").
  constexpr std::string_view kUtcSuffix = "UTC";
  if (text.ends_with(kUtcSuffix)) {
    std::string zulu(text.substr(0, text.size() - kUtcSuffix.size()));
    zulu += 'Z';
    return parse_rfc3339(zulu);
  }
  return parse_rfc3339(text);
}

// The CLI names its cache files by the same hash, so the argument must be the exact session name
// or start URL; even an added trailing slash leads to another file. The name is 40 hex digits plus
// ".json".
std::string sso_cache_file_name(std::string_view session_or_start_url) {
  return sigv4::sha1_hex(session_or_start_url) + ".json";
}

// One of the two settings is enough, even if the others are missing. An incomplete profile is thus
// still treated as SSO and gets the specific error from `sso_config`.
bool is_sso_profile(const Settings& profile) {
  return setting(profile, "sso_session").has_value() || setting(profile, "sso_start_url").has_value();
}

boost::asio::awaitable<Result<TimedCredential>> sso_credentials(std::string profile_name, Settings profile,
                                                                const ConfigFiles& files, const SourceContext& ctx) {
  auto config = sso_config(profile_name, profile, files);
  if (!config) co_return config.error();
  const std::string what = fmt::format("SSO profile {}", profile_name);
  const std::string login = fmt::format("log in with the AWS CLI: {}", config->login_hint);

  auto text = read_token_file(expand_home("~/.aws/sso/cache/" + sso_cache_file_name(config->cache_id)));
  if (!text) {
    if (text.error().kind() == ErrorKind::NotFound) {
      co_return Error(ErrorKind::NotFound, fmt::format("{}: no cached SSO token; {}", what, login));
    }
    // A cache that is there but cannot be used is not a missing login: say
    // what is wrong with the file (too large, not a regular file, unreadable).
    co_return Error(text.error().kind(), fmt::format("{}: the SSO token cache file cannot be used: {}", what,
                                                     text.error().message()));
  }
  auto cache = nlohmann::json::parse(*text, nullptr, false);
  const auto token = cache.is_object() ? cache.find("accessToken") : cache.end();
  const auto expires_at = cache.is_object() ? cache.find("expiresAt") : cache.end();
  if (!cache.is_object() || token == cache.end() || !token->is_string() || token->get_ref<const std::string&>().empty() ||
      expires_at == cache.end() || !expires_at->is_string()) {
    co_return Error::invalid_data(fmt::format("{}: the cached SSO token is unreadable; {}", what, login));
  }
  auto expiry = parse_sso_expiry(expires_at->get_ref<const std::string&>());
  if (!expiry) {
    co_return Error::invalid_data(
        fmt::format("{}: the cached SSO token's expiresAt is not a time; {}", what, login));
  }
  if (TimePoint(std::chrono::seconds(*expiry)) <= ctx.now()) {
    co_return Error::other(fmt::format("{}: the SSO token has expired; {}", what, login));
  }

  http::Request req;
  req.url = fmt::format("{}/federation/credentials?account_id={}&role_name={}",
                        without_trailing_slash(portal_endpoint(config->region)),
                        sigv4::uri_encode(config->account_id, false), sigv4::uri_encode(config->role_name, false));
  req.headers = {{"x-amz-sso_bearer_token", token->get<std::string>()}, {"Accept", "application/json"}};
  auto response = co_await ctx.service_send->async_send(std::move(req));
  if (!response) co_return Error::other(fmt::format("{}: portal request failed", what)).with_cause(response.error());
  if (response->status == 401 || response->status == 403) {
    co_return Error::other(
        fmt::format("{}: the SSO portal refused the cached token (status {}); {}", what, response->status, login));
  }
  if (response->status != 200) {
    co_return Error::other(fmt::format("{}: the SSO portal answered status {}", what, response->status));
  }
  if (Status size = check_answer_size(*response, what); !size) co_return size.error();
  auto json = nlohmann::json::parse(response->body, nullptr, false);
  const nlohmann::json* role = nullptr;
  if (json.is_object()) {
    if (auto it = json.find("roleCredentials"); it != json.end() && it->is_object()) role = &*it;
  }
  auto str = [&](const char* key) -> std::optional<std::string> {
    if (role == nullptr) return std::nullopt;
    auto it = role->find(key);
    if (it == role->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
  };
  auto id = str("accessKeyId");
  auto secret = str("secretAccessKey");
  if (!id || !secret) co_return Error::invalid_data(fmt::format("{}: the portal's answer has no credentials", what));
  TimedCredential out{Credential{*id, *secret, str("sessionToken")}, std::nullopt};
  if (auto it = role->find("expiration"); it != role->end() && it->is_number_integer()) {
    out.expires = TimePoint(std::chrono::milliseconds(it->get<std::int64_t>()));
  }
  co_return out;
}

}  // namespace dravik::aws
