// The profile sources of the credential chain (assume-role, credential_process,
// SSO, web identity) from config and credentials files, each with its
// failures, against a scripted STS and SSO portal.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/run_awaitable.h"
#include "support/target/aws_env.h"
#include "target/aws_credential_sources.h"
#include "target/aws_credentials.h"

namespace dravik::testing {
namespace {

constexpr const char* kSts = "http://127.0.0.1:4567";
constexpr const char* kPortal = "http://127.0.0.1:4568";

std::string between(std::string_view text, std::string_view from, std::string_view to) {
  const std::size_t a = text.find(from);
  if (a == std::string_view::npos) return "";
  const std::size_t b = text.find(to, a + from.size());
  return std::string(text.substr(a + from.size(), b == std::string_view::npos ? std::string_view::npos
                                                                              : b - a - from.size()));
}

std::string sts_answer(const std::string& id, const std::string& expiration = "2030-01-01T00:00:00Z") {
  return "<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>" + id +
         "</AccessKeyId><SecretAccessKey>SECRET-" + id + "</SecretAccessKey><SessionToken>SECRET-TOKEN-" + id +
         "</SessionToken><Expiration>" + expiration + "</Expiration></Credentials></AssumeRoleResult></AssumeRoleResponse>";
}

// STS gives role NAME the key "ROLE-NAME"; the SSO portal gives the key
// "SSO-<role>" to the bearer token "SECRET-SSO-TOKEN" only.
std::shared_ptr<test::FakeTransport> fake_aws() {
  return test::fake_transport([](const http::Request& r) -> Result<http::Response> {
    if (r.url == std::string(kSts) + "/") {
      if (r.body.find("Action=AssumeRoleWithWebIdentity") == 0) {
        if (r.body.find("WebIdentityToken=SECRET-JWT") == std::string::npos) return response(400);
        return response(200, sts_answer("WEB-" + between(r.body, "role%2F", "&")));
      }
      if (r.body.find("Action=AssumeRole&") != 0) return response(400);
      if (!header_of(r, "authorization")) return response(403);
      return response(200, sts_answer("ROLE-" + between(r.body, "role%2F", "&")));
    }
    if (r.url.rfind(std::string(kPortal) + "/federation/credentials?", 0) == 0) {
      if (header_of(r, "x-amz-sso_bearer_token") != "SECRET-SSO-TOKEN") return response(401);
      const std::string role = between(r.url, "role_name=", "&");
      return response(200, R"({"roleCredentials":{"accessKeyId":"SSO-)" + role +
                               R"(","secretAccessKey":"SECRET-SSO","sessionToken":"SECRET-SSO-SESSION",)"
                               R"("expiration":1893456000000}})");
    }
    return Error::io("Connection refused (os error 111)");
  });
}

// The access key id that signed each STS request, in order.
std::vector<std::string> sts_signers(const std::shared_ptr<test::FakeTransport>& http) {
  std::vector<std::string> out;
  for (const auto& r : http->requests()) {
    if (r.url != std::string(kSts) + "/") continue;
    auto auth = header_of(r, "authorization");
    out.push_back(auth ? between(*auth, "Credential=", "/") : "web-identity");
  }
  return out;
}

void write_file(const std::string& path, const std::string& text, bool executable = false) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
  if (executable) ::chmod(path.c_str(), 0755);
}

struct Case {
  std::string name;
  std::string config;
  std::string credentials;
  std::map<std::string, std::string> env;  ///< "@DIR@" becomes the test's home directory
  std::optional<std::string> want_id;      ///< nullopt: an error
  std::string want_error;                  ///< a part of the error text
  std::vector<std::string> want_signers;   ///< access key ids that signed STS requests
};

const char* kProcessOk = "#!/bin/sh\necho '{\"Version\": 1, \"AccessKeyId\": \"PROC-'\"$1\"'\", "
                         "\"SecretAccessKey\": \"SECRET-PROC\", \"SessionToken\": \"SECRET-PROC-TOKEN\"}'\n";

