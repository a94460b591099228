#include "target/s3/s3_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.h"

#include "target/cloud_error.h"
#include "support/fake_clock.h"
#include "support/run_awaitable.h"
#include "support/target/aws_env.h"
#include "target/s3/region.h"
#include "target/s3/sigv4.h"

namespace dravik::testing {
namespace {

const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1714979289));
const Credential kCred{"AKIDS3TEST", "s3secretKEY/abc+def", std::nullopt};

struct Harness {
  std::shared_ptr<test::FakeTransport> http;
  std::shared_ptr<test::FakeClock> clock = std::make_shared<test::FakeClock>(kNow);
  Credential credential = kCred;
  std::shared_ptr<int> credential_calls = std::make_shared<int>(0);

  explicit Harness(test::FakeTransport::Handler handler) : http(test::fake_transport(std::move(handler))) {}

  S3Store store(std::string endpoint = "https://s3.eu-west-1.amazonaws.com", int max_retries = 3) {
    S3StoreOptions o;
    o.bucket = "backups";
    o.region = "eu-west-1";
    o.endpoint = std::move(endpoint);
    auto cred = credential;
    auto calls = credential_calls;
    o.credentials = [cred, calls]() -> boost::asio::awaitable<Result<Credential>> {
      ++*calls;
      co_return cred;
    };
    o.send = http;
    o.clock = clock;
    o.retry.max_retries = max_retries;
    return S3Store(std::move(o));
  }
};

Status put(const S3Store& store, const std::string& key, const std::string& body) {
  auto k = ObjectKey::parse(key);
  EXPECT_TRUE(k);
  return run_awaitable(store.async_put(*k, std::make_shared<const std::string>(body)));
}

TEST(S3Store, PutObjectIsPathStyleAndSigned) {
  struct Case {
    std::string key;
    std::string url;
    std::optional<std::string> token;
  };
  const std::vector<Case> cases = {
      {"orders/data-000001.json.gz", "https://s3.eu-west-1.amazonaws.com/backups/orders/data-000001.json.gz",
       std::nullopt},
      {"with space/100% done+x/\xC3\xA9.json",
       "https://s3.eu-west-1.amazonaws.com/backups/with%20space/100%25%20done%2Bx/%C3%A9.json", "sessiontoken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    Harness h([](const http::Request&) -> Result<http::Response> { return response(200); });
    h.credential.session_token = c.token;
    S3Store store = h.store();
    ASSERT_TRUE(put(store, c.key, "payload"));
    auto reqs = h.http->requests();
    ASSERT_EQ(reqs.size(), 1u);
    const http::Request& r = reqs[0];
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.url, c.url);
    // The object is shared with the request, not copied into it.
    ASSERT_TRUE(r.shared_body);
    EXPECT_EQ(*r.shared_body, "payload");
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(header_of(r, "host"), "s3.eu-west-1.amazonaws.com");
    EXPECT_EQ(header_of(r, "x-amz-date"), "20240506T070809Z");
    EXPECT_EQ(header_of(r, "x-amz-content-sha256"), sigv4::sha256_hex("payload"));
    EXPECT_EQ(header_of(r, "x-amz-security-token"), c.token);
    EXPECT_FALSE(header_of(r, "content-type"));

    sigv4::Request expected{"PUT", "/backups/" + c.key, {}, {{"host", "s3.eu-west-1.amazonaws.com"}},
                            sigv4::sha256_hex("payload")};
    sigv4::Options opts{"eu-west-1", "s3", kNow};
    opts.add_content_sha256_header = true;
    EXPECT_EQ(header_of(r, "authorization"), sigv4::sign(expected, h.credential, opts).authorization);
  }
}

TEST(S3Store, EndpointOverrideWithPortAndPrefix) {
  Harness h([](const http::Request&) -> Result<http::Response> { return response(200); });
  S3Store store = h.store("http://127.0.0.1:4569/prefix");
  ASSERT_TRUE(put(store, "a b", "x"));
  auto r = h.http->requests().at(0);
  EXPECT_EQ(r.url, "http://127.0.0.1:4569/prefix/backups/a%20b");
  EXPECT_EQ(header_of(r, "host"), "127.0.0.1:4569");
  EXPECT_NE(header_of(r, "authorization")->find("SignedHeaders=host;x-amz-content-sha256;x-amz-date,"),
            std::string::npos);
  Harness h2([](const http::Request&) -> Result<http::Response> { return response(200); });
  S3Store default_port = h2.store("https://minio.example:443");
  ASSERT_TRUE(put(default_port, "k", "x"));
  EXPECT_EQ(header_of(h2.http->requests().at(0), "host"), "minio.example");
}

