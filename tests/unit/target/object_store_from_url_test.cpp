/*
 * Builds clients from target URLs and follows them from the URL to the written object: choice of
 * scheme, making the local directory, region lookup, signing, retries and error texts. The S3
 * tests that send requests point AWS_ENDPOINT_URL_S3 at a local HTTP server, whose handler plays
 * the service and whose recorded requests are inspected afterwards. The endpoint must be set
 * before from_url runs, because the region lookup already goes there.
 */
#include "target/object_store.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "target/cloud_error.h"
#include "support/run_awaitable.h"
#include "support/target/aws_env.h"
#include "support/temp_dir.h"
#include "support/test_http_server.h"

namespace dravik::testing {
namespace {

namespace fs = std::filesystem;

Bytes bytes_of(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

// Drives the coroutine to its end, so the directory is made or the region looked up by the time
// this returns.
Result<ObjectStoreClient> from_url(const std::string& value) {
  return run_awaitable(ObjectStoreClient::from_url(value));
}

TEST(FromUrl, FailuresNestTheirTexts) {
  ScopedAwsEnv env;
  TempDir dir;
  // A regular file where a directory is needed, so creating "plain-file/sub" below it fails with
  // "Not a directory".
  std::ofstream(dir.path() + "/plain-file") << "x";
  struct Case {
    std::string value;
    std::string want;
  };
  // Each layer puts its prefix before the text of the layer below: "file target: ", then "local
  // store: ", then the failed step and the system's error.
  const std::vector<Case> cases = {
      {"gs://bucket/x", "unsupported target scheme: gs"},
      {"https://example.org/x", "unsupported target scheme: https"},
      {"{{ target }}/x", "invalid target url: "},
      {"not a url", "invalid target url: "},
      {"file://server/share", "file target: invalid file url path"},
      {"file://" + dir.path() + "/plain-file/sub/{{ db }}",
       "file target: local store: create_dir_all: Not a directory (os error 20)"},
      {"s3:///only-a-path", "s3 target: s3 url must have bucket as host"},
      {"s3:bucket", "s3 target: s3 url must have bucket as host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto got = from_url(c.value);
    ASSERT_FALSE(got);
    // rfind with position 0 can match only at the start, so this is a prefix test; text after the
    // wanted part is left open.
    EXPECT_EQ(got.error().message().rfind(c.want, 0), 0u) << got.error().message();
  }
}

TEST(FromUrl, FileTargetCreatesTheDirectoryAndWritesBelowIt) {
  ScopedAwsEnv env;
  TempDir dir;
  const std::string root = dir.path() + "/srv/back up";
  // The template and all after it are cut, and "%20" is decoded, so only "srv/back up" is made at
  // this point.
  auto client = from_url("file://" + dir.path() + "/srv/back%20up/{{ job }}/daily");
  ASSERT_TRUE(client) << client.error().chain_text();
  EXPECT_TRUE(fs::is_directory(root));
  EXPECT_EQ(client->store().describe(), "LocalFileSystem(/)");
  // The store is rooted at "/", so the put takes the full path; the folders "job/orders" are made
  // by the put itself.
  ASSERT_TRUE(run_awaitable(client->put(root + "/job/orders/data-000001.json", bytes_of("{}"))));
  std::ifstream in(root + "/job/orders/data-000001.json");
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "{}");
}

// The operator's path is meant as written: escapes in the URL are decoded
// once, for the directory made and for every key below it alike.
TEST(FromUrl, FileTargetKeysFollowTheDecodedPath) {
  ScopedAwsEnv env;
  TempDir dir;
  // The plain and the escaped spelling must both lead to the one directory named by root.
  for (const std::string written : {"/my backup/\xC3\xA9t\xC3\xA9", "/my%20backup/%C3%A9t%C3%A9"}) {
    SCOPED_TRACE(written);
    const std::string root = dir.path() + "/my backup/\xC3\xA9t\xC3\xA9";
    auto client = from_url("file://" + dir.path() + written + "/");
    ASSERT_TRUE(client) << client.error().chain_text();
    const std::string rendered = "file://" + dir.path() + written;
    auto key = client->key_under_base(rendered, "orders/data-000000.json");
    ASSERT_TRUE(key) << key.error().message();
    // Keys carry no leading slash, so it is put back before comparing with the absolute path.
    EXPECT_EQ("/" + key->str(), root + "/orders/data-000000.json");
    ASSERT_TRUE(run_awaitable(client->put(*key, bytes_of("{}"))));
    EXPECT_TRUE(fs::exists(root + "/orders/data-000000.json"));
    // Fails if the escaped spelling were used undecoded for the directory or for the key.
    EXPECT_FALSE(fs::exists(dir.path() + "/my%20backup"));
  }
}

TEST(FromUrl, RootsThatWouldDropOrEscapeArePreparedNever) {
  ScopedAwsEnv env;
  TempDir dir;
  // A query or fragment would drop out of the path, and a decoded "%2F" would add segments:
  // "a%2F..%2F..%2Fb" would become "a/../../b", which leaves the directory.
  const std::vector<std::string> values = {"file://" + dir.path() + "/a?x=1/{{ job }}", "file://" + dir.path() + "/a#frag",
                                           "file://" + dir.path() + "/a%2F..%2F..%2Fb/", "s3://backups/p%2F..%2F../x"};
  for (const auto& value : values) {
    SCOPED_TRACE(value);
    EXPECT_FALSE(from_url(value));
  }
  // Refusal has to come before any directory is made, so nothing may be left behind by the file
  // rows.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(FromUrl, S3TargetLooksUpTheRegionAndSignsForIt) {
  ScopedAwsEnv env;
  env.set("AWS_ACCESS_KEY_ID", "AKIDFROMURL");
  env.set("AWS_SECRET_ACCESS_KEY", "secret-from-url");
  // Only the HEAD reply carries the region, so a client that shows "eu-west-9" must have taken it
  // from the lookup.
  test::TestHttpServer server([](const test::HttpExchange& ex) {
    test::HttpReply reply = test::HttpReply::status_only(200);
    if (ex.method == "HEAD") reply.headers = {{"x-amz-bucket-region", "eu-west-9"}};
    return reply;
  });
  // The endpoint is given with a trailing slash, while describe() below must show it without one.
  env.set("AWS_ENDPOINT_URL_S3", server.url("/"));
  for (const std::string value : {"s3://backups", "s3://backups/", "s3://backups/{{ job }}/daily"}) {
    SCOPED_TRACE(value);
    auto client = from_url(value);
    ASSERT_TRUE(client) << client.error().chain_text();
    EXPECT_EQ(client->store().describe(), "S3(bucket=backups, region=eu-west-9, endpoint=" + server.url() + ")");
  }
  auto client = from_url("s3://backups/{{ job }}");
  ASSERT_TRUE(client);
  Status s = run_awaitable(client->put("daily/orders/data 1%.json", bytes_of("payload")));
  ASSERT_TRUE(s) << s.error().chain_text();
  // The list covers all clients of this test: front() is the lookup made by the first one in the
  // loop, back() the put just sent. The lookup must go out unsigned, which shows as an empty
  // authorization header.
  auto reqs = server.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.front().method, "HEAD");
  EXPECT_EQ(reqs.front().target, "/backups");
  EXPECT_EQ(reqs.front().header("authorization"), "");
  const test::HttpExchange& put = reqs.back();
  EXPECT_EQ(put.method, "PUT");
  // The bucket is the first path segment, and the key is encoded once: the blank becomes "%20" and
  // the percent sign "%25".
  EXPECT_EQ(put.target, "/backups/daily/orders/data%201%25.json");
  EXPECT_EQ(put.body, "payload");
  EXPECT_EQ(put.header("content-type"), "");
  EXPECT_NE(put.header("authorization").find("Credential=AKIDFROMURL/"), std::string::npos);
  EXPECT_NE(put.header("authorization").find("/eu-west-9/s3/aws4_request"), std::string::npos);
  EXPECT_EQ(put.header("host"), server.url().substr(std::string("http://").size()));
}

// The 404 reply names a region as well, and it must be ignored because of the status; AWS_REGION
// decides instead.
TEST(FromUrl, RegionFallsBackToConfigurationWhenTheLookupSays404) {
  ScopedAwsEnv env;
  env.set("AWS_REGION", "ca-central-1");
  test::TestHttpServer server([](const test::HttpExchange&) {
    test::HttpReply reply = test::HttpReply::status_only(404);
    reply.headers = {{"x-amz-bucket-region", "eu-west-9"}};
    return reply;
  });
  env.set("AWS_ENDPOINT_URL_S3", server.url());
  auto client = from_url("s3://backups");
  ASSERT_TRUE(client) << client.error().chain_text();
  EXPECT_NE(client->store().describe().find("region=ca-central-1"), std::string::npos);
}

TEST(FromUrl, S3RefusalWithXmlBodyIsFatalAndCleaned) {
  ScopedAwsEnv env;
  env.set("AWS_ACCESS_KEY_ID", "AKIDREFUSED");
  env.set("AWS_SECRET_ACCESS_KEY", "secret-refused");
  env.set("AWS_SESSION_TOKEN", "token-refused");
  test::TestHttpServer server([](const test::HttpExchange& ex) {
    // The lookup gets a 404, so the 403 with its XML body meets the put alone.
    if (ex.method == "HEAD") return test::HttpReply::status_only(404);
    test::HttpReply reply = test::HttpReply::status_only(403);
    reply.headers = {{"Content-Type", "application/xml"}};
    reply.body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>AccessDenied</Code><Message>Access Denied"
        "</Message><RequestId>ABC</RequestId><HostId>xyz</HostId></Error>";
    return reply;
  });
  env.set("AWS_ENDPOINT_URL_S3", server.url());
  auto client = from_url("s3://backups");
  ASSERT_TRUE(client);
  Status s = run_awaitable(client->put("k.json", bytes_of("x")));
  ASSERT_FALSE(s);
  EXPECT_TRUE(is_fatal_cloud_error(s.error()));
  // Only the code and the message of the XML survive; the request and host ids are dropped.
  EXPECT_EQ(clean_cloud_error_message(s.error()), "AccessDenied: Access Denied");
  EXPECT_EQ(server.request_count(), 2u);  // a refusal is not retried
  // The whole chain is searched, since a credential could surface in any nested cause and not just
  // in the outer message.
  const std::string text = s.error().chain_text();
  for (const std::string secret : {"AKIDREFUSED", "secret-refused", "token-refused"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
}

TEST(FromUrl, S3AttemptsFollowTheAwsMaxAttemptsSetting) {
  struct Case {
    const char* max_attempts;
    std::size_t puts;  // the first attempt counts too
  };
  for (const Case c : {Case{"1", 1}, Case{"3", 3}}) {
    SCOPED_TRACE(c.max_attempts);
    ScopedAwsEnv env;
    env.set("AWS_ACCESS_KEY_ID", "AKIDTEST");
    env.set("AWS_SECRET_ACCESS_KEY", "secret");
    env.set("AWS_MAX_ATTEMPTS", c.max_attempts);
    // 503 is worth retrying, so the setting alone bounds the puts: "3" means one first attempt and
    // two retries. Counting by method keeps the region lookup out of the total.
    test::TestHttpServer server([](const test::HttpExchange& ex) {
      return test::HttpReply::status_only(ex.method == "HEAD" ? 404 : 503);
    });
    env.set("AWS_ENDPOINT_URL_S3", server.url());
    auto client = from_url("s3://backups");
    ASSERT_TRUE(client);
    Status s = run_awaitable(client->put("k.json", bytes_of("x")));
    ASSERT_FALSE(s);
    std::size_t puts = 0;
    for (const auto& r : server.requests()) puts += r.method == "PUT" ? 1 : 0;
    EXPECT_EQ(puts, c.puts);
  }
}

TEST(FromUrl, NoCredentialsAnywhereFailsThePutAsFatal) {
  ScopedAwsEnv env;
  // The server would accept anything, so the failure can only come from the missing credentials.
  // They are not needed until the put: from_url succeeds without them.
  test::TestHttpServer server([](const test::HttpExchange&) { return test::HttpReply::status_only(200); });
  env.set("AWS_ENDPOINT_URL_S3", server.url());
  auto client = from_url("s3://backups");
  ASSERT_TRUE(client);
  // The provider waits 2 s four times; this one test pays the real time.
  Status s = run_awaitable(client->put("k", bytes_of("x")));
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().chain_text().find("credentials not available (use AWS env or config)"), std::string::npos);
  EXPECT_TRUE(is_fatal_cloud_error(s.error()));
  EXPECT_EQ(server.request_count(), 1u);  // only the region lookup
}

}  // namespace
}  // namespace dravik::testing