std::vector<Case> cases() {
  const std::string base = "[profile base]\naws_access_key_id = BASE\naws_secret_access_key = SECRET-BASE\n";
  return {
      {"role from a source profile with static keys",
       "[default]\nrole_arn = arn:aws:iam::1:role/app\nsource_profile = base\n" + base, "", {}, "ROLE-app", "",
       {"BASE"}},
      {"roles chained through two profiles, nearest to the keys first",
       "[default]\nrole_arn = arn:aws:iam::1:role/outer\nsource_profile = mid\n"
       "[profile mid]\nrole_arn = arn:aws:iam::1:role/inner\nsource_profile = base\n" +
           base,
       "", {}, "ROLE-outer", "", {"BASE", "ROLE-inner"}},
      {"a source profile with static keys uses them even if it has a role",
       "[default]\nrole_arn = arn:aws:iam::1:role/app\nsource_profile = both\n"
       "[profile both]\nrole_arn = arn:aws:iam::1:role/ignored\nsource_profile = base\n"
       "aws_access_key_id = BOTH\naws_secret_access_key = SECRET-BOTH\n" + base,
       "", {}, "ROLE-app", "", {"BOTH"}},
      {"the selected profile's role wins over its own static keys",
       "[default]\nrole_arn = arn:aws:iam::1:role/self\nsource_profile = default\n"
       "aws_access_key_id = SELF\naws_secret_access_key = SECRET-SELF\n",
       "", {}, "ROLE-self", "", {"SELF"}},
      {"keys of the source profile from the credentials file",
       "[profile ops]\nrole_arn = arn:aws:iam::1:role/ops\nsource_profile = keys\n",
       "[keys]\naws_access_key_id = CREDFILE\naws_secret_access_key = SECRET-CREDFILE\n", {{"AWS_PROFILE", "ops"}},
       "ROLE-ops", "", {"CREDFILE"}},
      {"source_profile loop",
       "[default]\nrole_arn = arn:aws:iam::1:role/a\nsource_profile = b\n"
       "[profile b]\nrole_arn = arn:aws:iam::1:role/b\nsource_profile = default\n",
       "", {}, std::nullopt, "source_profile loop: default -> b -> default", {}},
      {"missing source profile",
       "[default]\nrole_arn = arn:aws:iam::1:role/a\nsource_profile = nowhere\n", "", {}, std::nullopt,
       "source_profile nowhere does not exist", {}},
      {"source profile without credentials",
       "[default]\nrole_arn = arn:aws:iam::1:role/a\nsource_profile = empty\n[profile empty]\nregion = eu-west-1\n",
       "", {}, std::nullopt, "profile empty: has no credentials", {}},
      {"both source_profile and credential_source",
       "[default]\nrole_arn = arn:aws:iam::1:role/a\nsource_profile = base\ncredential_source = Environment\n" + base,
       "", {}, std::nullopt, "only one may be set", {}},
      {"role without a source", "[default]\nrole_arn = arn:aws:iam::1:role/a\n", "", {}, std::nullopt,
       "needs source_profile or credential_source", {}},
      {"mfa_serial is refused",
       "[default]\nrole_arn = arn:aws:iam::1:role/a\nsource_profile = base\nmfa_serial = arn:aws:iam::1:mfa/op\n" +
           base,
       "", {}, std::nullopt, "needs an MFA code (mfa_serial)", {}},
      {"role session name, external id and duration are sent",
       "[default]\nrole_arn = arn:aws:iam::1:role/app\nsource_profile = base\nrole_session_name = nightly\n"
       "external_id = ext-42\nduration_seconds = 7200\n" + base,
       "", {}, "ROLE-app", "", {"BASE"}},
      {"duration_seconds out of range",
       "[default]\nrole_arn = arn:aws:iam::1:role/app\nsource_profile = base\nduration_seconds = 60\n" + base, "",
       {}, std::nullopt, "duration_seconds must be a whole number from 900 to 43200", {}},
      {"credential_source Environment without the variables",
       "[default]\nrole_arn = arn:aws:iam::1:role/app\ncredential_source = Environment\n", "", {}, std::nullopt,
       "AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY are not set", {}},
      {"credential_source Ec2InstanceMetadata with metadata turned off",
       "[default]\nrole_arn = arn:aws:iam::1:role/app\ncredential_source = Ec2InstanceMetadata\n", "", {},
       std::nullopt, "instance metadata is turned off", {}},
      {"credential_source EcsContainer without an endpoint",
       "[default]\nrole_arn = arn:aws:iam::1:role/app\ncredential_source = EcsContainer\n", "", {}, std::nullopt,
       "no container endpoint is set", {}},
      {"unknown credential_source",
       "[default]\nrole_arn = arn:aws:iam::1:role/app\ncredential_source = Laptop\n", "", {}, std::nullopt,
       "credential_source Laptop: unknown source", {}},
      {"credential_process with a quoted path and arguments",
       "[default]\ncredential_process = \"@DIR@/vault helper\" 'first arg' second\n", "", {}, "PROC-first arg", "",
       {}},
      {"role chained to a credential_process source",
       "[default]\nrole_arn = arn:aws:iam::1:role/app\nsource_profile = vault\n"
       "[profile vault]\ncredential_process = \"@DIR@/vault helper\" VAULT\n",
       "", {}, "ROLE-app", "", {"PROC-VAULT"}},
      {"credential_process that fails; its stderr is only measured",
       "[default]\ncredential_process = @DIR@/failing\n", "", {}, std::nullopt,
       "credential_process @DIR@/failing exited with status 3 (it wrote 48 bytes to standard error, not shown: "
       "they may hold secrets)",
       {}},
      {"credential_process that writes no JSON", "[default]\ncredential_process = @DIR@/not-json\n", "", {},
       std::nullopt, "the output is not a JSON object", {}},
      {"credential_process with a wrong version", "[default]\ncredential_process = @DIR@/version-2\n", "", {},
       std::nullopt, "the output's Version is not 1", {}},
      {"credential_process that does not exist", "[default]\ncredential_process = @DIR@/missing --flag\n", "", {},
       std::nullopt, "credential_process @DIR@/missing: cannot start the command", {}},
      {"credential_process with an unclosed quote", "[default]\ncredential_process = \"@DIR@/vault helper\n", "",
       {}, std::nullopt, "unclosed double quote", {}},
      {"SSO through an sso-session section",
       "[default]\nsso_session = corp\nsso_account_id = 111122223333\nsso_role_name = Backup\n"
       "[sso-session corp]\nsso_start_url = https://corp.awsapps.com/start\nsso_region = eu-west-1\n",
       "", {}, "SSO-Backup", "", {}},
      {"legacy SSO profile",
       "[default]\nsso_start_url = https://legacy.awsapps.com/start\nsso_region = eu-west-1\n"
       "sso_account_id = 111122223333\nsso_role_name = Legacy\n",
       "", {}, "SSO-Legacy", "", {}},
      {"SSO token expired",
       "[default]\nsso_session = old\nsso_account_id = 1\nsso_role_name = Backup\n"
       "[sso-session old]\nsso_start_url = https://old.awsapps.com/start\nsso_region = eu-west-1\n",
       "", {}, std::nullopt, "the SSO token has expired; log in with the AWS CLI: aws sso login --sso-session old",
       {}},
      {"SSO without a cached token",
       "[profile laptop]\nsso_start_url = https://never.awsapps.com/start\nsso_region = eu-west-1\n"
       "sso_account_id = 1\nsso_role_name = Backup\n",
       "", {{"AWS_PROFILE", "laptop"}}, std::nullopt,
       "no cached SSO token; log in with the AWS CLI: aws sso login --profile laptop", {}},
      {"SSO token refused by the portal",
       "[default]\nsso_session = revoked\nsso_account_id = 1\nsso_role_name = Backup\n"
       "[sso-session revoked]\nsso_start_url = https://revoked.awsapps.com/start\nsso_region = eu-west-1\n",
       "", {}, std::nullopt, "the SSO portal refused the cached token (status 401)", {}},
      {"SSO session section missing", "[default]\nsso_session = gone\nsso_account_id = 1\nsso_role_name = B\n", "",
       {}, std::nullopt, "no [sso-session gone] section", {}},
      {"web identity from a profile",
       "[default]\nrole_arn = arn:aws:iam::1:role/pod\nweb_identity_token_file = @DIR@/jwt\n", "", {}, "WEB-pod", "",
       {"web-identity"}},
      {"a profile without credentials leaves the chain going", "[default]\nregion = eu-west-1\n", "", {},
       std::nullopt, "no source of the default chain is configured", {}},
  };
}

