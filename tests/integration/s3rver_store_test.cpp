// The S3 store against s3rver, an S3-compatible server on loopback. It checks
// the access key id but not the signature (the signer is checked against
// AWS's test suite and botocore).
#include <gtest/gtest.h>

#include "target/cloud_error.h"
#include "support/run_awaitable.h"
#include "support/target/aws_env.h"
#include "support/target/s3rver.h"
#include "support/target/store_conformance.h"
#include "target/object_store.h"
#include "target/s3/sigv4.h"

namespace dravik::testing {
namespace {

// The first call starts the server and later calls share it. Callers that must not start it when
// s3rver is missing have to check S3rver::script() first, as SetUp below does.
S3rver& server() {
  static S3rver s;  // one server for the whole test binary, stopped at exit
  return s;
}

// The object as s3rver returns it to a signed GET, or nullopt on any failure.
std::optional<std::string> get_object(const std::string& key) {
  const std::string host = "127.0.0.1:" + std::to_string(server().port());
  const std::string path = std::string("/") + S3rver::kBucket + "/" + key;
  // The hash is that of an empty string because a GET has no body. The signer gets the plain path,
  // while the URL below gets the percent-encoded one, so keys with spaces or percent signs can be
  // read back.
  sigv4::Request to_sign{"GET", path, {}, {{"host", host}}, sigv4::sha256_hex("")};
  sigv4::Options opts{"us-east-1", "s3", std::chrono::system_clock::now()};
  opts.add_content_sha256_header = true;
  auto signed_request = sigv4::sign(to_sign, {S3rver::kAccessKey, S3rver::kSecretKey, std::nullopt}, opts);
  http::Request req;
  req.url = server().url() + sigv4::uri_encode(path, true);
  req.headers = signed_request.headers;
  http::Client client{http::ClientOptions{}};
  auto resp = run_awaitable(client.async_send(req));
  // A transport error and any status but 200 both become nullopt, so comparing the result with the
  // expected bytes simply fails the test.
  if (!resp || resp->status != 200) return std::nullopt;
  return resp->body;
}

class S3rverEnv {
 public:
  S3rverEnv() {
    // The store URL names only bucket and prefix, so endpoint and keys reach the client through
    // these variables. An S3rverEnv must therefore exist before from_url is called.
    env_.set("AWS_ENDPOINT_URL_S3", server().url());
    env_.set("AWS_EC2_METADATA_DISABLED", "true");
    env_.set("AWS_ACCESS_KEY_ID", S3rver::kAccessKey);
    env_.set("AWS_SECRET_ACCESS_KEY", S3rver::kSecretKey);
  }
  // Lets a test replace a single variable after the constructor has set the working ones;
  // WrongKeyIsRefusedAsFatal swaps the key id this way.
  ScopedAwsEnv& env() { return env_; }

 private:
  ScopedAwsEnv env_;
};

struct S3Fixture {
  // As a member it is constructed with the fixture, so the variables are in place before store()
  // builds a client.
  S3rverEnv env;
  std::string skip_reason() {
    if (!S3rver::script()) return "s3rver is not installed";
    // An empty string means there is no reason to skip; port 0 is how a server that failed to
    // start shows itself.
    return server().port() == 0 ? "s3rver did not start" : "";
  }
  std::shared_ptr<const ObjectStore> store() {
    auto client = run_awaitable(ObjectStoreClient::from_url("s3://backups/{{ job }}"));
    EXPECT_TRUE(client) << client.error().chain_text();
    // EXPECT_TRUE does not leave the function, so a failed client still gets here and must yield
    // nullptr rather than be dereferenced.
    return client ? client->shared_store() : nullptr;
  }
  std::optional<std::string> read(const std::string& key) { return get_object(key); }
};

INSTANTIATE_TYPED_TEST_SUITE_P(S3rver, StoreConformance, ::testing::Types<S3Fixture>);

class S3rverSuite : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing installation skips the test, but an installed server that does not start fails it.
    // The order matters: server() is only reached once the script is known to exist.
    if (!S3rver::script()) GTEST_SKIP() << "s3rver is not installed under " << DRAVIK_PEERS_DIR;
    ASSERT_NE(server().port(), 0) << "s3rver did not start";
  }
};

TEST_F(S3rverSuite, ObjectsLandWithTheirBytesAndKeys) {
  S3rverEnv env;
  auto client = run_awaitable(ObjectStoreClient::from_url("s3://backups/{{ job }}/daily"));
  ASSERT_TRUE(client) << client.error().chain_text();
  EXPECT_NE(client->store().describe().find("bucket=backups"), std::string::npos);
  // The gzip bytes need the explicit length 12, since the literal contains NULs and would
  // otherwise end after three bytes. The other keys hold a space, a literal "%25", a plus and a
  // tilde, which land under another name if encoded once too often or too seldom. Each key is
  // complete: put adds no prefix from the URL.
  const std::vector<std::pair<std::string, std::string>> objects = {
      {"job/daily/orders/data-000001.json.gz", std::string("\x1f\x8b\x08\0\0\0\0\0\0\xff\x03\0", 12)},
      {"job/daily/my db/data-000002.json", "{\"results\":[]}"},
      {"job/daily/100%25 sure/summary.yaml", "documents: 3\n"},
      {"job/daily/plus+and~tilde/x.json", "{}"},
  };
  for (const auto& [key, bytes] : objects) {
    SCOPED_TRACE(key);
    Status s = run_awaitable(client->put(key, std::make_shared<const std::string>(bytes)));
    ASSERT_TRUE(s) << s.error().chain_text();
    EXPECT_EQ(get_object(key), bytes);
  }
}

TEST_F(S3rverSuite, WrongKeyIsRefusedAsFatal) {
  S3rverEnv env;
  // Must come after the S3rverEnv constructor, which sets the valid id, and before from_url.
  env.env().set("AWS_ACCESS_KEY_ID", "NOT-S3RVER");
  auto client = run_awaitable(ObjectStoreClient::from_url("s3://backups"));
  // Building the client succeeds even with a wrong key; the refusal only shows at the first put.
  ASSERT_TRUE(client);
  Status s = run_awaitable(client->put("denied.json", std::make_shared<const std::string>("x")));
  ASSERT_FALSE(s);
  EXPECT_TRUE(is_fatal_cloud_error(s.error())) << s.error().chain_text();
  // Position 0 means the cleaned message starts with the service's error code. The next check
  // makes sure the rejected key id appears nowhere in the error chain.
  EXPECT_EQ(clean_cloud_error_message(s.error()).find("InvalidAccessKeyId: "), 0u) << s.error().chain_text();
  EXPECT_EQ(s.error().chain_text().find("NOT-S3RVER"), std::string::npos);
}

TEST_F(S3rverSuite, MissingBucketIsNotFatal) {
  S3rverEnv env;
  auto client = run_awaitable(ObjectStoreClient::from_url("s3://no-such-bucket"));
  ASSERT_TRUE(client);
  Status s = run_awaitable(client->put("x.json", std::make_shared<const std::string>("x")));
  ASSERT_FALSE(s);
  // Unlike a refused key, a missing bucket is an error of this write only and must not be classed
  // as fatal.
  EXPECT_FALSE(is_fatal_cloud_error(s.error())) << s.error().chain_text();
  EXPECT_EQ(clean_cloud_error_message(s.error()).find("NoSuchBucket: "), 0u) << s.error().chain_text();
}

}  // namespace
}  // namespace dravik::testing
