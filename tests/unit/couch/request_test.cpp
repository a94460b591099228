/*
 * Builds RequestConfig objects from a cluster, an option profile and an optional secret, then
 * sends requests through the client inside them to a local test server. The login becomes a Basic
 * header once, at build time, and the client adds it to what it sends, so the tests look for it on
 * the server side. Other tests cover the retry limit, the sharing of one client between copies and
 * the absence of credentials in logs and errors. The last ones work on Error values alone,
 * checking which count as timeouts and how they are rewritten.
 */
#include "couch/request.h"

#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "http/retrying_transport.h"
#include "log/log.h"
#include "support/log_capture.h"
#include "support/run_awaitable.h"
#include "support/test_http_server.h"

namespace dravik {
namespace {

using test::HttpExchange;
using test::HttpReply;
using testing::run_awaitable;
using test::TestHttpServer;

using testing::LogCapture;

// The cast to a reference throws std::bad_cast if the client is of another type, so the test fails
// instead of reading a wrong object. The result refers into the client, so the config must outlive
// it.
const http::RetryPolicy& retry_policy(const RequestConfig& config) {
  return dynamic_cast<const http::RetryingTransport&>(*config.client).policy();
}

OptionProfile quick_profile() {
  OptionProfile o;
  o.name = "default";
  o.connect_timeout = 2000;
  o.request_timeout = 5000;
  // With no retries a failed send returns after one attempt.
  o.retry_attempts = 0;
  return o;
}

TEST(RequestConfig, BasicHeaderBytes) {
  struct Case {
    const char* name;
    std::string login;
    std::string pass;
    std::string header;
  };
  // The header is the base64 form of login, colon and password. The colon stays even when one side
  // is empty: "user:" gives dXNlcjo=. A colon in the password is harmless because the receiver
  // splits at the first one.
  const Case cases[] = {
      {"plain", "admin", "secret", "Basic YWRtaW46c2VjcmV0"},
      {"empty pass keeps the colon", "user", "", "Basic dXNlcjo="},
      {"empty login", "", "pw", "Basic OnB3"},
      {"non-ASCII password as UTF-8", "jürgen", "pässwörd", "Basic asO8cmdlbjpww6Rzc3fDtnJk"},
      {"colon inside the password", "u", "a:b", "Basic dTphOmI="},
      {"tab is allowed", "u", "a\tb", "Basic dTphCWI="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(basic_auth_header_value(c.login, c.pass), c.header);
    TestHttpServer server([](const HttpExchange&) { return HttpReply::json(200, "[]"); });
    Cluster cluster{"main", server.url()};
    auto config = RequestConfig::from_cluster(cluster, quick_profile(), Secret{c.login, c.pass});
    ASSERT_TRUE(config) << config.error().message();
    // The request sets no header of its own, so the one the server sees was added by the client.
    auto r = run_awaitable(config->client->async_send(http::Request::get(server.url("/_all_dbs"))));
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("authorization"), c.header);
  }
}

TEST(RequestConfig, NoSecretSendsNoAuthorization) {
  TestHttpServer server([](const HttpExchange&) { return HttpReply::json(200, "[]"); });
  auto config = RequestConfig::from_cluster({"main", server.url("/")}, quick_profile(), std::nullopt);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->cluster_name, "main");
  EXPECT_EQ(config->url, server.url("/"));  // kept as configured
  auto r = run_awaitable(config->client->async_send(http::Request::get(server.url("/_all_dbs"))));
  ASSERT_TRUE(r);
  EXPECT_EQ(server.requests()[0].header("authorization"), "");
}

TEST(RequestConfig, ControlCharactersInSecretAreRejected) {
  // The string with the zero byte needs an explicit length of 5, since a plain literal would end
  // at that byte. The last case puts the control character in the login, which is checked like the
  // password.
  const Secret cases[] = {
      {"admin", "line\nbreak"}, {"admin", "cr\r"}, {"admin", std::string("nul\0x", 5)},
      {"admin", "bell\x07"},    {"admin", "del\x7f"}, {"ad\x1bmin", "pw"},
  };
  for (const auto& secret : cases) {
    auto config = RequestConfig::from_cluster({"main", "http://127.0.0.1:1"}, quick_profile(), secret);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message(), "Basic auth header value");
    // chain_text covers the causes too, so the login must not appear at any level of the error.
    EXPECT_EQ(config.error().chain_text().find("admin"), std::string::npos);
  }
}

TEST(RequestConfig, RetryAttemptsAreClamped) {
  auto profile = quick_profile();
  // The profile holds 64 bits but the policy 32, so the largest value must come out as 4294967295,
  // while a small one such as 7 passes through unchanged.
  profile.retry_attempts = std::numeric_limits<std::uint64_t>::max();
  auto config = RequestConfig::from_cluster({"main", "http://127.0.0.1:1"}, profile, std::nullopt);
  ASSERT_TRUE(config);
  EXPECT_EQ(retry_policy(*config).max_retries, std::numeric_limits<std::uint32_t>::max());
  profile.retry_attempts = 7;
  auto seven = RequestConfig::from_cluster({"main", "http://127.0.0.1:1"}, profile, std::nullopt);
  ASSERT_TRUE(seven);
  EXPECT_EQ(retry_policy(*seven).max_retries, 7u);
}

