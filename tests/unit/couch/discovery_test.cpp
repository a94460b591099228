/*
 * Fetches the database list from a small HTTP server inside the test and checks both sides: the
 * request the server received and the names or error the caller gets. fetch_list builds a
 * RequestConfig from a cluster URL, a profile and a fixed login, then runs the coroutine
 * get_database_list to its end. Retries are off by default, so one scripted reply decides the
 * outcome of a call.
 */
#include "couch/discovery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/profiles.h"
#include "support/run_awaitable.h"
#include "support/test_http_server.h"

namespace dravik {
namespace {

using testing::run_awaitable;
using test::HttpExchange;
using test::no_retries;
using test::HttpReply;
using test::TestHttpServer;
using Names = std::vector<std::string>;

// A failure to build the configuration is returned in the same way as a failed request, so callers
// check a single result.
Result<Names> fetch_list(const std::string& cluster_url, OptionProfile profile = no_retries()) {
  auto config = RequestConfig::from_cluster({"main", cluster_url}, profile, Secret{"admin", "pw"});
  if (!config) return config.error();
  return run_awaitable(get_database_list(*config));
}

TEST(DatabaseList, ReadsTheClusterOrder) {
  TestHttpServer server([](const HttpExchange&) { return HttpReply::json(200, R"(["_users","b","a"])"); });
  auto names = fetch_list(server.url("///"));
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(*names, (Names{"_users", "b", "a"}));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "GET");
  EXPECT_EQ(server.requests()[0].target, "/_all_dbs");  // trailing slashes collapse to one
  // The part after "Basic " is the base64 form of "admin:pw", the login that fetch_list passes in.
  EXPECT_EQ(server.requests()[0].header("authorization"), "Basic YWRtaW46cHc=");
}

TEST(DatabaseList, BodiesThatAreNotArraysOfStrings) {
  struct Case {
    const char* body;
    const char* message;
  };
  // A null message means that only some non-empty text is required, as the parser's wording for
  // broken JSON is not fixed here. One number among the strings fails the whole list; the valid
  // names are not returned.
  const Case cases[] = {
      {"", "Empty: no JSON found"},
      {"not json", nullptr},
      {R"({"error":"unauthorized"})", "The JSON element does not have the requested type."},
      {R"(["a", 1])", "The JSON element does not have the requested type."},
      {R"(["a")", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    TestHttpServer server([&](const HttpExchange&) { return HttpReply::json(200, c.body); });
    auto names = fetch_list(server.url());
    ASSERT_FALSE(names);
    EXPECT_FALSE(names.error().message().empty());
    if (c.message) {
      EXPECT_EQ(names.error().message(), c.message);
    }
  }
}

TEST(DatabaseList, FailuresAreMapped) {
  TestHttpServer not_found(TestHttpServer::sequence({HttpReply::json(404, R"({"error":"not_found"})")}));
  auto missing = fetch_list(not_found.url("/"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "HTTP status client error (404 Not Found) for url (" + not_found.url("/_all_dbs") + ")");
  EXPECT_EQ(not_found.request_count(), 1u);

  // Any status below 400 is an answer: its body is the list.
  for (long status : {203L, 301L, 399L}) {
    SCOPED_TRACE(status);
    TestHttpServer moved(TestHttpServer::sequence({HttpReply::json(status, R"(["a"])")}));
    auto redirected = fetch_list(moved.url());
    ASSERT_TRUE(redirected) << redirected.error().message();
    EXPECT_EQ(*redirected, (Names{"a"}));
  }

  TestHttpServer silent(TestHttpServer::sequence({HttpReply::hang()}));
  auto profile = no_retries();
  // In milliseconds: short enough to keep the test quick, as the server never answers.
  profile.request_timeout = 200;
  auto timed_out = fetch_list(silent.url(), profile);
  ASSERT_FALSE(timed_out);
  // The caller gets a fixed text without the URL, under the general kind Other.
  EXPECT_EQ(timed_out.error().message(), "request timeout");
  EXPECT_EQ(timed_out.error().kind(), ErrorKind::Other);

  TestHttpServer closing(TestHttpServer::sequence({HttpReply::truncated(200, R"(["a",)")}));
  auto cut = fetch_list(closing.url());
  ASSERT_FALSE(cut);
  // The error has to come from the broken transfer, not from parsing the partial body, so a
  // cut-off list is not mistaken for bad JSON.
  EXPECT_NE(cut.error().message().find("transfer closed"), std::string::npos) << cut.error().message();
}

}  // namespace
}  // namespace dravik
