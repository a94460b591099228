#include "target/aws_credentials.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "log/log.h"
#include "target/aws_credential_sources.h"
#include "util/read_file.h"
#include "util/text.h"
#include "util/url.h"

namespace dravik {
namespace aws {
namespace {

// Token files (web identity, container authorization, SSO cache) are small.
constexpr std::size_t kMaxTokenFileBytes = 64 * 1024;
// STS accepts 900 s to 12 h; the role's own limit may be lower.
constexpr int kMinRoleDuration = 900;
constexpr int kMaxRoleDuration = 43200;
// Longer source_profile chains are not a real set-up; the bound keeps a
// hostile config file from making a run walk it for long.
constexpr std::size_t kMaxProfileChain = 32;

// Half a pair counts as no keys at all, so callers go on to the next possibility instead of
// failing. The session token is optional.
std::optional<Credential> static_keys(const Settings& profile) {
  auto id = setting(profile, "aws_access_key_id");
  auto secret = setting(profile, "aws_secret_access_key");
  if (!id || !secret) return std::nullopt;
  return Credential{*id, *secret, setting(profile, "aws_session_token")};
}

// The cache keys below are never shown; they only tell sources apart, so
// that a changed setting (or rotated keys) never reuses older credentials.
std::string key_of(const Credential& c) {
  // The line breaks keep neighbouring parts apart; without them "AB" + "C" and "A" + "BC" would
  // give the same key.
  return fmt::format("{}\n{}\n{}", c.access_key_id, c.secret_access_key, c.session_token.value_or(""));
}

// The credentials below the roles of an assume-role chain.
struct Base {
  std::string key;
  std::function<boost::asio::awaitable<Result<TimedCredential>>()> fetch;
  bool keep_without_expiry = false;
  std::string what;  ///< the kind of source, for the operator: "static keys", "credential_process"
};

// What one resolution looked at: the source that answered, or what each
// source it passed over lacked. Names and paths come from the environment
// and the shared files and are made printable.
struct Trace {
  std::vector<std::string> tried;
  std::string source;
  bool nothing_found = false;     ///< every source was passed over
  bool last_source_failed = false;  ///< instance metadata, the last one, failed
};

// One assume-role step. The flag records that the session name was generated from the clock, in
// which case it has to stay out of the cache key.
struct Role {
  AssumeRoleParams params;
  bool default_session_name = false;
};

// Wraps an error as a source's answer. Unlike nullopt, which lets the chain go on, this stops it.
SourceResult fail(Error e) { return Result<TimedCredential>(std::move(e)); }

Base static_base(const Credential& c) {
  return Base{"static\n" + key_of(c),
              [c]() -> boost::asio::awaitable<Result<TimedCredential>> {
                co_return TimedCredential{c, std::nullopt};
              },
              false, "static keys"};
}

Result<Base> named_source(const std::string& profile_name, const std::string& source, const Settings& profile,
                          const SourceContext& ctx) {
  const std::string what = fmt::format("profile {}: credential_source {}", profile_name, source);
  if (source == "Environment") {
    auto id = env("AWS_ACCESS_KEY_ID");
    auto secret = env("AWS_SECRET_ACCESS_KEY");
    if (!id || !secret) {
      return Error::invalid_input(fmt::format("{}: AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY are not set", what));
    }
    Credential c{*id, *secret, env("AWS_SESSION_TOKEN")};
    return Base{"env\n" + key_of(c),
                [c]() -> boost::asio::awaitable<Result<TimedCredential>> {
                  co_return TimedCredential{c, std::nullopt};
                },
                false, "credential_source Environment"};
  }
  if (source == "Ec2InstanceMetadata" || source == "EcsContainer") {
    const bool imds = source == "Ec2InstanceMetadata";
    Base base;
    base.key = "named\n" + source;
    base.what = "credential_source " + source;
    base.fetch = [imds, what, profile, &ctx]() -> boost::asio::awaitable<Result<TimedCredential>> {
      auto got = imds ? co_await instance_metadata_credentials(profile, ctx) : co_await container_credentials(ctx);
      if (!got) {
        co_return Error::invalid_input(fmt::format(
            "{}: {}", what,
            imds ? "instance metadata is turned off (AWS_EC2_METADATA_DISABLED)" : "no container endpoint is set"));
      }
      co_return std::move(*got);
    };
    return base;
  }
  return Error::invalid_input(
      fmt::format("{}: unknown source (Environment, Ec2InstanceMetadata or EcsContainer)", what));
}

// The source of a profile that is not an assume-role step; nullopt when it
// has no credentials at all.
std::optional<Result<Base>> base_of(const std::string& name, const Settings& profile, const ConfigFiles& files,
                                    const SourceContext& ctx) {
  if (auto token_file = setting(profile, "web_identity_token_file")) {
    auto role_arn = setting(profile, "role_arn");
    if (!role_arn) {
      return Result<Base>(
          Error::invalid_input(fmt::format("profile {}: web_identity_token_file needs role_arn", name)));
    }
    auto session = setting(profile, "role_session_name");
    return Result<Base>(Base{fmt::format("web\n{}\n{}\n{}", *token_file, *role_arn, session.value_or("")),
                             [token_file = *token_file, role_arn = *role_arn, session, &ctx] {
                               return web_identity_credentials(token_file, role_arn, session, ctx);
                             },
                             false, "web_identity_token_file for role " + printable(*role_arn)});
  }
  if (is_sso_profile(profile)) {
    std::string key = "sso\n" + name;
    for (const char* k : {"sso_session", "sso_start_url", "sso_region", "sso_account_id", "sso_role_name"}) {
      key += "\n" + setting(profile, k).value_or("");
    }
    return Result<Base>(Base{std::move(key),
                             [name, profile, &files, &ctx] { return sso_credentials(name, profile, files, ctx); },
                             false, "SSO"});
  }
  if (auto command = setting(profile, "credential_process")) {
    // AWS documents output without an Expiration as credentials that do not expire.
    return Result<Base>(Base{"process\n" + *command,
                             [command = *command, &ctx] { return process_credentials(command, ctx); }, true,
                             "credential_process"});
  }
  if (auto keys = static_keys(profile)) return Result<Base>(static_base(*keys));
  return std::nullopt;
}

// The caller must have seen a non-empty role_arn, which is dereferenced unchecked below.
// `default_name` is set to whether the session name had to be generated.
Result<AssumeRoleParams> role_params(const std::string& name, const Settings& profile, const SourceContext& ctx,
                                     bool& default_name) {
  if (setting(profile, "mfa_serial")) {
    return Error::invalid_input(fmt::format(
        "profile {}: the role needs an MFA code (mfa_serial), which a backup service cannot ask anyone for; "
        "use a role without MFA, or a credential_process that supplies the credentials",
        name));
  }
  AssumeRoleParams params;
  params.role_arn = *setting(profile, "role_arn");
  auto session = setting(profile, "role_session_name");
  default_name = !session;
  params.session_name = session ? *session : default_session_name(ctx.now());
  params.external_id = setting(profile, "external_id");
  if (auto text = setting(profile, "duration_seconds")) {
    int value = 0;
    const char* end = text->data() + text->size();
    auto [p, ec] = std::from_chars(text->data(), end, value);
    // The whole text must be the number: "3600s" parses as 3600 but leaves p at the "s" and is
    // refused. Values too large for int are reported through ec.
    if (ec != std::errc() || p != end || value < kMinRoleDuration || value > kMaxRoleDuration) {
      return Error::invalid_input(fmt::format("profile {}: duration_seconds must be a whole number from {} to {}",
                                              name, kMinRoleDuration, kMaxRoleDuration));
    }
    params.duration_seconds = value;
  }
  return params;
}

// The selected profile, following source_profile as the SDKs do: the first
// profile is a role if it has role_arn; later profiles use their static keys
// when they have them, else they are roles again or a base source.
boost::asio::awaitable<SourceResult> from_profile(const ConfigFiles& files, const SourceContext& ctx, Trace& trace) {
  const std::string selected = selected_profile_name();
  if (files.profile(selected) == nullptr) {
    if (env("AWS_PROFILE")) {
      trace.tried.push_back(fmt::format("shared files (AWS_PROFILE names profile {}, which neither {} nor {} has)",
                                        printable(selected), printable(config_file_path()),
                                        printable(credentials_file_path())));
    } else {
      trace.tried.push_back(fmt::format("shared files (no profile {} in {} or {})", printable(selected),
                                        printable(config_file_path()), printable(credentials_file_path())));
    }
    co_return std::nullopt;
  }

  std::vector<std::string> visited;
  std::vector<Role> roles;
  std::optional<Base> base;
  std::string name = selected;
  while (!base) {
    const Settings* profile = files.profile(name);
    if (profile == nullptr) {
      co_return fail(Error::invalid_input(
          fmt::format("profile {}: source_profile {} does not exist", visited.back(), name)));
    }
    if (std::find(visited.begin(), visited.end(), name) != visited.end() || visited.size() >= kMaxProfileChain) {
      std::string path;
      for (const auto& v : visited) path += v + " -> ";
      co_return fail(Error::invalid_input(fmt::format("source_profile loop: {}{}", path, name)));
    }
    visited.push_back(name);
    if (visited.size() > 1) {
      if (auto keys = static_keys(*profile)) {
        base = static_base(*keys);
        base->what += " of profile " + printable(name);
        break;
      }
    }
    const bool is_role = setting(*profile, "role_arn") && !setting(*profile, "web_identity_token_file");
    if (!is_role) {
      auto b = base_of(name, *profile, files, ctx);
      if (!b) {
        if (visited.size() == 1) {  // a profile with settings but no credentials
          trace.tried.push_back(fmt::format("shared files (profile {} has no credentials)", printable(name)));
          co_return std::nullopt;
        }
        co_return fail(Error::invalid_input(fmt::format("profile {}: has no credentials", name)));
      }
      if (!*b) co_return fail(b->error());
      base = std::move(**b);
      if (visited.size() > 1) base->what += " of profile " + printable(name);
      break;
    }
    Role role;
    auto params = role_params(name, *profile, ctx, role.default_session_name);
    if (!params) co_return fail(params.error());
    role.params = std::move(*params);
    roles.push_back(std::move(role));
    auto source_profile = setting(*profile, "source_profile");
    auto credential_source = setting(*profile, "credential_source");
    if (source_profile && credential_source) {
      co_return fail(Error::invalid_input(
          fmt::format("profile {}: has both source_profile and credential_source; only one may be set", name)));
    }
    if (!source_profile && !credential_source) {
      co_return fail(Error::invalid_input(
          fmt::format("profile {}: role_arn needs source_profile or credential_source", name)));
    }
    if (credential_source) {
      auto b = named_source(name, *credential_source, *profile, ctx);
      if (!b) co_return fail(b.error());
      base = std::move(*b);
    } else if (*source_profile == name) {
      // A profile that names itself holds the keys for its own role.
      auto keys = static_keys(*profile);
      if (!keys) {
        co_return fail(Error::invalid_input(
            fmt::format("profile {}: is its own source_profile but has no aws_access_key_id", name)));
      }
      base = static_base(*keys);
    } else {
      name = *source_profile;
    }
  }

  std::string how;
  for (const Role& role : roles) how += fmt::format("role {} from ", printable(role.params.role_arn));
  trace.source = fmt::format("shared files, profile {} ({}{})", printable(selected), how, base->what);
  std::string key = base->key;
  CredentialCache::Fetch base_fetch = std::move(base->fetch);
  auto current = co_await ctx.cached(key, base->keep_without_expiry, std::move(base_fetch));
  if (!current) co_return fail(current.error());
  // The role nearest to the base is assumed first.
  for (auto it = roles.rbegin(); it != roles.rend(); ++it) {
    const Role& role = *it;
    key = fmt::format("role\n{}\n{}\n{}\n{}\n{}", role.params.role_arn,
                      role.default_session_name ? "" : role.params.session_name, role.params.external_id.value_or(""),
                      role.params.duration_seconds.value_or(0), key);
    const Credential source = current->credential;
    // Named, not a temporary of the co_await expression: g++ 12 mishandles those.
    CredentialCache::Fetch fetch = [params = role.params, source, &ctx] { return assume_role(params, source, ctx); };
    current = co_await ctx.cached(key, false, std::move(fetch));
    if (!current) co_return fail(current.error());
  }
  co_return std::move(current);
}

// What is missing of a pair of variables a source needs.
std::string unset_of(const char* first, const char* second) {
  const bool has_first = env(first).has_value();
  const bool has_second = env(second).has_value();
  if (!has_first && !has_second) return fmt::format("{} and {} not set", first, second);
  return fmt::format("{} not set", has_first ? second : first);
}

boost::asio::awaitable<SourceResult> from_web_identity_env(const SourceContext& ctx, Trace& trace) {
  auto token_file = env("AWS_WEB_IDENTITY_TOKEN_FILE");
  auto role_arn = env("AWS_ROLE_ARN");
  if (!token_file || !role_arn) {
    trace.tried.push_back(
        fmt::format("web identity ({})", unset_of("AWS_WEB_IDENTITY_TOKEN_FILE", "AWS_ROLE_ARN")));
    co_return std::nullopt;
  }
  trace.source = "web identity (AWS_WEB_IDENTITY_TOKEN_FILE for role " + printable(*role_arn) + ")";
  auto session = env("AWS_ROLE_SESSION_NAME");
  CredentialCache::Fetch fetch = [token_file = *token_file, role_arn = *role_arn, session, &ctx] {
    return web_identity_credentials(token_file, role_arn, session, ctx);
  };
  const std::string key = fmt::format("web\n{}\n{}\n{}", *token_file, *role_arn, session.value_or(""));
  co_return co_await ctx.cached(key, false, std::move(fetch));
}

SourceResult from_environment(Trace& trace) {
  auto id = env("AWS_ACCESS_KEY_ID");
  auto secret = env("AWS_SECRET_ACCESS_KEY");
  if (!id || !secret) {
    trace.tried.push_back(fmt::format("environment ({})", unset_of("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY")));
    return std::nullopt;
  }
  trace.source = "environment (AWS_ACCESS_KEY_ID)";
  return Result<TimedCredential>(TimedCredential{Credential{*id, *secret, env("AWS_SESSION_TOKEN")}, std::nullopt});
}

boost::asio::awaitable<Result<TimedCredential>> resolve_chain(const SourceContext& ctx, Trace& trace) {
  if (auto r = from_environment(trace)) co_return std::move(*r);
  const ConfigFiles files = load_config_files();
  if (auto r = co_await from_profile(files, ctx, trace)) co_return std::move(*r);
  if (auto r = co_await from_web_identity_env(ctx, trace)) co_return std::move(*r);
  // Only the variable's name: a full URI may carry what its agent wants kept.
  trace.source = env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI") ? "container (AWS_CONTAINER_CREDENTIALS_RELATIVE_URI)"
                                                               : "container (AWS_CONTAINER_CREDENTIALS_FULL_URI)";
  if (auto r = co_await container_credentials(ctx)) co_return std::move(*r);
  trace.tried.push_back(fmt::format(
      "container ({})", unset_of("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "AWS_CONTAINER_CREDENTIALS_FULL_URI")));
  const Settings* selected = files.profile(selected_profile_name());
  Settings selected_settings = selected ? *selected : Settings{};
  auto endpoint = instance_metadata_endpoint(selected_settings);
  // An endpoint set by hand may carry a login in its URL.
  trace.source = "instance metadata (" + printable(redact_url(endpoint ? *endpoint : std::string())) + ")";
  if (auto r = co_await instance_metadata_credentials(std::move(selected_settings), ctx)) {
    trace.last_source_failed = !*r;
    co_return std::move(*r);
  }
  trace.tried.push_back("instance metadata (turned off by AWS_EC2_METADATA_DISABLED)");
  trace.source.clear();
  trace.nothing_found = true;
  co_return Error::not_found("no source of the default chain is configured");
}

}  // namespace

// An empty value counts as absent, so callers may rely on a returned string having at least one
// character.
std::optional<std::string> setting(const Settings& s, const char* key) {
  auto it = s.find(key);
  if (it == s.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

std::string trim_copy(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::string without_trailing_slash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// No other spelling is accepted: " True " gives true, while "1", "yes" and an absent value give
// false.
bool is_true(const std::optional<std::string>& value) { return value && ascii_lower(trim_copy(*value)) == "true"; }

Result<std::string> read_token_file(const std::string& path) {
  auto text = read_small_file(path, kMaxTokenFileBytes);
  if (!text) return text.error();
  // Token files often end in a line break, which must not become part of the token.
  return trim_copy(*text);
}

Status check_answer_size(const http::Response& response, std::string_view what) {
  if (response.body.size() <= kMaxCredentialAnswerBytes) return {};
  return Error(ErrorKind::TooLarge, fmt::format("{}: the answer is larger than {} bytes", what, kMaxCredentialAnswerBytes));
}

// The number is the milliseconds since the epoch, so the name changes from call to call;
// from_profile therefore keeps it out of its cache keys.
std::string default_session_name(TimePoint now) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return fmt::format("dravik-{}", ms);
}

// Returns a copy, because another thread may replace or erase the entry as soon as mu_ is
// released.
std::optional<TimedCredential> CredentialCache::fresh(const std::string& key, TimePoint now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // With an expiry of 12:00 and the margin of 5 minutes, the entry serves until just before 11:55;
  // at 11:55 it is erased. An entry without an expiry stays.
  if (it->second.expires && *it->second.expires - kRefreshMargin <= now) {
    entries_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

// One mutex per key, made on first use and kept for the life of the cache, so all callers of a key
// meet at the same one.
std::shared_ptr<AsyncMutex> CredentialCache::lock_of(const std::string& key) {
  std::lock_guard lock(mu_);
  auto& slot = locks_[key];
  if (!slot) slot = std::make_shared<AsyncMutex>();
  return slot;
}

boost::asio::awaitable<Result<TimedCredential>> CredentialCache::get(std::string key, std::shared_ptr<Clock> clock,
                                                                     bool keep_without_expiry, Fetch fetch) {
  const auto now = [&clock] { return std::chrono::time_point_cast<TimePoint::duration>(clock->utc_now()); };
  if (auto hit = fresh(key, now())) co_return std::move(*hit);
  // The per-key mutex is held across the fetch, while mu_ guards only the maps and is never held
  // over a co_await. A slow source thus does not block callers of other keys.
  auto mutex = lock_of(key);
  auto guard = co_await mutex->async_lock();
  // Whoever held the lock before may have fetched them already.
  if (auto hit = fresh(key, now())) co_return std::move(*hit);
  auto got = co_await fetch();
  if (got) {
    // The time is read again, since the fetch may have taken a while. Credentials with 3 minutes
    // left are returned to this caller but not stored, so the next call fetches anew.
    const bool keep = got->expires ? *got->expires - kRefreshMargin > now() : keep_without_expiry;
    if (keep) {
      std::lock_guard lock(mu_);
      entries_[key] = *got;
    }
  }
  co_return got;
}

boost::asio::awaitable<Result<TimedCredential>> SourceContext::cached(std::string key, bool keep_without_expiry,
                                                                      CredentialCache::Fetch fetch) const {
  // `fetch` is a parameter held in this frame, which keeps its captures alive until the awaited
  // call ends.
  if (cache == nullptr) co_return co_await fetch();
  co_return co_await cache->get(std::move(key), clock, keep_without_expiry, std::move(fetch));
}

}  // namespace aws

namespace {
constexpr const char* kChainTarget = "dravik::aws::credentials";
}  // namespace

boost::asio::awaitable<Result<Credential>> resolve_default_credentials(const std::shared_ptr<http::Transport>& send,
                                                                       std::shared_ptr<Clock> clock) {
  aws::SourceContext ctx{send, send, std::move(clock), nullptr};
  aws::Trace trace;
  auto got = co_await aws::resolve_chain(ctx, trace);
  if (!got) co_return got.error();
  co_return std::move(got->credential);
}

// The cache sits behind a pointer, which lets the const get_credential fill it, and it carries
// over from one call to the next.
AwsCredentialProvider::AwsCredentialProvider(AwsCredentialOptions options)
    : options_(std::move(options)), cache_(std::make_shared<aws::CredentialCache>()) {}

boost::asio::awaitable<Result<Credential>> AwsCredentialProvider::get_credential() const {
  auto got = co_await resolve();
  if (!got) co_return std::move(got).error();
  co_return std::move(got->credential);
}

boost::asio::awaitable<Result<ResolvedCredential>> AwsCredentialProvider::resolve() const {
  const aws::SourceContext ctx{options_.send, options_.service_send ? options_.service_send : options_.send,
                               options_.clock, cache_.get(), options_.process_timeout};
  if (options_.waits == CredentialWaits::FailFast) {
    aws::Trace trace;
    auto credential = co_await aws::resolve_chain(ctx, trace);
    if (credential) co_return ResolvedCredential{std::move(credential->credential), std::move(trace.source)};
    // Off EC2 the metadata endpoint does not answer: that is the chain
    // finding nothing, not a fault of a source the operator set up.
    if (trace.last_source_failed) {
      std::string why = credential.error().chain_text(": ");
      if (why.starts_with("instance metadata: ")) why.erase(0, std::string_view("instance metadata: ").size());
      trace.tried.push_back(fmt::format("instance metadata ({})", why));
    } else if (!trace.nothing_found) {
      co_return credential.error().context("AWS credentials");
    }
    co_return Error::not_found(fmt::format("{}{}", kNoCredentials, fmt::join(trace.tried, ", ")));
  }
  for (int attempt = 1;; ++attempt) {
    DLOG_DEBUG("dravik::target", "loading AWS credentials (default chain)", log::f("attempt", attempt),
               log::f("max", kMaxAttempts));
    aws::Trace trace;
    auto credential = co_await aws::resolve_chain(ctx, trace);
    if (credential) {
      DLOG_DEBUG("dravik::target", "AWS credentials loaded", log::f("attempt", attempt));
      co_return ResolvedCredential{std::move(credential->credential), std::move(trace.source)};
    }
    // The source's error says which lookup failed and why, never a secret.
    const std::string reason = credential.error().chain_text();
    DLOG_TRACE(kChainTarget, "credential chain failed", log::f("error", reason));
    if (attempt >= kMaxAttempts) {
      DLOG_WARN("dravik::target", "credentials not available after all attempts", log::f("attempt", attempt),
                log::f("error", reason));
      // The last attempt's failure is the cause, so the text says why once,
      // not the summary twice.
      co_return Error(ErrorKind::Other, fmt::format("Generic {} error: {}", describe(), kCredentialsNotAvailable),
                      std::move(credential).error());
    }
    DLOG_WARN("auth", "credentials not available, retrying after delay", log::f("attempt", attempt),
              log::f("max", kMaxAttempts), log::f("delay_secs", kRetryDelay.count()), log::f("error", reason));
    co_await options_.clock->async_sleep_for(kRetryDelay);
  }
}

}  // namespace dravik
