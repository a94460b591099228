#include "target/aws_credentials.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <gtest/gtest.h>

#include "log/log.h"
#include "support/run_awaitable.h"
#include "support/target/aws_env.h"
#include "target/aws_config.h"

namespace dravik::testing {
namespace {

// A long, distinctive value, so the log tests can search the captured lines for it; the short "s"
// used as a secret elsewhere would match ordinary words.
constexpr const char* kSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

// Answers each request with an I/O error, while the transport still records what was sent. A test
// that keeps the pointer can therefore tell "failed without asking" from "asked and was refused"
// by looking at requests().
std::shared_ptr<test::FakeTransport> no_network() {
  return test::fake_transport([](const http::Request& r) -> Result<http::Response> {
    return Error::io("Connection refused (os error 111)");
  });
}

// Calls the chain directly, not through AwsCredentialProvider, so a result here comes without the
// provider's retry loop, its cache or its log lines.
Result<Credential> resolve(const std::shared_ptr<test::FakeTransport>& http) {
  return run_awaitable(resolve_default_credentials(http, aws_test_clock()));
}

// Replaces the whole file, which the tests that rewrite a config between two calls depend on. The
// temporary stream is closed at the end of its statement, so the text is on disk before the caller
// runs a lookup. The path needs a directory part, because the parent is created first.
void write(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

TEST(AwsCredentials, EnvironmentFirst) {
  ScopedAwsEnv env;
  env.set("AWS_ACCESS_KEY_ID", "AKIDENV");
  env.set("AWS_SECRET_ACCESS_KEY", kSecret);
  env.set("AWS_SESSION_TOKEN", "envtoken");
  // A complete competing profile: were the file consulted first, the id would be AKIDFILE instead
  // of AKIDENV.
  write(env.home() + "/.aws/credentials", "[default]\naws_access_key_id = AKIDFILE\naws_secret_access_key = s\n");
  auto http = no_network();
  auto c = resolve(http);
  ASSERT_TRUE(c) << c.error().chain_text();
  EXPECT_EQ(c->access_key_id, "AKIDENV");
  EXPECT_EQ(c->secret_access_key, kSecret);
  EXPECT_EQ(c->session_token, "envtoken");
  EXPECT_TRUE(http->requests().empty());
}

// An id without its secret must not come back as a half-filled credential. Nothing else is
// configured here, so the lookup as a whole has to fail.
TEST(AwsCredentials, EnvironmentNeedsBothKeys) {
  ScopedAwsEnv env;
  env.set("AWS_ACCESS_KEY_ID", "AKIDENV");
  auto c = resolve(no_network());
  EXPECT_FALSE(c);
}

TEST(AwsCredentials, ProfilesFromCredentialsAndConfigFiles) {
  struct Case {
    std::string name;
    // nullopt leaves AWS_PROFILE unset, which selects the section called default.
    std::optional<std::string> profile;
    std::string want_id;
    std::optional<std::string> want_token;
  };
  const std::vector<Case> cases = {
      {"default profile from the credentials file", std::nullopt, "AKIDDEFAULT", std::nullopt},
      {"named profile from the credentials file", "work", "AKIDWORK", "worktoken"},
      {"profile only in the config file", "cfgonly", "AKIDCFG", std::nullopt},
      {"credentials file wins over config for one profile", "both", "AKIDCREDS", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedAwsEnv env;
    const std::string dir = env.home() + "/custom";
    // The text mixes "=" with and without spaces, a comment line and an inline comment after a
    // value. The session token follows the line with the inline comment, so the work case also
    // shows that parsing carries on after it.
    write(dir + "/creds",
          "# comment\n[default]\naws_access_key_id = AKIDDEFAULT\naws_secret_access_key = s1\n\n"
          "[work]\naws_access_key_id=AKIDWORK\naws_secret_access_key=s2 ; inline comment\n"
          "aws_session_token = worktoken\n[both]\naws_access_key_id = AKIDCREDS\naws_secret_access_key = s3\n");
    // In the config file a named profile needs the "profile " prefix, so the bare [cfgonly] at the
    // end must not replace AKIDCFG. The indented line under "s3 =" is a nested setting and must
    // not upset the sections after it. [profile both] holds a different id from the credentials
    // file, which shows which file won.
    write(dir + "/config",
          "[default]\nregion = eu-west-1\n[profile cfgonly]\naws_access_key_id = AKIDCFG\n"
          "aws_secret_access_key = s4\ns3 =\n  addressing_style = path\n"
          "[profile both]\naws_access_key_id = AKIDCONFIG\naws_secret_access_key = s5\n"
          "[cfgonly]\naws_access_key_id = NOT_A_PROFILE_SECTION\n");
    env.set("AWS_SHARED_CREDENTIALS_FILE", dir + "/creds");
    env.set("AWS_CONFIG_FILE", dir + "/config");
    // The profile is set only after both path variables, but the order is free: nothing is read
    // until resolve() runs.
    if (c.profile) env.set("AWS_PROFILE", *c.profile);
    auto got = resolve(no_network());
    ASSERT_TRUE(got) << got.error().chain_text();
    EXPECT_EQ(got->access_key_id, c.want_id);
    EXPECT_EQ(got->session_token, c.want_token);
  }
}

// Neither path variable is set, so the file has to be found at its default place, .aws/credentials
// below the home directory.
TEST(AwsCredentials, DefaultFilesUnderHome) {
  ScopedAwsEnv env;
  write(env.home() + "/.aws/credentials", "[default]\naws_access_key_id = AKIDHOME\naws_secret_access_key = s\n");
  auto got = resolve(no_network());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->access_key_id, "AKIDHOME");
}

// Each step adds a stronger source and leaves the weaker ones in place, so every expectation
// proves precedence and not just that a source is read. The order from weakest to strongest is the
// default profile, the profile named by AWS_PROFILE, AWS_DEFAULT_REGION, then AWS_REGION. Setting
// the variables in another order would hide the weaker steps.
TEST(AwsConfig, RegionChain) {
  ScopedAwsEnv env;
  EXPECT_EQ(aws::configured_region(), std::nullopt);
  write(env.home() + "/.aws/config", "[default]\nregion = ap-south-1\n[profile x]\nregion = sa-east-1\n");
  EXPECT_EQ(aws::configured_region(), "ap-south-1");
  env.set("AWS_PROFILE", "x");
  EXPECT_EQ(aws::configured_region(), "sa-east-1");
  env.set("AWS_DEFAULT_REGION", "eu-north-1");
  EXPECT_EQ(aws::configured_region(), "eu-north-1");
  env.set("AWS_REGION", "us-west-2");
  EXPECT_EQ(aws::configured_region(), "us-west-2");
}

TEST(AwsConfig, MaxAttemptsChain) {
  ScopedAwsEnv env;
  EXPECT_EQ(aws::configured_max_attempts(), std::nullopt);
  write(env.home() + "/.aws/config", "[default]\nmax_attempts = 4\n[profile x]\nmax_attempts = 0\n");
  EXPECT_EQ(aws::configured_max_attempts(), 4u);
  // Profile x has max_attempts = 0. The result must be nullopt and not the 4 of the default
  // section, so a useless value in the chosen profile does not fall through to another profile.
  env.set("AWS_PROFILE", "x");
  EXPECT_EQ(aws::configured_max_attempts(), std::nullopt) << "no attempt at all is not a setting";
  // AWS_PROFILE is still x here, whose own value is unusable, so a rejected variable has nothing
  // to fall back on and shows up as nullopt. "-2" must not wrap round to a huge unsigned number,
  // and "2x" must not be read as 2.
  const std::vector<std::pair<std::string, std::optional<unsigned>>> cases = {
      {"1", 1u}, {"3", 3u}, {"", std::nullopt}, {"0", std::nullopt}, {"-2", std::nullopt}, {"2x", std::nullopt}};
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    env.set("AWS_MAX_ATTEMPTS", text);
    EXPECT_EQ(aws::configured_max_attempts(), expected);
  }
}

TEST(AwsCredentials, WebIdentityThroughSts) {
  ScopedAwsEnv env;
  // The file ends in a newline that must not reach the request. The "+" and "/" in the token are
  // there to test the form encoding below.
  write(env.home() + "/token", "eyJhbGciOiJSUzI1NiJ9.web+identity/token\n");
  env.set("AWS_WEB_IDENTITY_TOKEN_FILE", env.home() + "/token");
  env.set("AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/backup");
  env.set("AWS_ROLE_SESSION_NAME", "dravik-test");
  // Written with a trailing slash here and without one in other tests; the request URL ends in
  // exactly one slash either way.
  env.set("AWS_ENDPOINT_URL_STS", "http://127.0.0.1:4567/");
  auto sts = test::fake_transport([](const http::Request& r) -> Result<http::Response> {
    return response(200,
                    "<AssumeRoleWithWebIdentityResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">"
                    "<AssumeRoleWithWebIdentityResult><Credentials>"
                    "<AccessKeyId>ASIASTS</AccessKeyId><SecretAccessKey>stssecret</SecretAccessKey>"
                    "<SessionToken>ststoken</SessionToken><Expiration>2030-01-01T00:00:00Z</Expiration>"
                    "</Credentials></AssumeRoleWithWebIdentityResult></AssumeRoleWithWebIdentityResponse>");
  });
  auto got = resolve(sts);
  ASSERT_TRUE(got) << got.error().chain_text();
  EXPECT_EQ(got->access_key_id, "ASIASTS");
  EXPECT_EQ(got->secret_access_key, "stssecret");
  EXPECT_EQ(got->session_token, "ststoken");
  auto reqs = sts->requests();
  // Has to be an ASSERT, as the lines below index reqs[0]. The count also shows that one exchange
  // with STS is enough.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].url, "http://127.0.0.1:4567/");
  EXPECT_EQ(header_of(reqs[0], "content-type"), "application/x-www-form-urlencoded");
  // Compares the whole body, so the order of the fields counts too. ":" becomes %3A and "/"
  // becomes %2F; "+" must become %2B, since a form decoder would turn a bare plus into a space and
  // change the token. The newline from the file is gone.
  EXPECT_EQ(reqs[0].body,
            "Action=AssumeRoleWithWebIdentity&Version=2011-06-15"
            "&RoleArn=arn%3Aaws%3Aiam%3A%3A123456789012%3Arole%2Fbackup&RoleSessionName=dravik-test"
            "&WebIdentityToken=eyJhbGciOiJSUzI1NiJ9.web%2Bidentity%2Ftoken");
}

// The reply's code and message have to reach the error chain so an operator can see why STS
// refused. The token was part of the request but not of the reply, so finding it in the text would
// mean the client had put it there.
TEST(AwsCredentials, WebIdentityRefusalIsAnErrorWithoutTheToken) {
  ScopedAwsEnv env;
  write(env.home() + "/token", "SECRET-WEB-TOKEN");
  env.set("AWS_WEB_IDENTITY_TOKEN_FILE", env.home() + "/token");
  env.set("AWS_ROLE_ARN", "arn:aws:iam::1:role/r");
  env.set("AWS_ENDPOINT_URL_STS", "http://127.0.0.1:4567");
  auto sts = test::fake_transport([](const http::Request&) -> Result<http::Response> {
    return response(400, "<ErrorResponse><Error><Code>InvalidIdentityToken</Code><Message>bad token</Message>"
                         "</Error></ErrorResponse>");
  });
  auto got = resolve(sts);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().chain_text().find("InvalidIdentityToken: bad token"), std::string::npos);
  EXPECT_EQ(got.error().chain_text().find("SECRET-WEB-TOKEN"), std::string::npos);
}

TEST(AwsCredentials, ContainerEndpoints) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> vars;
    std::string want_url;
    // nullopt means the request must carry no authorization header.
    std::optional<std::string> want_auth;
  };
  const std::vector<Case> cases = {
      {"relative URI on the container agent", {{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/credentials/abc"}},
       "http://169.254.170.2/v2/credentials/abc", std::nullopt},
      {"full URI on loopback with a token",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.1:8080/creds"},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "Bearer tok"}},
       "http://127.0.0.1:8080/creds", "Bearer tok"},
      {"token file wins over the token variable",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://localhost:8080/creds"},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "from-var"},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", "@HOME@/auth"}},
       "http://localhost:8080/creds", "from-file"},
      {"full URI over HTTPS", {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "https://creds.internal/x"}},
       "https://creds.internal/x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedAwsEnv env;
    // Written for all cases, but only the one that sets the token file variable points at it. Its
    // trailing newline must be trimmed, since the header is expected to be exactly "from-file".
    write(env.home() + "/auth", "from-file\n");
    // The pair is copied because the table is const and the value may be rewritten. The table is
    // built before the loop creates its scratch home, so a path below it is spelled with the
    // @HOME@ placeholder, six characters long, and filled in here.
    for (auto [k, v] : c.vars) {
      if (auto at = v.find("@HOME@"); at != std::string::npos) v.replace(at, 6, env.home());
      env.set(k, v);
    }
    // The JSON also carries RoleArn, a field that must not disturb the parsing.
    auto agent = test::fake_transport([](const http::Request&) -> Result<http::Response> {
      return response(200, R"({"AccessKeyId":"ASIACONT","SecretAccessKey":"contsecret","Token":"conttoken",)"
                           R"("Expiration":"2030-01-01T00:00:00Z","RoleArn":"arn"})");
    });
    auto got = resolve(agent);
    ASSERT_TRUE(got) << got.error().chain_text();
    EXPECT_EQ(got->access_key_id, "ASIACONT");
    EXPECT_EQ(got->session_token, "conttoken");
    auto reqs = agent->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].url, c.want_url);
    EXPECT_EQ(header_of(reqs[0], "authorization"), c.want_auth);
  }
}

