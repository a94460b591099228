// The credential sources that make requests, each against a loopback fake
// server through the real HTTP client, as the production provider runs them.
#include <gtest/gtest.h>

#include "support/run_awaitable.h"
#include "support/target/aws_env.h"
#include "support/test_http_server.h"
#include "target/aws_credential_sources.h"
#include "target/aws_credentials.h"

#include <filesystem>
#include <fstream>

namespace dravik::testing {
namespace {

Result<Credential> get_credential() {
  AwsCredentialProvider provider(system_clock());  // production wiring: real client, real timer
  return run_awaitable(provider.get_credential());
}

// The real HTTP client, but no waits between attempts: for sources that fail.
AwsCredentialOptions real_http_no_waits() {
  return AwsCredentialOptions{http::curl_transport(http::ClientOptions{}), aws_test_clock()};
}

void write_file(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

test::HttpReply text_reply(long status, std::string body) {
  test::HttpReply reply = test::HttpReply::status_only(status);
  reply.body = std::move(body);
  return reply;
}

// An instance metadata service with one role. With `v2`, tokens are issued and
// required; without, the token request is refused as by a proxy or an old
// instance that only knows IMDSv1.
test::HttpHandler imds_handler(bool v2) {
  return [v2](const test::HttpExchange& ex) {
    if (ex.method == "PUT" && ex.target == "/latest/api/token") {
      return v2 ? text_reply(200, "v2-session-token") : test::HttpReply::status_only(403);
    }
    if (v2 && ex.header("x-aws-ec2-metadata-token") != "v2-session-token") return test::HttpReply::status_only(401);
    if (!v2 && !ex.header("x-aws-ec2-metadata-token").empty()) return test::HttpReply::status_only(400);
    if (ex.target == "/latest/meta-data/iam/security-credentials/") return text_reply(200, "instance-role");
    if (ex.target == "/latest/meta-data/iam/security-credentials/instance-role") {
      return text_reply(200, std::string(R"({"Code":"Success","AccessKeyId":")") + (v2 ? "ASIAV2" : "ASIAV1") +
                                 R"(","SecretAccessKey":"i-secret","Token":"i-token","Expiration":"2099-01-01T00:00:00Z"})");
    }
    return test::HttpReply::status_only(404);
  };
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

TEST(AwsCredentialSources, InstanceMetadataV1OnlyFallsBack) {
  ScopedAwsEnv env;
  env.unset("AWS_EC2_METADATA_DISABLED");
  test::TestHttpServer imds(imds_handler(false));
  env.set("AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.url());
  auto got = get_credential();
  ASSERT_TRUE(got) << got.error().chain_text();
  EXPECT_EQ(got->access_key_id, "ASIAV1");
  ASSERT_EQ(imds.request_count(), 3u);
  EXPECT_EQ(imds.requests()[0].method, "PUT");
}

TEST(AwsCredentialSources, InstanceMetadataV1FallbackCanBeTurnedOff) {
  for (const bool in_profile : {false, true}) {
    SCOPED_TRACE(in_profile ? "profile setting" : "environment");
    ScopedAwsEnv env;
    env.unset("AWS_EC2_METADATA_DISABLED");
    if (in_profile) {
      write_file(env.home() + "/.aws/config", "[default]\nec2_metadata_v1_disabled = true\n");
    } else {
      env.set("AWS_EC2_METADATA_V1_DISABLED", "true");
    }
    test::TestHttpServer imds(imds_handler(false));
    env.set("AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.url());
    AwsCredentialProvider provider(real_http_no_waits());
    auto got = run_awaitable(provider.get_credential());
    ASSERT_FALSE(got);
    // Only token requests: one per attempt.
    EXPECT_EQ(imds.request_count(), static_cast<std::size_t>(AwsCredentialProvider::kMaxAttempts));
    for (const auto& r : imds.requests()) EXPECT_EQ(r.method, "PUT");
  }
}

TEST(AwsCredentialSources, InstanceMetadataCredentialsAreKeptUntilTheyExpire) {
  ScopedAwsEnv env;
  env.unset("AWS_EC2_METADATA_DISABLED");
  test::TestHttpServer imds(imds_handler(true));
  env.set("AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.url());
  AwsCredentialProvider provider(system_clock());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run_awaitable(provider.get_credential()));
  EXPECT_EQ(imds.request_count(), 3u);
}

TEST(AwsCredentialSources, InstanceMetadataEndpointAndMode) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string profile;
    std::optional<std::string> want;  // nullopt: an error
  };
  const std::vector<Case> cases = {
      {{}, "", "http://169.254.169.254"},
      {{{"AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE", "IPv6"}}, "", "http://[fd00:ec2::254]"},
      {{{"AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE", "ipv4"}}, "ec2_metadata_service_endpoint_mode = IPv6\n",
       "http://169.254.169.254"},
      {{}, "ec2_metadata_service_endpoint_mode = IPv6\n", "http://[fd00:ec2::254]"},
      {{{"AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE", "IPv5"}}, "", std::nullopt},
      {{{"AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:1338/"},
        {"AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE", "IPv6"}},
       "", "http://127.0.0.1:1338"},
      {{}, "ec2_metadata_service_endpoint = http://[::1]:1338\n", "http://[::1]:1338"},
  };
  for (const auto& c : cases) {
    ScopedAwsEnv env;
    for (const auto& [k, v] : c.vars) env.set(k, v);
    SCOPED_TRACE(c.profile);
    aws::Settings profile;
    if (!c.profile.empty()) {
      profile = aws::parse_profile_file("[default]\n" + c.profile, true)["default"];
    }
    auto got = aws::instance_metadata_endpoint(profile);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got);
    }
  }
}

TEST(AwsCredentialSources, AssumeRoleThroughAFakeSts) {
  ScopedAwsEnv env;
  write_file(env.home() + "/.aws/config",
             "[profile backup]\nrole_arn = arn:aws:iam::123456789012:role/backup\nsource_profile = base\n"
             "role_session_name = nightly\nregion = eu-west-1\n"
             "[profile base]\naws_access_key_id = AKIDBASE\naws_secret_access_key = base-secret\n");
  env.set("AWS_PROFILE", "backup");
  test::TestHttpServer sts([](const test::HttpExchange& ex) {
    if (ex.method != "POST" || ex.body.find("Action=AssumeRole&") != 0 ||
        ex.header("authorization").find("Credential=AKIDBASE/") == std::string::npos) {
      return text_reply(403, "<ErrorResponse><Error><Code>AccessDenied</Code><Message>no</Message></Error></ErrorResponse>");
    }
    return text_reply(200,
                      "<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>ASIAROLE</AccessKeyId>"
                      "<SecretAccessKey>role-secret</SecretAccessKey><SessionToken>role-token</SessionToken>"
                      "<Expiration>2099-01-01T00:00:00Z</Expiration></Credentials></AssumeRoleResult></AssumeRoleResponse>");
  });
  env.set("AWS_ENDPOINT_URL_STS", sts.url());
  AwsCredentialProvider provider(system_clock());
  for (int i = 0; i < 3; ++i) {
    auto got = run_awaitable(provider.get_credential());
    ASSERT_TRUE(got) << got.error().chain_text();
    EXPECT_EQ(got->access_key_id, "ASIAROLE");
    EXPECT_EQ(got->session_token, "role-token");
  }
  ASSERT_EQ(sts.request_count(), 1u) << "kept until shortly before they expire";
  EXPECT_NE(sts.requests()[0].header("authorization").find("/eu-west-1/sts/aws4_request"), std::string::npos);
  EXPECT_NE(sts.requests()[0].body.find("RoleSessionName=nightly"), std::string::npos);
}

TEST(AwsCredentialSources, SsoThroughAFakePortal) {
  ScopedAwsEnv env;
  write_file(env.home() + "/.aws/config",
             "[default]\nsso_session = corp\nsso_account_id = 111122223333\nsso_role_name = Backup\n"
             "[sso-session corp]\nsso_start_url = https://corp.awsapps.com/start\nsso_region = eu-west-1\n");
  write_file(env.home() + "/.aws/sso/cache/" + aws::sso_cache_file_name("corp"),
             R"({"accessToken":"sso-bearer","expiresAt":"2099-01-01T00:00:00Z","region":"eu-west-1"})");
  test::TestHttpServer portal([](const test::HttpExchange& ex) {
    if (ex.method != "GET" || ex.target != "/federation/credentials?account_id=111122223333&role_name=Backup" ||
        ex.header("x-amz-sso_bearer_token") != "sso-bearer") {
      return test::HttpReply::status_only(401);
    }
    return test::HttpReply::json(200, R"({"roleCredentials":{"accessKeyId":"ASIASSO","secretAccessKey":"sso-secret",)"
                                      R"("sessionToken":"sso-token","expiration":4070908800000}})");
  });
  env.set("AWS_ENDPOINT_URL_SSO", portal.url());
  auto got = get_credential();
  ASSERT_TRUE(got) << got.error().chain_text();
  EXPECT_EQ(got->access_key_id, "ASIASSO");
  EXPECT_EQ(got->session_token, "sso-token");
  EXPECT_EQ(portal.request_count(), 1u);
}

}  // namespace
}  // namespace dravik::testing