TEST(S3Store, TransientFailuresAreRetriedWithBackoff) {
  struct Case {
    std::string name;
    std::vector<std::optional<long>> answers;  // nullopt: no connection
    bool ok;
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"503 then success", {503, 200}, true, 2},
      {"500, 429, connection error, success", {500, 429, std::nullopt, 200}, true, 4},
      {"always unavailable gives up after the retries", {503, 503, 503, 503, 503}, false, 4},
      {"404 is not retried", {404, 200}, false, 1},
      {"403 is not retried", {403, 200}, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto next = std::make_shared<std::size_t>(0);
    auto answers = c.answers;
    Harness h([next, answers](const http::Request&) -> Result<http::Response> {
      auto a = answers.at(std::min(*next, answers.size() - 1));
      ++*next;
      if (!a) return Error::io("Connection refused (os error 111)");
      return response(*a, *a == 200 ? "" : "<Error><Code>X</Code><Message>m</Message></Error>");
    });
    S3Store store = h.store("https://s3.eu-west-1.amazonaws.com", 3);
    const auto bytes = std::make_shared<const std::string>("body");
    Status s = run_awaitable(store.async_put(*ObjectKey::parse("k"), bytes));
    EXPECT_EQ(s.ok(), c.ok);
    EXPECT_EQ(h.http->requests().size(), c.requests);
    // Every attempt sends the one copy of the object.
    for (const auto& r : h.http->requests()) EXPECT_EQ(r.shared_body, bytes);
    EXPECT_EQ(h.clock->waits().size(), c.requests - 1);
    EXPECT_EQ(*h.credential_calls, static_cast<int>(c.requests));  // asked anew for every request
    for (auto d : h.clock->waits()) EXPECT_LE(d, std::chrono::milliseconds(15000));
    if (!c.ok && c.requests > 1) {
      EXPECT_NE(s.error().message().find("after 3 retries"), std::string::npos) << s.error().message();
    }
  }
}

TEST(S3Store, RefusalCarriesTheXmlBodyAndIsFatal) {
  const std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>AccessDenied</Code><Message>Access Denied</Message>"
      "<RequestId>R1</RequestId><HostId>H1</HostId></Error>";
  Harness h([body](const http::Request&) -> Result<http::Response> { return response(403, body); });
  Status s = put(h.store(), "k", "x");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("<Code>AccessDenied</Code>"), std::string::npos);
  EXPECT_TRUE(is_fatal_cloud_error(s.error()));
  EXPECT_EQ(clean_cloud_error_message(s.error()), "AccessDenied: Access Denied");
}