// Plain HTTP to a host that is not loopback is refused before anything is sent. The lookup would
// fail with this transport in any case, so the empty request list is the real evidence.
TEST(AwsCredentials, ContainerFullUriMustBeLoopbackOrHttps) {
  ScopedAwsEnv env;
  env.set("AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://203.0.113.9/creds");
  auto http = no_network();
  auto got = resolve(http);
  ASSERT_FALSE(got);
  EXPECT_TRUE(http->requests().empty());
}

TEST(AwsCredentials, InstanceMetadataV2TokenFlow) {
  ScopedAwsEnv env;
  // This switch keeps the chain away from the metadata endpoint, as the next test shows, so it has
  // to be cleared for the flow to start.
  env.unset("AWS_EC2_METADATA_DISABLED");
  // The trailing slash must not be doubled when paths are appended; the fake compares full URLs
  // and would answer 404 to "//latest".
  env.set("AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:1338/");
  auto imds = test::fake_transport([](const http::Request& r) -> Result<http::Response> {
    // First step: a PUT obtains a session token. A wrong or missing lifetime header gets 400 and
    // ends the flow; 21600 seconds is six hours.
    if (r.method == "PUT" && r.url == "http://127.0.0.1:1338/latest/api/token") {
      if (header_of(r, "x-aws-ec2-metadata-token-ttl-seconds") != "21600") return response(400);
      return response(200, "imds-session");
    }
    // From here on each request must present that token, so skipping the PUT shows up as a 401.
    if (header_of(r, "x-aws-ec2-metadata-token") != "imds-session") return response(401);
    // Second step: the listing gives the role's name, which becomes the last part of the next URL.
    // Its newline has to be trimmed, or the third request would miss the branch below and get 404.
    if (r.url == "http://127.0.0.1:1338/latest/meta-data/iam/security-credentials/") {
      return response(200, "backup-role\n");
    }
    if (r.url == "http://127.0.0.1:1338/latest/meta-data/iam/security-credentials/backup-role") {
      return response(200, R"({"Code":"Success","Type":"AWS-HMAC","AccessKeyId":"ASIAIMDS",)"
                           R"("SecretAccessKey":"imdssecret","Token":"imdstoken"})");
    }
    return response(404);
  });
  auto got = resolve(imds);
  ASSERT_TRUE(got) << got.error().chain_text();
  EXPECT_EQ(got->access_key_id, "ASIAIMDS");
  EXPECT_EQ(got->session_token, "imdstoken");
  // One request each for the token, the role name and the credentials, with no repeats.
  EXPECT_EQ(imds->requests().size(), 3u);
}