void write_sso_token(const std::string& home, const std::string& id, const std::string& token,
                     const std::string& expires) {
  write_file(home + "/.aws/sso/cache/" + aws::sso_cache_file_name(id),
             R"({"startUrl":"x","region":"eu-west-1","accessToken":")" + token + R"(","expiresAt":")" + expires +
                 R"("})");
}

TEST(AwsCredentialChain, ProfileSourcesAndTheirFailures) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    ScopedAwsEnv env;
    const std::string& dir = env.home();
    auto subst = [&](std::string s) {
      for (std::size_t at; (at = s.find("@DIR@")) != std::string::npos;) s.replace(at, 5, dir);
      return s;
    };
    write_file(dir + "/vault helper", kProcessOk, true);
    write_file(dir + "/failing",
               "#!/bin/sh\necho 'vault: token hvs.SECRETSECRETSECRET1234 refused' >&2\n"
               "echo '{\"Version\":1,\"AccessKeyId\":\"X\",\"SecretAccessKey\":\"SECRET-HALF\"}'\nexit 3\n",
               true);
    write_file(dir + "/not-json", "#!/bin/sh\necho 'AccessKeyId=AKID SecretAccessKey=SECRET-RAW'\n", true);
    write_file(dir + "/version-2",
               "#!/bin/sh\necho '{\"Version\":2,\"AccessKeyId\":\"V2\",\"SecretAccessKey\":\"SECRET-V2\"}'\n", true);
    write_file(dir + "/jwt", "SECRET-JWT\n");
    write_sso_token(dir, "corp", "SECRET-SSO-TOKEN", "2099-01-01T00:00:00Z");
    write_sso_token(dir, "https://legacy.awsapps.com/start", "SECRET-SSO-TOKEN", "2099-01-01T00:00:00Z");
    write_sso_token(dir, "old", "SECRET-SSO-TOKEN", "2020-01-01T00:00:00Z");
    write_sso_token(dir, "revoked", "SECRET-REVOKED", "2099-01-01T00:00:00Z");
    write_file(dir + "/.aws/config", subst(c.config));
    write_file(dir + "/.aws/credentials", c.credentials);
    env.set("AWS_ENDPOINT_URL_STS", kSts);
    env.set("AWS_ENDPOINT_URL_SSO", kPortal);
    for (const auto& [k, v] : c.env) env.set(k, subst(v));

    auto http = fake_aws();
    auto got = run_awaitable(resolve_default_credentials(http, aws_test_clock()));
    if (c.want_id) {
      ASSERT_TRUE(got) << got.error().chain_text();
      EXPECT_EQ(got->access_key_id, *c.want_id);
      EXPECT_NE(got->secret_access_key.find("SECRET"), std::string::npos);
    } else {
      ASSERT_FALSE(got) << got->access_key_id;
      const std::string text = got.error().chain_text();
      EXPECT_NE(text.find(subst(c.want_error)), std::string::npos) << text;
      EXPECT_EQ(text.find("SECRET-"), std::string::npos) << text;
      EXPECT_EQ(text.find("SECRETSECRET"), std::string::npos) << text;
    }
    EXPECT_EQ(sts_signers(http), c.want_signers);
  }
}

