// The credential sources that make requests, each against a loopback fake
// server through the real HTTP client, as the production provider runs them.
#include <gtest/gtest.h>

#include "support/run_awaitable.h"
#include "support/target/aws_env.h"
#include "support/test_http_server.h"
#include "target/aws_credentials.h"

namespace dravik::testing {
namespace {

Result<Credential> get_credential() {
  AwsCredentialProvider provider;  // production wiring: real client, real timer
  return run_awaitable(provider.get_credential());
}

TEST(AwsCredentialSources, WebIdentityThroughAFakeSts) {
  ScopedAwsEnv env;
  TempDir dir;
  env.set("AWS_WEB_IDENTITY_TOKEN_FILE", dir.write("token", "jwt-token-value"));
  env.set("AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/backup");
  env.set("AWS_ROLE_SESSION_NAME", "nightly");
  test::TestHttpServer sts([](const test::HttpExchange& ex) {
    if (ex.method != "POST" || ex.body.find("WebIdentityToken=jwt-token-value") == std::string::npos) {
      return test::HttpReply::status_only(400);
    }
    test::HttpReply reply = test::HttpReply::status_only(200);
    reply.body =
        "<AssumeRoleWithWebIdentityResponse><AssumeRoleWithWebIdentityResult><Credentials>"
        "<SessionToken>sts-token</SessionToken><SecretAccessKey>sts-secret</SecretAccessKey>"
        "<Expiration>2030-01-01T00:00:00Z</Expiration><AccessKeyId>ASIAWEB</AccessKeyId>"
        "</Credentials></AssumeRoleWithWebIdentityResult></AssumeRoleWithWebIdentityResponse>";
    return reply;
  });
  env.set("AWS_ENDPOINT_URL_STS", sts.url());
  auto got = get_credential();
  ASSERT_TRUE(got) << got.error().chain_text();
  EXPECT_EQ(got->access_key_id, "ASIAWEB");
  EXPECT_EQ(got->secret_access_key, "sts-secret");
  EXPECT_EQ(got->session_token, "sts-token");
  ASSERT_EQ(sts.request_count(), 1u);
  EXPECT_EQ(sts.requests()[0].header("content-type"), "application/x-www-form-urlencoded");
}

TEST(AwsCredentialSources, ContainerEndpointWithToken) {
  ScopedAwsEnv env;
  test::TestHttpServer agent([](const test::HttpExchange& ex) {
    if (ex.target != "/v1/creds" || ex.header("authorization") != "Basic container-auth") {
      return test::HttpReply::status_only(401);
    }
    return test::HttpReply::json(
        200, R"({"AccessKeyId":"ASIACONTAINER","SecretAccessKey":"c-secret","Token":"c-token","Expiration":"2030"})");
  });
  env.set("AWS_CONTAINER_CREDENTIALS_FULL_URI", agent.url("/v1/creds"));
  env.set("AWS_CONTAINER_AUTHORIZATION_TOKEN", "Basic container-auth");
  auto got = get_credential();
  ASSERT_TRUE(got) << got.error().chain_text();
  EXPECT_EQ(got->access_key_id, "ASIACONTAINER");
  EXPECT_EQ(got->session_token, "c-token");
}

TEST(AwsCredentialSources, InstanceMetadataV2) {
  ScopedAwsEnv env;
  env.unset("AWS_EC2_METADATA_DISABLED");
  test::TestHttpServer imds([](const test::HttpExchange& ex) {
    if (ex.method == "PUT" && ex.target == "/latest/api/token" &&
        ex.header("x-aws-ec2-metadata-token-ttl-seconds") == "21600") {
      test::HttpReply reply = test::HttpReply::status_only(200);
      reply.body = "v2-session-token";
      return reply;
    }
    // IMDSv1 requests (without the session token) are refused, as on a
    // hardened instance.
    if (ex.header("x-aws-ec2-metadata-token") != "v2-session-token") return test::HttpReply::status_only(401);
    test::HttpReply reply = test::HttpReply::status_only(200);
    if (ex.target == "/latest/meta-data/iam/security-credentials/") {
      reply.body = "instance-role";
    } else if (ex.target == "/latest/meta-data/iam/security-credentials/instance-role") {
      reply.body = R"({"Code":"Success","AccessKeyId":"ASIAIMDS","SecretAccessKey":"i-secret","Token":"i-token"})";
    } else {
      reply.status = 404;
    }
    return reply;
  });
  env.set("AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.url());
  auto got = get_credential();
  ASSERT_TRUE(got) << got.error().chain_text();
  EXPECT_EQ(got->access_key_id, "ASIAIMDS");
  EXPECT_EQ(got->secret_access_key, "i-secret");
  EXPECT_EQ(got->session_token, "i-token");
  EXPECT_EQ(imds.request_count(), 3u);
}

TEST(AwsCredentialSources, EnvironmentAndProfileNeedNoServer) {
  ScopedAwsEnv env;
  TempDir dir;
  env.set("AWS_SHARED_CREDENTIALS_FILE",
          dir.write("credentials", "[ops]\naws_access_key_id = AKIDOPS\naws_secret_access_key = ops-secret\n"));
  env.set("AWS_PROFILE", "ops");
  auto from_file = get_credential();
  ASSERT_TRUE(from_file);
  EXPECT_EQ(from_file->access_key_id, "AKIDOPS");
  env.set("AWS_ACCESS_KEY_ID", "AKIDENV");
  env.set("AWS_SECRET_ACCESS_KEY", "env-secret");
  auto from_env = get_credential();
  ASSERT_TRUE(from_env);
  EXPECT_EQ(from_env->access_key_id, "AKIDENV");
}

}  // namespace
}  // namespace dravik::testing