// The switch is matched without regard to case or surrounding spaces. The refused connection would
// make the lookup fail anyway, so what proves the switch worked is that no request was recorded.
TEST(AwsCredentials, InstanceMetadataDisabledMeansNoRequest) {
  for (const std::string value : {"true", "TRUE", " True "}) {
    SCOPED_TRACE(value);
    ScopedAwsEnv env;
    env.set("AWS_EC2_METADATA_DISABLED", value);
    auto http = no_network();
    auto got = resolve(http);
    ASSERT_FALSE(got);
    EXPECT_TRUE(http->requests().empty());
  }
}

// Collects the formatted log lines of one test, so the provider's attempts can be checked by their
// exact text. GoogleTest builds a new fixture object for each test, so lines_ starts out empty.
class ProviderRetry : public ::testing::Test {
 protected:
  void SetUp() override {
    // The filter is installed once per process: each install keeps the
    // previous one alive for lock-free readers.
    static const bool installed = (log::init_with("trace"), true);
    (void)installed;
    // The sink holds a pointer to this fixture, so TearDown must remove it before the object goes
    // away; a later log line would otherwise write into a destroyed vector.
    log::set_line_sink_for_testing([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override { log::set_line_sink_for_testing(nullptr); }
  // Keeps the lines that begin with the level name, in the order they were logged. rfind with
  // position 0 can only match at the start, so a "WARN" further along a line does not count.
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.rfind("WARN", 0) == 0) out.push_back(l);
    }
    return out;
  }
  std::vector<std::string> lines_;
};