TEST(AwsCredentialChain, AssumeRoleRequestCarriesTheProfileSettings) {
  ScopedAwsEnv env;
  write_file(env.home() + "/.aws/config",
             "[default]\nrole_arn = arn:aws:iam::1:role/app\nsource_profile = base\nrole_session_name = nightly\n"
             "external_id = ext/42\nduration_seconds = 7200\nregion = eu-central-1\n"
             "[profile base]\naws_access_key_id = BASE\naws_secret_access_key = SECRET-BASE\n"
             "aws_session_token = SECRET-BASE-TOKEN\n");
  env.set("AWS_ENDPOINT_URL_STS", std::string(kSts) + "/");
  auto http = fake_aws();
  auto got = run_awaitable(resolve_default_credentials(http, aws_test_clock()));
  ASSERT_TRUE(got) << got.error().chain_text();
  EXPECT_EQ(got->session_token, "SECRET-TOKEN-ROLE-app");
  auto reqs = http->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body,
            "Action=AssumeRole&Version=2011-06-15&RoleArn=arn%3Aaws%3Aiam%3A%3A1%3Arole%2Fapp"
            "&RoleSessionName=nightly&DurationSeconds=7200&ExternalId=ext%2F42");
  EXPECT_EQ(header_of(reqs[0], "content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(header_of(reqs[0], "host"), "127.0.0.1:4567");
  EXPECT_EQ(header_of(reqs[0], "x-amz-security-token"), "SECRET-BASE-TOKEN");
  // Signed for STS in the configured region.
  EXPECT_NE(header_of(reqs[0], "authorization").value_or("").find("/eu-central-1/sts/aws4_request"),
            std::string::npos);
}

TEST(AwsCredentialChain, StsEndpointFollowsRegionAndOverrides) {
  ScopedAwsEnv env;
  auto endpoint = aws::sts_endpoint();
  EXPECT_EQ(endpoint.url, "https://sts.amazonaws.com");
  EXPECT_EQ(endpoint.signing_region, "us-east-1");
  env.set("AWS_REGION", "ap-southeast-2");
  endpoint = aws::sts_endpoint();
  EXPECT_EQ(endpoint.url, "https://sts.ap-southeast-2.amazonaws.com");
  EXPECT_EQ(endpoint.signing_region, "ap-southeast-2");
  env.set("AWS_ENDPOINT_URL_STS", "http://127.0.0.1:1/sts/");
  endpoint = aws::sts_endpoint();
  EXPECT_EQ(endpoint.url, "http://127.0.0.1:1/sts");
  EXPECT_EQ(endpoint.signing_region, "ap-southeast-2");
}

TEST(AwsCredentialProcess, SplitsLikeTheCli) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> ok = {
      {"/usr/bin/helper --json", {"/usr/bin/helper", "--json"}},
      {"  helper\t a  b ", {"helper", "a", "b"}},
      {R"("/opt/my tools/helper" "arg with space")", {"/opt/my tools/helper", "arg with space"}},
      {R"(helper 'single $HOME "kept"' x)", {"helper", R"(single $HOME "kept")", "x"}},
      {R"(helper "a \"quoted\" \\ word" plain\ space)", {"helper", R"(a "quoted" \ word)", "plain space"}},
      {R"(helper a"b"'c' ; rm -rf x)", {"helper", "abc", ";", "rm", "-rf", "x"}},
      {R"(helper $(id) `id` *)", {"helper", "$(id)", "`id`", "*"}},
      {R"(helper "")", {"helper", ""}},
  };
  for (const auto& [text, want] : ok) {
    SCOPED_TRACE(text);
    auto got = aws::split_command_line(text);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, want);
  }
  for (const std::string bad : {"", "   ", "helper 'open", "helper \"open"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(aws::split_command_line(bad));
  }
}

