// The database list and selection against a real CouchDB-compatible server
// (pouchdb-server, in memory, on a loopback port).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "couch/discovery.h"
#include "task/selection.h"
#include "couch/request.h"
#include "support/peer_process.h"
#include "support/run_awaitable.h"

namespace dravik {
namespace {

using testing::run_awaitable;
using Names = std::vector<std::string>;

// Checks the database listing and a job's selectors against one running server that the whole
// suite shares through the static couch_. The suite setup starts it, creates an admin account and
// four databases, and the tests then only query it, so they don't depend on each other's order.
// When no server could be started couch_ stays null, and SetUp skips each test before its body can
// dereference it.
class CouchAllDbs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // release() hands ownership to the raw static pointer, so TearDownTestSuite must delete it.
    couch_ = test::PouchdbServer::start().release();
    if (couch_ == nullptr) return;
    ASSERT_TRUE(couch_->create_admin("admin", "s3cret")) << couch_->log();
    for (const char* db : {"orders", "orders_tmp", "users", "sales-2024"}) {
      ASSERT_TRUE(couch_->create_database(db)) << db;
    }
  }
  static void TearDownTestSuite() {
    delete couch_;
    couch_ = nullptr;
  }
  void SetUp() override {
    if (couch_ == nullptr) GTEST_SKIP() << "pouchdb-server is not available";
  }

  static OptionProfile profile() {
    OptionProfile o;
    o.connect_timeout = 2000;
    o.request_timeout = 10000;
    o.retry_attempts = 0;
    return o;
  }

  static test::PouchdbServer* couch_;
};

test::PouchdbServer* CouchAllDbs::couch_ = nullptr;

TEST_F(CouchAllDbs, ListsEveryDatabaseWithCredentials) {
  // The trailing slash is deliberate input: the other tests pass the address without one, so both
  // forms are exercised.
  auto config = RequestConfig::from_cluster({"main", couch_->url() + "/"}, profile(), Secret{"admin", "s3cret"});
  ASSERT_TRUE(config);
  auto names = run_awaitable(get_database_list(*config));
  ASSERT_TRUE(names) << names.error().message();
  // "_users" is not created by the setup; finding it shows that the listing keeps the server's own
  // databases.
  for (const char* db : {"orders", "orders_tmp", "users", "sales-2024", "_users"}) {
    EXPECT_NE(std::find(names->begin(), names->end(), db), names->end()) << db << " in " << ::testing::PrintToString(*names);
  }
  // Exactly the server's answer, in its order.
  auto raw = couch_->request("GET", "/_all_dbs");
  ASSERT_TRUE(raw);
  std::string expected = "[";
  // Only the opening bracket is present before the first name, so size() > 1 puts a comma before
  // later ones: a and b give ["a","b"]. Names are not escaped, so this holds only for names that
  // JSON writes unchanged.
  for (const auto& n : *names) expected += (expected.size() > 1 ? ",\"" : "\"") + n + "\"";
  expected += "]";
  std::string body = raw->body;
  // Spaces and newlines are dropped so that the server's JSON layout cannot fail the comparison.
  body.erase(std::remove_if(body.begin(), body.end(), [](char c) { return c == ' ' || c == '\n'; }), body.end());
  EXPECT_EQ(body, expected);
}

TEST_F(CouchAllDbs, WrongPasswordIsTheServersRefusal) {
  auto config = RequestConfig::from_cluster({"main", couch_->url()}, profile(), Secret{"admin", "wrong"});
  ASSERT_TRUE(config);
  auto names = run_awaitable(get_database_list(*config));
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error().message(),
            "HTTP status client error (401 Unauthorized) for url (" + couch_->url() + "/_all_dbs)");
  // The password sent must not appear in the error text.
  EXPECT_EQ(names.error().message().find("wrong"), std::string::npos);
}

TEST_F(CouchAllDbs, DiscoveryAppliesTheJobsSelectors) {
  Config config;
  config.clusters.insert("main", Cluster{"main", couch_->url()});
  config.targets.insert("local", Target{"local", "local", "file:///tmp/backup"});
  config.db_selectors.insert("orders", Selector{"orders", {"^orders"}});
  config.db_selectors.insert("scratch", Selector{"scratch", {"_tmp$", "^_"}});
  Job job;
  job.name = "nightly";
  job.cluster = "main";
  job.db_selector.insert("orders", JobSelectorRef{"orders", "include"});
  job.db_selector.insert("scratch", JobSelectorRef{"scratch", "exclude"});
  config.jobs.insert("nightly", job);
  auto engine = build_template_engine(config, system_clock());
  ASSERT_TRUE(engine) << engine.error().message();
  auto request_config =
      RequestConfig::from_cluster(*config.clusters.get("main"), profile(), Secret{"admin", "s3cret"});
  ASSERT_TRUE(request_config);
  auto entries = resolve_job(config, "nightly");
  ASSERT_TRUE(entries) << entries.error().message();
  auto selected = run_awaitable(discover_databases(config, *entries, *request_config, **engine));
  ASSERT_TRUE(selected) << selected.error().message();
  // "^orders" includes orders and orders_tmp; "_tmp$" then excludes orders_tmp. users, sales-2024
  // and _users never match the include pattern, so one name remains.
  EXPECT_EQ(*selected, (Names{"orders"}));
}

}  // namespace
}  // namespace dravik