TEST_F(ProviderRetry, FirstAttemptSucceedsWithoutWarnings) {
  ScopedAwsEnv env;
  env.set("AWS_ACCESS_KEY_ID", "AKIDENV");
  env.set("AWS_SECRET_ACCESS_KEY", kSecret);
  auto clock = aws_test_clock();
  AwsCredentialProvider provider({no_network(), clock});
  auto got = run_awaitable(provider.get_credential());
  ASSERT_TRUE(got);
  EXPECT_TRUE(clock->waits().empty());
  EXPECT_TRUE(warnings().empty());
  // Compares all captured lines, not just the warnings. With the filter at trace, one extra
  // message at any level would fail the test.
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "DEBUG dravik::target: loading AWS credentials (default chain) attempt=1 max=5",
                        "DEBUG dravik::target: AWS credentials loaded attempt=1"}));
  for (const auto& l : lines_) EXPECT_EQ(l.find(kSecret), std::string::npos);
  EXPECT_EQ(provider.describe(), "AwsCredentialProvider");
}

TEST_F(ProviderRetry, FiveAttemptsWithFixedWaitsThenFailure) {
  ScopedAwsEnv env;
  auto clock = aws_test_clock();
  AwsCredentialProvider provider({no_network(), clock});
  auto got = run_awaitable(provider.get_credential());
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("credentials not available (use AWS env or config)"), std::string::npos);
  EXPECT_NE(got.error().message().find("AwsCredentialProvider"), std::string::npos);
  // The last attempt's failure is the cause, said once; the summary is not repeated.
  ASSERT_NE(got.error().cause(), nullptr);
  EXPECT_EQ(got.error().cause()->message(), "no source of the default chain is configured");
  const std::string chain = got.error().chain_text();
  const std::string summary = "credentials not available (use AWS env or config)";
  EXPECT_EQ(chain.find(summary), chain.rfind(summary)) << chain;
  EXPECT_EQ(chain.find("no source of the default chain"), chain.rfind("no source of the default chain")) << chain;
  EXPECT_EQ(clock->waits(), std::vector<std::chrono::nanoseconds>(4, std::chrono::seconds(2)));
  const std::string reason = " error=\"no source of the default chain is configured\"";
  EXPECT_EQ(warnings(),
            (std::vector<std::string>{
                "WARN auth: credentials not available, retrying after delay attempt=1 max=5 delay_secs=2" + reason,
                "WARN auth: credentials not available, retrying after delay attempt=2 max=5 delay_secs=2" + reason,
                "WARN auth: credentials not available, retrying after delay attempt=3 max=5 delay_secs=2" + reason,
                "WARN auth: credentials not available, retrying after delay attempt=4 max=5 delay_secs=2" + reason,
                "WARN dravik::target: credentials not available after all attempts attempt=5" + reason}));
}