TEST(AwsCredentialProcess, ParsesTheDocumentedJson) {
  auto full = aws::parse_process_output(R"({"Version":1,"AccessKeyId":"AKID","SecretAccessKey":"S",)"
                                        R"("SessionToken":"T","Expiration":"2030-05-06T07:08:09Z"})");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->credential.access_key_id, "AKID");
  EXPECT_EQ(full->credential.session_token, "T");
  ASSERT_TRUE(full->expires);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(full->expires->time_since_epoch()).count(), 1904281689);
  auto minimal = aws::parse_process_output(R"({"Version":1,"AccessKeyId":"AKID","SecretAccessKey":"S"})");
  ASSERT_TRUE(minimal);
  EXPECT_FALSE(minimal->credential.session_token);
  EXPECT_FALSE(minimal->expires);

  const std::vector<std::pair<std::string, std::string>> bad = {
      {"not json SECRET", "not a JSON object"},
      {"[1]", "not a JSON object"},
      {R"({"AccessKeyId":"A","SecretAccessKey":"SECRET"})", "Version is not 1"},
      {R"({"Version":"1","AccessKeyId":"A","SecretAccessKey":"SECRET"})", "Version is not 1"},
      {R"({"Version":1,"SecretAccessKey":"SECRET"})", "no AccessKeyId"},
      {R"({"Version":1,"AccessKeyId":"A","SecretAccessKey":""})", "no SecretAccessKey"},
      {R"({"Version":1,"AccessKeyId":"A","SecretAccessKey":["SECRET"]})", "SecretAccessKey is not a string"},
      {R"({"Version":1,"AccessKeyId":"A","SecretAccessKey":"SECRET","Expiration":"tomorrow"})",
       "Expiration is not an RFC 3339 time"},
  };
  for (const auto& [text, want] : bad) {
    SCOPED_TRACE(text);
    auto got = aws::parse_process_output(text);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find(want), std::string::npos) << got.error().message();
    EXPECT_EQ(got.error().message().find("SECRET"), std::string::npos);
  }
}