TEST(RequestConfig, CopiesShareOneClient) {
  TestHttpServer server([](const HttpExchange&) { return HttpReply::json(200, "[]"); });
  auto config = RequestConfig::from_cluster({"main", server.url()}, quick_profile(), Secret{"a", "b"});
  ASSERT_TRUE(config);
  RequestConfig copy = *config;
  // The copy is used between two sends of the original, so a client of its own would show up as a
  // second connection.
  for (const RequestConfig* c : {&*config, &copy, &*config}) {
    auto r = run_awaitable(c->client->async_send(http::Request::get(server.url("/x"))));
    ASSERT_TRUE(r);
  }
  EXPECT_EQ(server.connections_accepted(), 1u);
  for (const auto& ex : server.requests()) EXPECT_EQ(ex.header("authorization"), "Basic YTpi");
}

TEST(RequestConfig, CredentialsNeverReachLogsOrErrors) {
  // Capture starts before the configuration is built, because the line looked for below is logged
  // during the build.
  LogCapture capture;
  const Secret secret{"admin", "hunter2"};
  // Drops the six characters of "Basic " so that the encoded part is found even if it is logged
  // without the prefix.
  const std::string encoded = basic_auth_header_value(secret.login, secret.pass).substr(6);
  TestHttpServer server(TestHttpServer::sequence({HttpReply::status_only(401)}));
  auto profile = quick_profile();
  // Two distinct timeouts make the log line recognisable and would expose swapped fields.
  profile.connect_timeout = 1234;
  profile.request_timeout = 5678;
  auto config = RequestConfig::from_cluster({"main", server.url("/")}, profile, secret);
  ASSERT_TRUE(config);
  auto r = run_awaitable(config->client->async_send(http::Request::get(server.url("/_all_dbs"))));
  // A 401 is still a response at this level, so the send succeeds and the status is read from it.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  // A transport failure carries no header either.
  auto refused = RequestConfig::from_cluster({"main", "http://127.0.0.1:1"}, profile, secret);
  ASSERT_TRUE(refused);
  auto failed = run_awaitable(refused->client->async_send(http::Request::get("http://127.0.0.1:1/_all_dbs")));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain_text().find(encoded), std::string::npos);
  EXPECT_EQ(failed.error().chain_text().find("hunter2"), std::string::npos);

  const auto lines = capture.lines();
  // Proves that the capture works: with no lines captured, the loop's checks would pass without
  // testing anything.
  bool built = false;
  for (const auto& line : lines) {
    EXPECT_EQ(line.find(encoded), std::string::npos) << line;
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    if (line == "TRACE workers: HTTP client built connect_timeout_ms=1234 request_timeout_ms=5678 url=" +
                    server.url("/")) {
      built = true;
    }
  }
  EXPECT_TRUE(built);
}

TEST(RequestErrors, TimeoutClassification) {
  struct Case {
    const char* name;
    Error error;
    bool timeout;
    const char* mapped;
  };
  // The words are looked for in the whole chain of causes and in either case: "TIMED OUT" counts,
  // and so does "Timeout" two causes down. A 408 qualifies through its status text, whereas "time
  // out" as two words does not.
  const Case cases[] = {
      {"own text", Error::timeout("error sending request for url (http://h/): Operation timed out after 5 ms"),
       true, "request timeout"},
      {"cause says operation timed out",
       Error(ErrorKind::Other, "error sending request", Error::io("operation timed out")), true,
       "request timeout"},
      {"capitalised Timeout deep in the chain",
       Error(ErrorKind::Other, "outer", Error(ErrorKind::Io, "middle", Error::other("Timeout was reached"))), true,
       "request timeout"},
      {"TIMED OUT in capitals", Error::io("CONNECTION TIMED OUT"), true, "request timeout"},
      {"408 status text", http::status_error(408, "http://h/_all_dbs"), true, "request timeout"},
      {"refused connection", Error::io("error sending request for url (http://h/): Connection refused"), false,
       "error sending request for url (http://h/): Connection refused"},
      {"status error", http::status_error(404, "http://h/_all_dbs"), false,
       "HTTP status client error (404 Not Found) for url (http://h/_all_dbs)"},
      {"time out spelled apart", Error::other("time out"), false, "time out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_request_timeout(c.error), c.timeout);
    Error mapped = map_request_error(c.error);
    // A timeout becomes the fixed text "request timeout"; any other error keeps its own message.
    EXPECT_EQ(mapped.message(), c.mapped);
    // The mapped error stands alone, so details from the original causes do not travel with it.
    EXPECT_EQ(mapped.cause(), nullptr);
    // A timeout loses its original kind: an Io error saying "CONNECTION TIMED OUT" comes out as
    // Other. A refused connection stays Io.
    EXPECT_EQ(mapped.kind(), c.timeout ? ErrorKind::Other : c.error.kind());
  }
}

// Only slashes at the end go; those after the scheme and inside the path stay, so a path can be
// appended with a single slash.
TEST(RequestErrors, TrailingSlashesAreTrimmed) {
  EXPECT_EQ(trim_trailing_slashes("http://h:5984///"), "http://h:5984");
  EXPECT_EQ(trim_trailing_slashes("http://h:5984/couch/"), "http://h:5984/couch");
  EXPECT_EQ(trim_trailing_slashes("http://h"), "http://h");
}

}  // namespace
}  // namespace dravik