TEST_F(ProviderRetry, CredentialsAppearingLaterAreFoundAtTheNextAttempt) {
  ScopedAwsEnv env;
  auto clock = aws_test_clock();
  // Sets the variables during the second wait, between attempts two and three. The provider has to
  // read the environment afresh on each attempt to notice them, so it succeeds at attempt 3 after
  // two waits and two warnings.
  clock->on_each_wait([&] {
    if (clock->waits().size() == 2) {
      ::setenv("AWS_ACCESS_KEY_ID", "AKIDLATE", 1);
      ::setenv("AWS_SECRET_ACCESS_KEY", kSecret, 1);
    }
  });
  AwsCredentialProvider provider({no_network(), clock});
  auto got = run_awaitable(provider.get_credential());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->access_key_id, "AKIDLATE");
  EXPECT_EQ(clock->waits().size(), 2u);
  EXPECT_EQ(warnings().size(), 2u);
  EXPECT_EQ(lines_.back(), "DEBUG dravik::target: AWS credentials loaded attempt=3");
}

// A source's failure reaches the operator in the WARN events, without the
// secrets the source handled.
TEST_F(ProviderRetry, TheFailedSourceIsNamedInTheWarnings) {
  ScopedAwsEnv env;
  // The default profile assumes a role that demands an MFA code, so the lookup fails at that
  // point. The base profile gives it real-looking keys with kSecret, so there is a secret at hand
  // that could leak into a log line.
  write(env.home() + "/.aws/config",
        "[default]\nrole_arn = arn:aws:iam::1:role/app\nsource_profile = base\nmfa_serial = arn:aws:iam::1:mfa/x\n"
        "[profile base]\naws_access_key_id = AKIDBASE\naws_secret_access_key = " +
            std::string(kSecret) + "\n");
  AwsCredentialProvider provider({no_network(), aws_test_clock()});
  auto got = run_awaitable(provider.get_credential());
  ASSERT_FALSE(got);
  // Four retry warnings and the final one; the loop below wants the reason in all five.
  ASSERT_EQ(warnings().size(), 5u);
  for (const auto& w : warnings()) {
    EXPECT_NE(w.find("profile default: the role needs an MFA code (mfa_serial)"), std::string::npos) << w;
  }
  for (const auto& l : lines_) EXPECT_EQ(l.find(kSecret), std::string::npos) << l;
}

// A clock the test moves by hand, from 2030-01-01.
std::shared_ptr<test::FakeClock> manual_clock() {
  // Midnight UTC. The helper script's fixed expiry of 01:00 in the process test is exactly one
  // hour after this, so the two must change together.
  return std::make_shared<test::FakeClock>(std::chrono::sys_days{std::chrono::year{2030} / 1 / 1});
}

// An STS that hands out numbered credentials valid for one hour from the
// clock's time.
std::shared_ptr<test::FakeTransport> counting_sts(std::shared_ptr<test::FakeClock> clock) {
  // The count lives on the heap because the handler outlives this function and goes on adding to
  // it. The first answer is ROLE1.
  auto issued = std::make_shared<int>(0);
  return test::fake_transport([issued, clock](const http::Request& r) -> Result<http::Response> {
    if (r.url != "http://127.0.0.1:4567/") return Error::io("Connection refused (os error 111)");
    ++*issued;
    // Cut to whole seconds, because %T would print fractional digits for a finer time point.
    const auto expires = std::chrono::floor<std::chrono::seconds>(clock->utc_now() + std::chrono::hours(1));
    return response(200, fmt::format("<AssumeRoleResponse><Credentials><AccessKeyId>ROLE{}</AccessKeyId>"
                                     "<SecretAccessKey>s</SecretAccessKey><SessionToken>t</SessionToken>"
                                     "<Expiration>{:%FT%TZ}</Expiration></Credentials></AssumeRoleResponse>",
                                     *issued, expires));
  });
}