TEST(AwsCredentialProcess, StderrIsOnlyMeasuredNeverQuoted) {
  struct Case {
    std::string err;
    std::string want;
  };
  const std::string big(20000, 'x');
  const std::vector<Case> cases = {
      {"", ""},
      // Short secrets look like plain words; no filter can tell them apart.
      {"login as probe:Pw0rd-shortX failed\n",
       "it wrote 35 bytes to standard error, not shown: they may hold secrets"},
      {"key AKIAIOSFODNN7EXAMPLE secret wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
       "it wrote 72 bytes to standard error, not shown: they may hold secrets"},
      {"pw hunter2", "it wrote 10 bytes to standard error, not shown: they may hold secrets"},
      {big.substr(0, 16 * 1024), "it wrote 16384 or more bytes to standard error, not shown: they may hold secrets"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.substr(0, 40));
    EXPECT_EQ(aws::stderr_summary(c.err), c.want);
  }
}

TEST(AwsSso, CacheFileNameIsTheSha1OfSessionOrStartUrl) {
  // SHA-1 of "my-sso-session" and of a start URL.
  EXPECT_EQ(aws::sso_cache_file_name("my-sso-session"), "b755b5ec73400c04400e978208d8559ad1f39053.json");
  EXPECT_EQ(aws::sso_cache_file_name("https://d-abc123.awsapps.com/start"),
            "40a89917e3175433e361b710a9d43528d7f1890a.json");
}

}  // namespace
}  // namespace dravik::testing