TEST(S3Store, ErrorTextsNeverCarryCredentials) {
  Harness h([](const http::Request& r) -> Result<http::Response> {
    // S3 echoes the request's signature material when it does not match.
    return response(403,
                    "<Error><Code>SignatureDoesNotMatch</Code><Message>The request signature we calculated does "
                    "not match</Message><AWSAccessKeyId>AKIDS3TEST</AWSAccessKeyId><StringToSign>AWS4-HMAC-SHA256"
                    "\nsts</StringToSign><SignatureProvided>" +
                        header_of(r, "authorization").value_or("") +
                        "</SignatureProvided><CanonicalRequest>PUT\n/backups/k\nx-amz-security-token:tok-secret"
                        "</CanonicalRequest><Other>tok-secret s3secretKEY/abc+def AKIDS3TEST</Other></Error>");
  });
  h.credential.session_token = "tok-secret";
  Status s = put(h.store(), "k", "x");
  ASSERT_FALSE(s);
  const std::string text = s.error().chain_text();
  for (const std::string secret : {"AKIDS3TEST", "s3secretKEY", "tok-secret", "Signature=", "StringToSign"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
  EXPECT_EQ(clean_cloud_error_message(s.error()),
            "SignatureDoesNotMatch: The request signature we calculated does not match");
}

TEST(S3Store, EncodedEchoesOfCredentialsAreRedacted) {
  // Key id, secret and token as a server may echo them inside a URL, a JSON
  // document or XML text. The secret and token hold "/", "+" and "=", which
  // each encoding writes differently.
  const Credential credential{"AKIDZQ9ECHO", "Zq9secret/abc+def=", "Zq9token/x+y=="};
  struct Case {
    std::string label;
    std::string echo;
  };
  const std::vector<Case> cases = {
      {"as written", "Zq9token/x+y== Zq9secret/abc+def= AKIDZQ9ECHO"},
      {"percent-encoded", "X-Amz-Security-Token=Zq9token%2Fx%2By%3D%3D&X-Amz-Credential=AKIDZQ9ECHO%2F20240506"},
      {"percent-encoded, lower case", "token=Zq9token%2fx%2by%3d%3d"},
      {"everything percent-encoded", "%5A%71%39%74%6F%6B%65%6E%2F%78%2B%79%3D%3D %41%4B%49%44%5A%51%39%45%43%48%4F"},
      {"percent-encoded twice", "Zq9token%252Fx%252By%253D%253D"},
      {"JSON-escaped", R"({"token":"Zq9token\/x+y==","secret":"Zq9secret\/abc\u002bdef\u003d"})"},
      {"XML character references", "Zq9token&#47;x&#x2B;y&#61;&#x3d;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string body = "<Error><Code>InvalidToken</Code><Message>bad " + c.echo + "</Message></Error>";
    const std::string text = redact_s3_error_body(body, &credential);
    EXPECT_EQ(text.find("Zq9"), std::string::npos) << text;
    EXPECT_EQ(text.find("ZQ9"), std::string::npos) << text;
    EXPECT_NE(text.find("[redacted]"), std::string::npos) << text;
    EXPECT_NE(text.find("<Code>InvalidToken</Code>"), std::string::npos) << text;
  }
  // A long body is cut; an echo that the cut splits loses its beginning too.
  for (std::size_t shift = 0; shift < 30; ++shift) {
    SCOPED_TRACE(shift);
    const std::string body = std::string(4096 - shift, ' ') + "Zq9token%2Fx%2By%3D%3D</Message>";
    const std::string text = redact_s3_error_body(body, &credential);
    EXPECT_LE(text.size(), 4096u + 10u);
    EXPECT_EQ(text.find("Zq9"), std::string::npos) << text.substr(4000);
    EXPECT_EQ(text.find("%2F"), std::string::npos) << text.substr(4000);
  }
  // Text that only resembles a secret stays.
  EXPECT_EQ(redact_s3_error_body("Zq9token/x+y=! AKIDZQ9ECH", &credential), "Zq9token/x+y=! AKIDZQ9ECH");
}

TEST(S3Store, EndpointUserInformationNeverShown) {
  Harness h([](const http::Request&) -> Result<http::Response> {
    return Error::io("Connection refused (os error 111)");
  });
  const S3Store store = h.store("http://Zq9user:Zq9pass@127.0.0.1:9000", 0);
  EXPECT_EQ(store.describe().find("Zq9"), std::string::npos) << store.describe();
  Status s = put(store, "k", "x");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().chain_text().find("Zq9"), std::string::npos) << s.error().chain_text();
  EXPECT_NE(s.error().chain_text().find("http://127.0.0.1:9000/backups/k"), std::string::npos)
      << s.error().chain_text();

  Harness refusing([](const http::Request&) -> Result<http::Response> { return response(403, "<Error/>"); });
  Status refused = put(refusing.store("http:Zq9user:Zq9pass@127.0.0.1:9000", 0), "k", "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain_text().find("Zq9"), std::string::npos) << refused.error().chain_text();
}

TEST(S3Store, CredentialFailureIsReturned) {
  Harness h([](const http::Request&) -> Result<http::Response> { return response(200); });
  S3StoreOptions o;
  o.bucket = "b";
  o.region = "r";
  o.endpoint = "http://127.0.0.1:1";
  o.credentials = []() -> boost::asio::awaitable<Result<Credential>> {
    co_return Error(ErrorKind::Other, "Generic AwsCredentialProvider error: credentials not available (use AWS env or config)");
  };
  o.send = h.http;
  o.clock = h.clock;
  S3Store store(std::move(o));
  Status s = put(store, "k", "x");
  ASSERT_FALSE(s);
  EXPECT_TRUE(is_fatal_cloud_error(s.error()));
  EXPECT_TRUE(h.http->requests().empty());
}

TEST(S3Store, EveryAttemptIsSignedAnew) {
  // Credentials rotate between attempts and the wait moves the clock: each
  // attempt carries the key and the date of its own moment.
  auto answered = std::make_shared<int>(0);
  auto http = test::fake_transport(
      [answered](const http::Request&) -> Result<http::Response> { return response(++*answered == 1 ? 503 : 200); });
  auto clock = std::make_shared<test::FakeClock>(kNow);
  auto issued = std::make_shared<int>(0);
  S3StoreOptions o;
  o.bucket = "backups";
  o.region = "eu-west-1";
  o.endpoint = "https://s3.eu-west-1.amazonaws.com";
  o.credentials = [issued]() -> boost::asio::awaitable<Result<Credential>> {
    co_return Credential{"AKIDROTATED" + std::to_string(++*issued), "secret", std::nullopt};
  };
  o.send = http;
  o.clock = clock;
  o.retry.initial_backoff = std::chrono::milliseconds(4000);
  ASSERT_TRUE(put(S3Store(std::move(o)), "k", "x"));
  const auto reqs = http->requests();
  ASSERT_EQ(reqs.size(), 2u);
  ASSERT_EQ(clock->waits().size(), 1u);
  EXPECT_GE(clock->waits()[0], std::chrono::milliseconds(2000));
  EXPECT_NE(header_of(reqs[0], "authorization")->find("Credential=AKIDROTATED1/"), std::string::npos);
  EXPECT_NE(header_of(reqs[1], "authorization")->find("Credential=AKIDROTATED2/"), std::string::npos);
  EXPECT_EQ(header_of(reqs[0], "x-amz-date"), "20240506T070809Z");
  EXPECT_EQ(header_of(reqs[1], "x-amz-date"),
            sigv4::amz_date(kNow + std::chrono::duration_cast<std::chrono::milliseconds>(clock->waits()[0])));
  EXPECT_NE(header_of(reqs[0], "x-amz-date"), header_of(reqs[1], "x-amz-date"));
  for (const auto& r : reqs) {
    // Signed and sent once each, whatever the caller's request carried.
    EXPECT_EQ(std::count_if(r.headers.begin(), r.headers.end(),
                            [](const auto& h) { return h.first == "x-amz-content-sha256"; }),
              1);
  }
}

TEST(S3Store, CredentialFailureDuringRetriesEndsThem) {
  Harness h([](const http::Request&) -> Result<http::Response> { return response(503, "<Error/>"); });
  S3StoreOptions o;
  o.bucket = "b";
  o.region = "r";
  o.endpoint = "http://127.0.0.1:1";
  auto calls = std::make_shared<int>(0);
  o.credentials = [calls]() -> boost::asio::awaitable<Result<Credential>> {
    if (++*calls == 1) co_return kCred;
    co_return Error::io("web identity: cannot read the token file");
  };
  o.send = h.http;
  o.clock = h.clock;
  S3Store store(std::move(o));
  auto got = run_awaitable(store.async_get(*ObjectKey::parse("k")));
  ASSERT_FALSE(got);
  // The credential error itself: no retry text, its own kind.
  EXPECT_EQ(got.error().chain_text(), "web identity: cannot read the token file");
  EXPECT_EQ(got.error().kind(), ErrorKind::Io);
  EXPECT_EQ(h.http->request_count(), 1u);
  EXPECT_EQ(h.clock->waits().size(), 1u);
}

TEST(S3Store, OneWarnPerRetryWithoutSecrets) {
  // This process never installs a filter, so WARN events pass and the
  // capped target can be observed here.
  if (!log::enabled(log::Level::Warn, log::kS3RetryTarget)) GTEST_SKIP() << "retry events filtered out";
  std::mutex mutex;
  std::vector<std::string> lines;
  log::set_line_sink_for_testing([&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  });
  auto next = std::make_shared<int>(0);
  Harness h([next](const http::Request&) -> Result<http::Response> {
    switch ((*next)++) {
      case 0: return response(503, "<Error><Code>SlowDown</Code><Message>wait s3secretKEY/abc+def</Message></Error>");
      case 1: return Error::io("Connection refused (os error 111)");
      default: return response(200);
    }
  });
  Status s = put(h.store("http://127.0.0.1:9000", 5), "k", "x");
  log::set_line_sink_for_testing(nullptr);
  ASSERT_TRUE(s);
  const auto waits = h.clock->waits();
  ASSERT_EQ(waits.size(), 2u);
  const auto ms = [](std::chrono::nanoseconds d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  ASSERT_EQ(lines.size(), 2u);
  const std::string prefix = std::string("WARN ") + log::kS3RetryTarget + ": retrying S3 request";
  EXPECT_EQ(lines[0], prefix + " retry=1 max_retries=5 delay_ms=" + ms(waits[0]) +
                          " error=\"SlowDown: wait [redacted]\"");
  EXPECT_EQ(lines[1].rfind(prefix + " retry=2 max_retries=5 delay_ms=" + ms(waits[1]) + " error=", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find("Connection refused"), std::string::npos) << lines[1];
}

TEST(S3Store, CancellationEndsTheWaitByThrowing) {
  using namespace boost::asio::experimental::awaitable_operators;
  Harness h([](const http::Request&) -> Result<http::Response> { return response(503, "<Error/>"); });
  S3StoreOptions o;
  o.bucket = "b";
  o.region = "r";
  o.endpoint = "http://127.0.0.1:1";
  o.credentials = []() -> boost::asio::awaitable<Result<Credential>> { co_return kCred; };
  o.send = h.http;
  o.retry.initial_backoff = std::chrono::milliseconds(20000);  // real waits of 10 s and more
  const S3Store store(std::move(o));
  auto race = [&]() -> boost::asio::awaitable<int> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(300));
    auto outcome = co_await (store.async_put(*ObjectKey::parse("k"), std::make_shared<const std::string>("x")) ||
                             timer.async_wait(boost::asio::use_awaitable));
    co_return static_cast<int>(outcome.index());
  };
  EXPECT_EQ(run_awaitable(race()), 1);
  // A wait that the cancellation did not end would have been followed by
  // further attempts before the race could finish.
  EXPECT_EQ(h.http->request_count(), 1u);
}

TEST(S3Endpoint, OverridesInOrder) {
  ScopedAwsEnv env;
  env.unset("AWS_ENDPOINT_URL_S3");
  EXPECT_EQ(s3_endpoint("eu-west-3"), "https://s3.eu-west-3.amazonaws.com");
  env.set("AWS_ENDPOINT_URL", "http://127.0.0.1:7000/");
  EXPECT_EQ(s3_endpoint("eu-west-3"), "http://127.0.0.1:7000");
  env.set("AWS_ENDPOINT_URL_S3", "http://127.0.0.1:7001");
  EXPECT_EQ(s3_endpoint("eu-west-3"), "http://127.0.0.1:7001");
}

TEST(BucketRegion, LookupOrder) {
  struct Case {
    std::string name;
    std::string bucket;
    std::optional<http::Response> head;  // nullopt: no answer
    std::optional<std::string> configured;
    std::string want;
    bool asks;
  };
  const std::vector<Case> cases = {
      {"host under the service domain", "my.s3.eu-west-2.amazonaws.com", std::nullopt, std::nullopt,
       "my.eu-west-2", false},
      {"region header", "backups", response(301, "", {{"x-amz-bucket-region", "ap-northeast-1"}}), "us-west-1",
       "ap-northeast-1", true},
      {"403 still names the region", "backups", response(403, "", {{"x-amz-bucket-region", "eu-central-1"}}),
       std::nullopt, "eu-central-1", true},
      {"404 falls back to configuration", "backups", response(404, "", {{"x-amz-bucket-region", "eu-central-1"}}),
       "us-west-1", "us-west-1", true},
      {"no header and nothing configured", "backups", response(200), std::nullopt, "us-east-1", true},
      {"header not visible ASCII", "backups", response(200, "", {{"x-amz-bucket-region", "eu west"}}),
       std::nullopt, "us-east-1", true},
      {"no answer", "backups", std::nullopt, "sa-east-1", "sa-east-1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedAwsEnv env;
    env.set("AWS_ENDPOINT_URL_S3", "http://127.0.0.1:9999/");
    if (c.configured) env.set("AWS_REGION", *c.configured);
    auto head = c.head;
    auto http = test::fake_transport([head](const http::Request&) -> Result<http::Response> {
      if (!head) return Error::io("Connection refused (os error 111)");
      return *head;
    });
    EXPECT_EQ(run_awaitable(resolve_bucket_region(c.bucket, http)), c.want);
    auto reqs = http->requests();
    ASSERT_EQ(reqs.size(), c.asks ? 1u : 0u);
    if (c.asks) {
      EXPECT_EQ(reqs[0].method, "HEAD");
      EXPECT_EQ(reqs[0].url, "http://127.0.0.1:9999/backups");
      EXPECT_FALSE(header_of(reqs[0], "authorization"));
    }
  }
}

TEST(BucketRegion, GlobalEndpointWithoutOverride) {
  ScopedAwsEnv env;
  env.unset("AWS_ENDPOINT_URL_S3");
  auto http = test::fake_transport([](const http::Request&) -> Result<http::Response> { return Error::io("no network"); });
  EXPECT_EQ(run_awaitable(resolve_bucket_region("backups", http)), "us-east-1");
  EXPECT_EQ(http->requests().at(0).url, "https://backups.s3.amazonaws.com");
}

TEST(S3Store, ListFollowsContinuationTokensAndGetReadsObjects) {
  Harness h([](const http::Request& req) -> Result<http::Response> {
    if (req.url.find("list-type=2") == std::string::npos) return response(200, "object bytes");
    if (req.url.find("continuation-token=") == std::string::npos) {
      return response(200, R"(<?xml version="1.0" encoding="UTF-8"?><ListBucketResult><Name>backups</Name>)"
                           R"(<Contents><Key>nightly/a&amp;b/summary.yaml</Key><Size>12</Size></Contents>)"
                           R"(<Contents><Key>nightly/orders/data-000000.json.gz</Key><Size>345</Size></Contents>)"
                           R"(<IsTruncated>true</IsTruncated><NextContinuationToken>t+1/=</NextContinuationToken>)"
                           R"(</ListBucketResult>)");
    }
    return response(200, R"(<ListBucketResult><Contents><Key>nightly/z&#233;/summary.yaml</Key><Size>7</Size>)"
                         R"(</Contents><IsTruncated>false</IsTruncated></ListBucketResult>)");
  });
  const S3Store store = h.store();
  auto listed = run_awaitable(store.async_list("nightly"));
  ASSERT_TRUE(listed) << listed.error().chain_text();
  EXPECT_EQ(*listed, (std::vector<ObjectInfo>{{"nightly/a&b/summary.yaml", 12},
                                               {"nightly/orders/data-000000.json.gz", 345},
                                               {"nightly/z\xC3\xA9/summary.yaml", 7}}));
  const auto requests = h.http->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].url, "https://s3.eu-west-1.amazonaws.com/backups?list-type=2&prefix=nightly%2F");
  EXPECT_EQ(requests[1].url,
            "https://s3.eu-west-1.amazonaws.com/backups?continuation-token=t%2B1%2F%3D&list-type=2&prefix=nightly%2F");
  EXPECT_TRUE(header_of(requests[1], "authorization").has_value());

  auto read = run_awaitable(store.async_get(*ObjectKey::parse("nightly/orders/data-000000.json.gz")));
  ASSERT_TRUE(read) << read.error().chain_text();
  EXPECT_EQ(**read, "object bytes");
  EXPECT_EQ(h.http->requests().back().url, "https://s3.eu-west-1.amazonaws.com/backups/nightly/orders/data-000000.json.gz");
}

TEST(S3Store, ReadErrorsKeepTheirKind) {
  Harness h([](const http::Request&) -> Result<http::Response> {
    return response(404, "<Error><Code>NoSuchKey</Code></Error>");
  });
  auto missing = run_awaitable(h.store().async_get(*ObjectKey::parse("a/b")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);

  Harness down([](const http::Request&) -> Result<http::Response> { return Error::io("connection refused"); });
  auto unreachable = run_awaitable(down.store("https://s3.eu-west-1.amazonaws.com", 1).async_list(""));
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().kind(), ErrorKind::Io);
  EXPECT_EQ(down.clock->waits().size(), 1u);
}

TEST(ParseListObjectsV2, RefusesWhatIsNoListing) {
  for (const char* body : {"<Error><Code>AccessDenied</Code></Error>",
                           "<ListBucketResult><Contents><Size>1</Size></Contents></ListBucketResult>",
                           "<ListBucketResult><Contents><Key>a</Key><Size>x</Size></Contents></ListBucketResult>",
                           "<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>",
                           "<ListBucketResult><Contents><Key>a&bogus;</Key></Contents></ListBucketResult>"}) {
    EXPECT_FALSE(parse_list_objects_v2(body)) << body;
  }
}

}  // namespace
}  // namespace dravik::testing