// Credentials are reused while enough time is left and fetched again shortly before they expire.
// With a lifetime of 60 minutes, 6 minutes left still counts as usable and 4 minutes left does
// not.
TEST(AwsCredentialCache, RoleCredentialsAreKeptUntilShortlyBeforeTheyExpire) {
  ScopedAwsEnv env;
  write(env.home() + "/.aws/config",
        "[default]\nrole_arn = arn:aws:iam::1:role/app\nsource_profile = base\n"
        "[profile base]\naws_access_key_id = AKIDBASE\naws_secret_access_key = s\n");
  env.set("AWS_ENDPOINT_URL_STS", "http://127.0.0.1:4567");
  auto clock = manual_clock();
  auto sts = counting_sts(clock);
  AwsCredentialProvider provider({sts, clock});
  // The advances add up. The clock stands at 0, 30, 54 and 56 minutes for the first four steps.
  // ROLE2 is issued at 56 and lasts until 116, so at 106 it has 10 minutes left and is kept; three
  // hours later it has lapsed and ROLE3 replaces it. want_sts_calls is the running total, not the
  // calls of one step.
  struct Step {
    std::chrono::seconds advance;
    std::string want_id;
    std::size_t want_sts_calls;
  };
  const std::vector<Step> steps = {
      {std::chrono::seconds(0), "ROLE1", 1},
      {std::chrono::minutes(30), "ROLE1", 1},
      {std::chrono::minutes(24), "ROLE1", 1},   // 6 minutes left
      {std::chrono::minutes(2), "ROLE2", 2},    // 4 minutes left: refreshed
      {std::chrono::minutes(50), "ROLE2", 2},
      {std::chrono::hours(3), "ROLE3", 3},      // long expired, mid-run
  };
  for (const auto& step : steps) {
    clock->advance(step.advance);
    auto got = run_awaitable(provider.get_credential());
    ASSERT_TRUE(got) << got.error().chain_text();
    EXPECT_EQ(got->access_key_id, step.want_id);
    EXPECT_EQ(sts->requests().size(), step.want_sts_calls);
  }
  // A changed source (rotated keys) is never served older role credentials.
  write(env.home() + "/.aws/config",
        "[default]\nrole_arn = arn:aws:iam::1:role/app\nsource_profile = base\n"
        "[profile base]\naws_access_key_id = AKIDROTATED\naws_secret_access_key = s\n");
  // The clock has not moved since ROLE3 was issued, so that credential still has its full hour.
  // Only the changed key in the base profile can cause the fourth STS call.
  auto got = run_awaitable(provider.get_credential());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->access_key_id, "ROLE4");
}

TEST(AwsCredentialCache, ProcessCredentialsFollowTheirExpiration) {
  ScopedAwsEnv env;
  const std::string counter = env.home() + "/runs";
  // Each run appends a line; the output expires an hour after 2030-01-01 when
  // asked to, else never.
  write(env.home() + "/helper", "#!/bin/sh\necho run >> '" + counter + "'\n" + R"(if [ "$1" = expiring ]; then exp=',"Expiration":"2030-01-01T01:00:00Z"'; fi
echo '{"Version":1,"AccessKeyId":"PROC","SecretAccessKey":"s"'"$exp"'}'
)");
  // The helper is run as a program, so it needs the execute bit, which a newly written file lacks.
  std::filesystem::permissions(env.home() + "/helper", std::filesystem::perms::owner_all);
  // Counts newlines, one for each run of the helper. If the file does not exist the stream yields
  // nothing and the count is 0.
  auto runs = [&] {
    std::ifstream in(counter);
    return static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
  };
  for (const std::string arg : {"forever", "expiring"}) {
    SCOPED_TRACE(arg);
    // Both cases share one home directory, so without this the second would start with the run of
    // the first already counted.
    std::filesystem::remove(counter);
    write(env.home() + "/.aws/config", "[default]\ncredential_process = " + env.home() + "/helper " + arg + "\n");
    auto clock = manual_clock();
    AwsCredentialProvider provider({no_network(), clock});
    // Three calls with the clock at rest run the helper once, whether or not its output names an
    // expiry.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(run_awaitable(provider.get_credential()));
    EXPECT_EQ(runs(), 1u);
    // At 56 of 60 minutes only 4 are left, which makes the expiring output run again. Output
    // without an expiry stays cached.
    clock->advance(std::chrono::minutes(56));
    ASSERT_TRUE(run_awaitable(provider.get_credential()));
    EXPECT_EQ(runs(), arg == "forever" ? 1u : 2u);
  }
}

