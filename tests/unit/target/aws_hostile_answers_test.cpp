// Credential sources against hostile peers and files: endpoints that echo
// what they were sent or answer without end, and files that are FIFOs, too
// large or oddly written. Nothing sent may come back in an error text, no
// answer is held beyond a few tens of KB, and no file read may wait.
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/run_awaitable.h"
#include "support/target/aws_env.h"
#include "support/test_http_server.h"
#include "target/aws_credential_sources.h"
#include "target/aws_credentials.h"

namespace dravik::testing {
namespace {

// Parent folders are made first, so a caller can name a nested path such as ~/.aws/sso/cache/x in
// a fresh home. An existing file is replaced, not appended to. The path must not name a FIFO:
// opening one for writing blocks until something reads it.
void write_file(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

// Returns void because ASSERT_EQ needs that. A failed assertion leaves only this helper: the
// calling test is marked failed but runs on. Mode 0600 lets the owner open the FIFO, so a reader
// is stopped by the file's type and not by its permissions.
void make_fifo(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

// The high-water mark of the whole process, in KiB on Linux. It never falls when memory is freed,
// so only the difference between two calls says anything, and an earlier higher peak would hide
// later growth.
long peak_rss_kib() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// First in this file, so that no earlier test has raised the peak already.
TEST(AwsHostileAnswers, AHugeAnswerIsNeverHeldOrParsed) {
  ScopedAwsEnv env;
  // 24 MB of tiny JSON values: held and parsed into a tree, it took hundreds
  // of MB; the production client stops reading after a few tens of KB.
  std::string huge = R"({"AccessKeyId":"A","SecretAccessKey":"S","Pad":[)";
  constexpr std::size_t kValues = 12'000'000;
  // Room for the whole answer at once: the first value takes one byte and each later one two, so
  // the values need 2 * kValues - 1 bytes and the closing "]}" two more. Growing step by step
  // would hold old and new buffers together and lift the peak before the baseline is taken, which
  // could hide growth in the client.
  huge.reserve(huge.size() + 2 * kValues + 2);
  for (std::size_t i = 0; i < kValues; ++i) huge += i == 0 ? "0" : ",0";
  huge += "]}";
  // The handler refers to huge without copying it, so huge must outlive the server; being declared
  // earlier, it is destroyed later.
  test::TestHttpServer container([&huge](const test::HttpExchange&) { return test::HttpReply::json(200, huge); });
  env.set("AWS_CONTAINER_CREDENTIALS_FULL_URI", container.url("/creds"));
  // The server copies the answer once to send it.
  const long before_kib = peak_rss_kib() + static_cast<long>(huge.size() / 1024);
  AwsCredentialProvider provider(aws_test_clock());  // production wiring, virtual waits
  auto got = run_awaitable(provider.get_credential());
  ASSERT_FALSE(got);
  const std::string text = got.error().chain_text();
  // Checked before the sanitizer skip below, so the size cap itself is still tested in builds
  // where the memory measurement is left out.
  EXPECT_NE(text.find("larger than 65536 bytes"), std::string::npos) << text;
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's quarantine keeps every freed copy the server made of
  // the answer, so the resident size says nothing about the client here.
  GTEST_SKIP() << "peak RSS is measured without AddressSanitizer";
#endif
  // 64 MiB on top of a baseline that already allows for one copy of the answer. The answer has
  // 24,000,049 bytes, which adds 23437 KiB to the peak read before the request. The margin absorbs
  // buffers and allocator noise, yet stays well below the hundreds of MB that a parsed tree would
  // need.
  constexpr long kAllowedGrowthKib = 64 * 1024;
  EXPECT_LT(peak_rss_kib() - before_kib, kAllowedGrowthKib) << "peak RSS grew by " << peak_rss_kib() - before_kib
                                                            << " KiB";
}

// One fake for every endpoint, by host: STS, container, instance metadata.
std::shared_ptr<test::FakeTransport> echoing_endpoints(std::string sts_body, long sts_status,
                                                       std::string container_body, std::string imds_body) {
  // Captures by value, because the transport calls this after echoing_endpoints has returned and
  // its parameters are gone. The bodies are sent back exactly as given, so a row can plant a
  // secret in an answer and see whether it reaches the error text.
  return test::fake_transport([=](const http::Request& r) -> Result<http::Response> {
    if (r.url.starts_with("http://sts")) return response(sts_status, sts_body);
    if (r.url.starts_with("http://169.254.170.2/")) return response(200, container_body);
    if (r.url.starts_with("http://imds")) {
      // Instance metadata is asked in three steps: a PUT yields the session token, a GET on the
      // path ending in /security-credentials/ yields the role name, and a further GET yields that
      // role's credentials. Only the last answer varies by row; the first two must succeed for it
      // to be reached.
      if (r.method == "PUT") return response(200, "SECRET-IMDS-SESSION");
      if (r.url.ends_with("/security-credentials/")) return response(200, "role");
      return response(200, imds_body);
    }
    // Any other host is refused, so a source that a row did not mean to use cannot supply
    // credentials by accident.
    return Error::io("Connection refused (os error 111)");
  });
}

TEST(AwsHostileAnswers, NothingSentComesBackInAnErrorText) {
  // One row sets up one credential source through environment variables or the config text, and
  // gives the hostile body for its endpoint. Bodies of endpoints the row does not use stay empty.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string config;
    long sts_status = 400;
    std::string sts_body;
    std::string container_body;
    std::string imds_body;
    std::string want;  ///< in the error text
  };
  // Below the 65536-byte cap, so this message is read in full and has to be shortened when quoted,
  // with the secret at its far end. The row with 70000 characters goes over the cap and fails
  // before its content matters.
  const std::string long_message(30000, 'm');
  // Each wanted text shows the answer's own words around [redacted], so dropping the whole message
  // would fail too. The percent-encoded row needs the encoded form hidden as well: %2D stands for
  // "-", so a search for the plain token alone would miss it.
  const std::vector<Case> cases = {
      {"STS quotes the web identity token",
       {{"AWS_WEB_IDENTITY_TOKEN_FILE", "@DIR@/jwt"}, {"AWS_ROLE_ARN", "arn:aws:iam::1:role/r"}}, "", 400,
       "<Error><Code>InvalidIdentityToken</Code><Message>bad token SECRET-JWT-abc</Message></Error>", "", "",
       "InvalidIdentityToken: bad token [redacted]"},
      {"STS quotes it percent-encoded, as a form parameter",
       {{"AWS_WEB_IDENTITY_TOKEN_FILE", "@DIR@/jwt"}, {"AWS_ROLE_ARN", "arn:aws:iam::1:role/r"}}, "", 400,
       "<Error><Code>X</Code><Message>WebIdentityToken=SECRET%2DJWT%2Dabc</Message></Error>", "", "",
       "WebIdentityToken=[redacted]"},
      {"STS answers a message of 30 KB",
       {{"AWS_WEB_IDENTITY_TOKEN_FILE", "@DIR@/jwt"}, {"AWS_ROLE_ARN", "arn:aws:iam::1:role/r"}}, "", 400,
       "<Error><Code>X</Code><Message>" + long_message + "SECRET-JWT-abc</Message></Error>", "", "", "mmm..."},
      {"STS answers more than the cap",
       {{"AWS_WEB_IDENTITY_TOKEN_FILE", "@DIR@/jwt"}, {"AWS_ROLE_ARN", "arn:aws:iam::1:role/r"}}, "", 400,
       "<Error><Message>" + std::string(70000, 'm') + "</Message></Error>", "", "",
       "web identity: the answer is larger than 65536 bytes"},
      {"STS quotes the source key of an assumed role",
       {},
       "[default]\nrole_arn = arn:aws:iam::1:role/app\nsource_profile = base\n"
       "[profile base]\naws_access_key_id = AKIDBASE\naws_secret_access_key = SECRET-BASE-KEY\n",
       403, "<Error><Code>SignatureDoesNotMatch</Code><Message>key SECRET-BASE-KEY id AKIDBASE</Message></Error>", "",
       "", "SignatureDoesNotMatch: key [redacted] id [redacted]"},
      {"the container endpoint quotes its authorization token",
       {{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/creds"},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "SECRET-CONTAINER-AUTH"}},
       "", 400, "", R"({"Code":"refused SECRET-CONTAINER-AUTH"})", "", "answer code refused [redacted]"},
      {"instance metadata quotes its session token",
       {{"AWS_EC2_METADATA_DISABLED", "false"}, {"AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://imds"}}, "", 400, "",
       "", R"({"Code":"bad session SECRET-IMDS-SESSION"})", "answer code bad session [redacted]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedAwsEnv env;
    // The file ends in a line break that the quoted token in the answers lacks. Redaction
    // therefore has to work on the token without it, or the rows that quote the token would show
    // it.
    write_file(env.home() + "/jwt", "SECRET-JWT-abc\n");
    write_file(env.home() + "/.aws/config", c.config);
    env.set("AWS_ENDPOINT_URL_STS", "http://sts");
    for (const auto& [k, v] : c.env) {
      std::string value = v;
      // The home directory differs by environment and is unknown when the table is built, so rows
      // write @DIR@ for it. Dropping those five characters turns "@DIR@/jwt" into the home path
      // followed by "/jwt".
      if (value.starts_with("@DIR@")) value = env.home() + value.substr(5);
      env.set(k, value);
    }
    auto http = echoing_endpoints(c.sts_body, c.sts_status, c.container_body, c.imds_body);
    auto got = run_awaitable(resolve_default_credentials(http, aws_test_clock()));
    // A credential returned here ends the whole test, skipping the remaining rows, since error()
    // below needs a failed result. The EXPECT checks that follow let later rows run.
    ASSERT_FALSE(got);
    const std::string text = got.error().chain_text();
    EXPECT_NE(text.find(c.want), std::string::npos) << text;
    // The planted tokens and secret keys all begin with SECRET, so one search also catches one
    // that was cut off after its start. The access key id lacks that prefix and gets its own
    // search.
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    EXPECT_EQ(text.find("AKIDBASE"), std::string::npos) << text;
    EXPECT_LT(text.size(), 1000u) << "quoted text is cut short";
  }
}

// A FIFO in place of a file would hold open() for ever; a huge file would be
// read whole. Each row ends at once with what is wrong, or goes on without it.
TEST(AwsHostileAnswers, FilesThatAreNoRegularFilesOrTooLarge) {
  // A row names at most one bad file by its path below HOME. want_id chooses the outcome: if set,
  // resolving must succeed with that key id; if not, it must fail with want_error somewhere in the
  // chain.
  struct Case {
    std::string name;
    std::string fifo;        ///< a FIFO is made here (below HOME), unless empty
    std::string large;       ///< a file of 2 MB is written here, unless empty
    std::string config;      ///< ~/.aws/config, unless the FIFO or large file is there
    std::string credentials; ///< ~/.aws/credentials, likewise
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<std::string> want_id;
    std::string want_error;
  };
  const std::string sso_config =
      "[default]\nsso_session = corp\nsso_account_id = 1\nsso_role_name = Backup\n"
      "[sso-session corp]\nsso_start_url = https://corp.awsapps.com/start\nsso_region = eu-west-1\n";
  // The name is derived from the session name, so "corp" here must match sso_session in
  // sso_config; otherwise the bad file would lie where the resolver does not look.
  const std::string sso_cache = ".aws/sso/cache/" + aws::sso_cache_file_name("corp");
  const std::string static_keys = "[default]\naws_access_key_id = AKIDFILE\naws_secret_access_key = s\n";
  const std::vector<Case> cases = {
      {"web identity token file is a FIFO", "jwt", "", "", "",
       {{"AWS_WEB_IDENTITY_TOKEN_FILE", "@DIR@/jwt"}, {"AWS_ROLE_ARN", "arn:aws:iam::1:role/r"}}, std::nullopt,
       "web identity: cannot read the token file. not a regular file"},
      {"web identity token file is too large", "", "jwt", "", "",
       {{"AWS_WEB_IDENTITY_TOKEN_FILE", "@DIR@/jwt"}, {"AWS_ROLE_ARN", "arn:aws:iam::1:role/r"}}, std::nullopt,
       "the file is larger than 65536 bytes"},
      {"SSO cache is a FIFO", sso_cache, "", sso_config, "", {}, std::nullopt,
       "the SSO token cache file cannot be used: not a regular file"},
      {"SSO cache is too large", "", sso_cache, sso_config, "", {}, std::nullopt,
       "the SSO token cache file cannot be used: the file is larger than 65536 bytes"},
      {"config file is a FIFO: the credentials file still serves", ".aws/config", "", "", static_keys, {}, "AKIDFILE",
       ""},
      {"credentials file is a FIFO: the config file still serves", ".aws/credentials", "", static_keys, "", {},
       "AKIDFILE", ""},
      {"container token file is a FIFO", "auth", "", "", "",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.1:9/creds"},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", "@DIR@/auth"}},
       std::nullopt, "container credentials: cannot read the token file. not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedAwsEnv env;
    const std::string& home = env.home();
    // Rows leave config or credentials empty where the FIFO goes to the same path. Writing both
    // would make mkfifo fail because the path already exists.
    if (!c.config.empty()) write_file(home + "/.aws/config", c.config);
    if (!c.credentials.empty()) write_file(home + "/.aws/credentials", c.credentials);
    if (!c.fifo.empty()) make_fifo(home + "/" + c.fifo);
    // 2 << 20 is 2,097,152 bytes, 32 times the 65536-byte limit named in the errors.
    if (!c.large.empty()) write_file(home + "/" + c.large, std::string(2 << 20, 'x'));
    for (const auto& [k, v] : c.env) {
      env.set(k, v.starts_with("@DIR@") ? home + v.substr(5) : v);
    }
    // Every request is refused, so a row that succeeds can only have taken its keys from a file.
    auto http = test::fake_transport(
        [](const http::Request&) -> Result<http::Response> { return Error::io("Connection refused (os error 111)"); });
    auto got = run_awaitable(resolve_default_credentials(http, aws_test_clock()));
    if (c.want_id) {
      ASSERT_TRUE(got) << got.error().chain_text();
      EXPECT_EQ(got->access_key_id, *c.want_id);
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().chain_text().find(c.want_error), std::string::npos) << got.error().chain_text();
    }
  }
}

// Runs the SSO path from config to cached token to portal, varying only the expiry text. The good
// and the expired rows hold as long as the resolver's idea of now lies between 2020 and 2099.
TEST(AwsHostileAnswers, SsoTokenExpiryAsTheCliWritesIt) {
  struct Case {
    std::string expires_at;
    bool ok;
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {"2099-01-01T00:00:00Z", true, ""},
      {"2099-01-01T00:00:00UTC", true, ""},  // some AWS CLI v2 versions write this
      {"2020-01-01T00:00:00UTC", false, "the SSO token has expired"},
      {"tomorrow", false, "the cached SSO token's expiresAt is not a time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires_at);
    ScopedAwsEnv env;
    write_file(env.home() + "/.aws/config",
               "[default]\nsso_session = corp\nsso_account_id = 1\nsso_role_name = Backup\n"
               "[sso-session corp]\nsso_start_url = https://corp.awsapps.com/start\nsso_region = eu-west-1\n");
    // The raw strings supply the quotes around the time, giving for instance
    // {"accessToken":"SECRET-SSO","expiresAt":"tomorrow"}.
    write_file(env.home() + "/.aws/sso/cache/" + aws::sso_cache_file_name("corp"),
               R"({"accessToken":"SECRET-SSO","expiresAt":")" + c.expires_at + R"("})");
    env.set("AWS_ENDPOINT_URL_SSO", "http://portal");
    // The portal grants credentials to any request, so a failing row can only have been stopped by
    // the check of the cached token. SSOID appears nowhere but in this answer, which shows that
    // the good rows really asked the portal.
    auto http = test::fake_transport([](const http::Request&) -> Result<http::Response> {
      return response(200, R"({"roleCredentials":{"accessKeyId":"SSOID","secretAccessKey":"s","sessionToken":"t"}})");
    });
    auto got = run_awaitable(resolve_default_credentials(http, aws_test_clock()));
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().chain_text();
      EXPECT_EQ(got->access_key_id, "SSOID");
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().chain_text().find(c.want_error), std::string::npos) << got.error().chain_text();
      EXPECT_TRUE(http->requests().empty()) << "no portal request with an unusable token";
    }
  }
}

}  // namespace
}  // namespace dravik::testing