// One provider is asked twice with no time passing in between, so a cache of static keys would
// return OLD the second time.
TEST(AwsCredentialCache, StaticKeysAreReadAnewOnEveryCall) {
  ScopedAwsEnv env;
  AwsCredentialProvider provider({no_network(), aws_test_clock()});
  write(env.home() + "/.aws/credentials", "[default]\naws_access_key_id = OLD\naws_secret_access_key = s\n");
  EXPECT_EQ(run_awaitable(provider.get_credential())->access_key_id, "OLD");
  write(env.home() + "/.aws/credentials", "[default]\naws_access_key_id = NEW\naws_secret_access_key = s\n");
  EXPECT_EQ(run_awaitable(provider.get_credential())->access_key_id, "NEW");
}

// The operator's tools ask the chain once: what each source lacked comes
// back at once, with no wait and no warning.
TEST_F(ProviderRetry, FailFastNamesWhatEachSourceLacked) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> environment;
    std::string config;  // the shared config file, "" for none
    std::vector<std::string> tried;
  };
  const std::vector<Case> cases = {
      {"nothing at all",
       {},
       "",
       {"environment (AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY not set)", "shared files (no profile default in @HOME@/.aws/config or @HOME@/.aws/credentials)",
        "web identity (AWS_WEB_IDENTITY_TOKEN_FILE and AWS_ROLE_ARN not set)",
        "container (AWS_CONTAINER_CREDENTIALS_RELATIVE_URI and AWS_CONTAINER_CREDENTIALS_FULL_URI not set)",
        "instance metadata (turned off by AWS_EC2_METADATA_DISABLED)"}},
      {"a named profile that no file has",
       {{"AWS_PROFILE", "nightly-backup"}},
       "[default]\naws_access_key_id = AKIDDEFAULT\naws_secret_access_key = s\n",
       {"shared files (AWS_PROFILE names profile nightly-backup, which neither @HOME@/.aws/config nor "
        "@HOME@/.aws/credentials has)"}},
      {"half of the environment's pair",
       {{"AWS_ACCESS_KEY_ID", "AKIDHALF"}, {"AWS_ROLE_ARN", "arn:aws:iam::1:role/web"}},
       "",
       {"environment (AWS_SECRET_ACCESS_KEY not set)", "web identity (AWS_WEB_IDENTITY_TOKEN_FILE not set)"}},
      {"a profile without credentials",
       {},
       "[default]\nregion = eu-west-1\n",
       {"shared files (profile default has no credentials)"}},
      {"instance metadata that does not answer",
       {{"AWS_EC2_METADATA_DISABLED", "false"}},
       "",
       {"instance metadata (token request failed: Connection refused (os error 111))"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    ScopedAwsEnv env;
    for (const auto& [name, value] : c.environment) env.set(name, value);
    if (!c.config.empty()) write(env.home() + "/.aws/config", c.config);
    auto clock = aws_test_clock();
    AwsCredentialOptions options{no_network(), clock};
    options.waits = CredentialWaits::FailFast;
    AwsCredentialProvider provider(options);
    auto got = run_awaitable(provider.get_credential());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ErrorKind::NotFound);
    const std::string text = got.error().chain_text();
    EXPECT_EQ(text.rfind(kNoCredentials, 0), 0u) << text;
    for (std::string part : c.tried) {
      for (auto at = part.find("@HOME@"); at != std::string::npos; at = part.find("@HOME@")) {
        part.replace(at, 6, env.home());
      }
      EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    }
    EXPECT_EQ(text.find("AKID"), std::string::npos) << text;
    EXPECT_TRUE(clock->waits().empty());
    EXPECT_TRUE(warnings().empty());
  }
}

// A source that is set up but fails is not "no credentials": its own error,
// still without waits.
TEST_F(ProviderRetry, FailFastGivesAFailingSourceItsOwnError) {
  ScopedAwsEnv env;
  write(env.home() + "/.aws/config",
        "[default]\nrole_arn = arn:aws:iam::1:role/app\nsource_profile = base\nmfa_serial = arn:aws:iam::1:mfa/x\n"
        "[profile base]\naws_access_key_id = AKIDBASE\naws_secret_access_key = " +
            std::string(kSecret) + "\n");
  auto clock = aws_test_clock();
  AwsCredentialOptions options{no_network(), clock};
  options.waits = CredentialWaits::FailFast;
  AwsCredentialProvider provider(options);
  auto got = run_awaitable(provider.get_credential());
  ASSERT_FALSE(got);
  const std::string text = got.error().chain_text(": ");
  EXPECT_EQ(text.rfind("AWS credentials: profile default: the role needs an MFA code (mfa_serial)", 0), 0u) << text;
  EXPECT_EQ(text.find(kSecret), std::string::npos);
  EXPECT_TRUE(clock->waits().empty());
  EXPECT_TRUE(warnings().empty());
}

// The source that answered, as dravik-check shows it: which one, never the keys.
TEST(AwsCredentialSource, ResolveNamesTheSourceThatAnswered) {
  const std::string imds_answer = R"({"Code":"Success","AccessKeyId":"AKIDIMDS","SecretAccessKey":")" +
                                  std::string(kSecret) + R"(","Token":"t","Expiration":"2030-01-01T00:00:00Z"})";
  auto peers = test::fake_transport([&](const http::Request& r) -> Result<http::Response> {
    std::string url = r.url;
    if (auto login = url.find("ops:pw-imds-1@"); login != std::string::npos) url.erase(login, 14);
    if (url == "http://127.0.0.1:4567/") {
      return response(200, "<Response><Credentials><AccessKeyId>AKIDROLE</AccessKeyId><SecretAccessKey>" +
                               std::string(kSecret) + "</SecretAccessKey><SessionToken>t</SessionToken>"
                               "<Expiration>2030-01-01T00:00:00Z</Expiration></Credentials></Response>");
    }
    if (url == "http://127.0.0.1:4569/creds") return response(200, imds_answer);
    if (url == "http://127.0.0.1:4568/latest/api/token") return response(200, "session");
    if (url == "http://127.0.0.1:4568/latest/meta-data/iam/security-credentials/") return response(200, "app");
    if (url == "http://127.0.0.1:4568/latest/meta-data/iam/security-credentials/app") {
      return response(200, imds_answer);
    }
    return Error::io("Connection refused (os error 111)");
  });
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> environment;
    std::string config;
    std::string source;
  };
  const std::vector<Case> cases = {
      {"environment", {{"AWS_ACCESS_KEY_ID", "AKIDENV"}, {"AWS_SECRET_ACCESS_KEY", kSecret}}, "",
       "environment (AWS_ACCESS_KEY_ID)"},
      {"static keys of the default profile", {},
       "[default]\naws_access_key_id = AKIDFILE\naws_secret_access_key = s\n",
       "shared files, profile default (static keys)"},
      {"a role over another profile's keys", {{"AWS_PROFILE", "work"}},
       "[profile work]\nrole_arn = arn:aws:iam::1:role/app\nsource_profile = base\n"
       "[profile base]\naws_access_key_id = AKIDBASE\naws_secret_access_key = s\n",
       "shared files, profile work (role arn:aws:iam::1:role/app from static keys of profile base)"},
      {"credential_process", {},
       "[default]\ncredential_process = /bin/echo '{\"Version\":1,\"AccessKeyId\":\"AKIDPROC\",\"SecretAccessKey\":\"s\"}'\n",
       "shared files, profile default (credential_process)"},
      {"web identity", {{"AWS_WEB_IDENTITY_TOKEN_FILE", "@HOME@/token"}, {"AWS_ROLE_ARN", "arn:aws:iam::1:role/web"}},
       "", "web identity (AWS_WEB_IDENTITY_TOKEN_FILE for role arn:aws:iam::1:role/web)"},
      {"container", {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.1:4569/creds"}}, "",
       "container (AWS_CONTAINER_CREDENTIALS_FULL_URI)"},
      {"instance metadata",
       {{"AWS_EC2_METADATA_DISABLED", "false"}, {"AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:4568"}}, "",
       "instance metadata (http://127.0.0.1:4568)"},
      {"instance metadata at an address with a login",
       {{"AWS_EC2_METADATA_DISABLED", "false"},
        {"AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://ops:pw-imds-1@127.0.0.1:4568"}},
       "", "instance metadata (http://127.0.0.1:4568/)"},
  };
  for (const auto waits : {CredentialWaits::Retry, CredentialWaits::FailFast}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      ScopedAwsEnv env;
      env.set("AWS_ENDPOINT_URL_STS", "http://127.0.0.1:4567");
      write(env.home() + "/token", "web-token");
      for (auto [name, value] : c.environment) {
        if (value.rfind("@HOME@", 0) == 0) value = env.home() + value.substr(6);
        env.set(name, value);
      }
      if (!c.config.empty()) write(env.home() + "/.aws/config", c.config);
      AwsCredentialOptions options{peers, aws_test_clock()};
      options.waits = waits;
      AwsCredentialProvider provider(options);
      auto got = run_awaitable(provider.resolve());
      ASSERT_TRUE(got) << got.error().chain_text();
      EXPECT_EQ(got->source, c.source);
      EXPECT_EQ(got->source.find("AKID"), std::string::npos);
      EXPECT_EQ(got->source.find(kSecret), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace dravik::testing
