#include "restore/restore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "couch/request.h"
#include "support/fake_transport.h"
#include "support/run_awaitable.h"
#include "support/test_http_server.h"
#include "target/memory/memory_store.h"
#include "format/backup_object.h"
#include "format/gzip.h"
#include "task/status.h"

namespace dravik {
namespace {

using testing::run_awaitable;

std::string gz(const std::string& text) {
  return **gzip::compress(std::make_shared<const std::string>(text), std::nullopt);
}

// A cluster that holds `existing` documents in every database it knows and
// answers `_bulk_docs` with `bulk_reply`, recording what it was sent.
struct FakeCluster {
  std::mutex mutex;
  bool database_exists = true;
  int existing = 0;
  std::string bulk_reply = "[]";
  std::vector<test::HttpExchange> bulk_requests;
  bool created = false;
  /// Answers every request in place of the above when set.
  std::function<test::HttpReply(const test::HttpExchange&)> hostile;
  test::TestHttpServer server{[this](const test::HttpExchange& r) {
    std::lock_guard lock(mutex);
    if (hostile) return hostile(r);
    if (r.method == "GET") {
      if (!database_exists) return test::HttpReply::json(404, R"({"error":"not_found"})");
      return test::HttpReply::json(200, R"({"db_name":"x","doc_count":)" + std::to_string(existing) +
                                            R"(,"doc_del_count":0})");
    }
    if (r.method == "PUT") {
      created = true;
      database_exists = true;
      return test::HttpReply::json(201, R"({"ok":true})");
    }
    bulk_requests.push_back(r);
    return test::HttpReply::json(201, bulk_reply);
  }};
};

// Stored documents of an object's bytes, as the worker counts them (0 when
// it does not read).
std::uint64_t docs_in(const std::string& name, const std::string& bytes) {
  auto text = read_object_text(bytes, name.ends_with(".gz") ? ObjectCompression::Gzip : ObjectCompression::None);
  if (!text) return 0;
  auto parsed = parse_backup_object(std::move(*text));
  if (!parsed) return 0;
  std::uint64_t n = 0;
  for (const auto& r : parsed->results) n += r.revisions > 0 ? 1 : 0;
  return n;
}

// A cluster that holds back every `_bulk_docs` answer until it is told to
// answer (when the restore can do nothing more without one), then answers
// what it holds last first; it records how many requests were in flight at
// most.
class HoldingCluster final : public http::Transport {
 public:
  using Answer = std::function<http::Response(const std::string& body)>;
  explicit HoldingCluster(Answer answer) : answer_(std::move(answer)) {}

  boost::asio::awaitable<Result<http::Response>> async_send(http::Request request) override {
    if (request.method == "GET") co_return test::http_response(200, R"({"doc_count":0,"doc_del_count":0})");
    const std::string body = request.shared_body ? *request.shared_body : request.body;
    auto timer = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor,
                                                             boost::asio::steady_timer::time_point::max());
    {
      std::lock_guard lock(mutex_);
      bodies_.push_back(body);
      waiting_.push_back(timer);
      max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
    }
    try {
      co_await timer->async_wait(boost::asio::use_awaitable);
    } catch (const boost::system::system_error&) {
      // Told to answer.
    }
    std::lock_guard lock(mutex_);
    --in_flight_;
    co_return answer_(body);
  }

  /// Answers every request held, the last to come first; false when none is.
  bool answer_held() {
    std::lock_guard lock(mutex_);
    for (auto it = waiting_.rbegin(); it != waiting_.rend(); ++it) (*it)->cancel();
    const bool any = !waiting_.empty();
    waiting_.clear();
    return any;
  }
  std::size_t max_in_flight() const {
    std::lock_guard lock(mutex_);
    return max_in_flight_;
  }
  std::vector<std::string> bodies() const {
    std::lock_guard lock(mutex_);
    return bodies_;
  }

 private:
  mutable std::mutex mutex_;
  Answer answer_;
  std::vector<std::shared_ptr<boost::asio::steady_timer>> waiting_;
  std::vector<std::string> bodies_;
  std::size_t in_flight_ = 0;
  std::size_t max_in_flight_ = 0;
};

class RestoreDatabase : public ::testing::Test {
 public:
  void put(const std::string& key, const std::string& bytes) {
    ASSERT_TRUE(run_awaitable(store.async_put(*ObjectKey::parse(key), std::make_shared<const std::string>(bytes))));
  }

  // An object of the run: listed in its summary as the worker lists it.
  void put_listed(const std::string& name, const std::string& bytes) {
    put("orders/" + name, bytes);
    listed.push_back({name, docs_in(name, bytes), bytes.size(), stored_sha256(bytes)});
  }

  RestoreReport restore(RestoreSettings settings = {}) {
    const RestoreSettings ready = ready_to_restore(std::move(settings));
    return run_awaitable(restore_database(store, backup, "orders-copy", ready, progress));
  }

  // As restore(), against `holding`, on a runtime that runs until nothing is
  // left to do and then has the cluster answer what it holds, until the
  // restore ends: the requests in flight are as many as the restore lets be.
  RestoreReport restore_holding(std::shared_ptr<HoldingCluster> holding, RestoreSettings settings = {}) {
    client = holding;
    const RestoreSettings ready = ready_to_restore(std::move(settings));
    boost::asio::io_context runtime;
    std::optional<RestoreReport> out;
    std::exception_ptr failure;
    boost::asio::co_spawn(
        runtime,
        [&]() -> boost::asio::awaitable<void> {
          out.emplace(co_await restore_database(store, backup, "orders-copy", ready, progress));
        },
        [&](std::exception_ptr e) { failure = e; });
    for (;;) {
      runtime.restart();
      if (runtime.poll() > 0) continue;
      if (out || failure || !holding->answer_held()) break;
    }
    if (failure) std::rethrow_exception(failure);
    if (!out) {
      ADD_FAILURE() << "the restore waits for nothing the cluster holds";
      return {};
    }
    return std::move(*out);
  }

  // The summary stored, and the settings completed for the test's cluster.
  RestoreSettings ready_to_restore(RestoreSettings settings) {
    DatabaseSummary s;
    s.database_name = "orders";
    s.received_batches = 2;
    s.successful_batches = 2;
    s.saved_docs = 0;
    for (const auto& o : listed) s.saved_docs += o.docs;
    s.sent_batches = sent_batches;
    s.feed_complete = true;
    s.objects = listed;
    if (without_list) {
      s.objects.reset();
      s.saved_docs = 2;
    }
    put("orders/summary.yaml", summary_to_yaml(s));
    auto listing = find_database_backups(*run_awaitable(store.async_list("")), "");
    EXPECT_EQ(listing.databases.size(), 1u);
    backup = listing.databases.at(0);
    settings.cluster_url = cluster.server.url();
    settings.client = client ? client : http::curl_transport(http::ClientOptions{});
    return settings;
  }

  // Returns the request bodies in order of arrival, so tests can check order and grouping as well
  // as content.
  std::vector<std::string> sent_bodies() {
    std::lock_guard lock(cluster.mutex);
    std::vector<std::string> out;
    for (const auto& r : cluster.bulk_requests) {
      EXPECT_EQ(r.target, "/orders-copy/_bulk_docs");
      out.push_back(r.body);
    }
    return out;
  }

  std::shared_ptr<http::Transport> client;  ///< the restore's client when set
  MemoryStore store;
  std::vector<StoredObject> listed;
  bool without_list = false;
  std::uint64_t sent_batches = 2;
  DatabaseBackup backup;
  FakeCluster cluster;
  RestoreProgress progress;
};

// The long integer, 1e300 and -0.0 would not survive a parse and a rewrite in this spelling, and
// kDocB2 has _rev ahead of _id. Comparing whole bodies thus proves that stored bytes are sent.
const std::string kDocA = R"({"_id":"a","_rev":"1-a","big":123456789012345678901234567890,"e":1e300,"z":-0.0})";
const std::string kDocB1 = R"({"_id":"b","_rev":"3-x","u":"\u00e9"})";
const std::string kDocB2 = R"({"_rev":"3-y","_id":"b"})";

// Builds one entry of `results`, with the id and the documents pasted in unescaped. answer("b",
// {X, Y}) gives {"id":"b","docs":[{"ok":X},{"ok":Y}]}.
std::string answer(const std::string& id, const std::vector<std::string>& docs) {
  std::string out = R"({"id":")" + id + R"(","docs":[)";
  for (std::size_t i = 0; i < docs.size(); ++i) out += (i > 0 ? "," : "") + std::string(R"({"ok":)") + docs[i] + "}";
  return out + "]}";
}

TEST(RestoreProgressText, RateAndTimeLeftFollowTheCounts) {
  struct Case {
    std::uint64_t done, total, databases_done;
    double elapsed;
    const char* text;
  };
  // The rate is done / elapsed and the time left is the remainder / rate: 750 documents at 50 per
  // second take 15 s, and 99990 at 2 per second take 49995 s, shown as 13h53m. With a rate of 0,
  // or more done than the total, there is no estimate and "-" stands in its place. An elapsed time
  // of 0 gives a rate of 0 instead of a division by zero.
  const Case cases[] = {
      {0, 1000, 0, 0, "restored 0 of 1000 documents, 0 documents/s, - left; 0 of 3 databases done"},
      {0, 1000, 0, 5, "restored 0 of 1000 documents, 0 documents/s, - left; 0 of 3 databases done"},
      {250, 1000, 1, 5, "restored 250 of 1000 documents, 50 documents/s, 0m15s left; 1 of 3 databases done"},
      {10, 100000, 1, 5, "restored 10 of 100000 documents, 2 documents/s, 13h53m left; 1 of 3 databases done"},
      // A summary may undercount (a run that stored more than it summed up).
      {1200, 1000, 3, 10, "restored 1200 of 1000 documents, 120 documents/s, - left; 3 of 3 databases done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    RestoreProgress progress;
    progress.documents_done = c.done;
    progress.documents_total = c.total;
    progress.databases_done = c.databases_done;
    EXPECT_EQ(restore_progress_text(progress, 3, c.elapsed), c.text);
  }
}

// Newest object first; every revision of an entry (a conflict) as stored.
TEST_F(RestoreDatabase, SendsEveryStoredRevisionAsItsStoredBytes) {
  put_listed("data-000000.json.gz", gz(R"({"results":[)" + answer("a", {kDocA}) + "]}"));
  put_listed("data-000001.json", R"({"results":[)" + answer("b", {kDocB1, kDocB2}) + "]}");
  // Beside them, an earlier run's object of the same name pattern.
  put("orders/data-000005.json.gz", gz(R"({"results":[)" + answer("old", {R"({"_id":"old","_rev":"1-s"})"}) + "]}"));
  const RestoreReport r = restore();
  EXPECT_TRUE(r.ok()) << ::testing::PrintToString(r.problems);
  EXPECT_EQ(r.documents_written, 3u);
  EXPECT_EQ(r.objects, 2u);
  EXPECT_EQ(r.leftover_objects, 1u);
  EXPECT_EQ(sent_bodies(), (std::vector<std::string>{R"({"new_edits":false,"docs":[)" + kDocB1 + "," + kDocB2 + "]}",
                                                      R"({"new_edits":false,"docs":[)" + kDocA + "]}"}));
  EXPECT_EQ(progress.documents_done.load(), 3u);
}

// A summary of an earlier version: objects below sent_batches are taken.
TEST_F(RestoreDatabase, ASummaryWithoutAListTakesObjectsByTheirNumbers) {
  without_list = true;
  put("orders/data-000000.json.gz", gz(R"({"results":[)" + answer("a", {kDocA}) + "]}"));
  put("orders/data-000001.json", R"({"results":[)" + answer("b", {kDocB1, kDocB2}) + "]}");
  put("orders/data-000005.json.gz", gz(R"({"results":[)" + answer("old", {R"({"_id":"old","_rev":"1-s"})"}) + "]}"));
  const RestoreReport r = restore();
  EXPECT_TRUE(r.ok()) << ::testing::PrintToString(r.problems);
  EXPECT_EQ(r.documents_written, 3u);
  EXPECT_EQ(r.leftover_objects, 1u);
}

// An edited count that makes every object look stale (or one that
// disagrees) is damage, as verify says, never "restored".
TEST_F(RestoreDatabase, WithoutAListTheCountsAreCompared) {
  without_list = true;
  put("orders/data-000000.json.gz", gz(R"({"results":[)" + answer("a", {kDocA}) + "]}"));
  put("orders/data-000001.json", R"({"results":[)" + answer("b", {kDocB1, kDocB2}) + "]}");
  sent_batches = 0;
  const RestoreReport r = restore();
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.leftover_objects, 2u);
  ASSERT_FALSE(r.problems.empty());
  EXPECT_NE(r.problems.back().find("0 documents stored, summary.yaml counts 2 saved"), std::string::npos)
      << ::testing::PrintToString(r.problems);
}

// A document changed while the feed was read is stored by two batches:
// only the newest is written, so no conflict appears that the source never
// had. Several leaves within one entry are a real conflict and all go.
TEST_F(RestoreDatabase, AnIdStoredByTwoBatchesIsWrittenFromTheNewestOnly) {
  const std::string old_a = R"({"_id":"a","_rev":"1-a"})";
  const std::string new_a = R"({"_id":"a","_rev":"2-b"})";
  put_listed("data-000000.json.gz", gz(R"({"results":[)" + answer("a", {old_a}) + "," + answer("b", {kDocB1, kDocB2}) + "]}"));
  put_listed("data-000003-part001.json.gz", gz(R"({"results":[)" + answer("a", {new_a}) + "]}"));
  const RestoreReport r = restore();
  EXPECT_TRUE(r.ok()) << ::testing::PrintToString(r.problems);
  EXPECT_EQ(r.documents_written, 3u);
  EXPECT_EQ(sent_bodies(), (std::vector<std::string>{R"({"new_edits":false,"docs":[)" + new_a + "]}",
                                                      R"({"new_edits":false,"docs":[)" + kDocB1 + "," + kDocB2 + "]}"}));
}

// Whatever verify would not call ok is not called restored: a listed
// object missing or changed, an attachment whose content does not match.
TEST_F(RestoreDatabase, RefusesWhatVerifyWouldCallDamaged) {
  const std::string good = gz(R"({"results":[)" + answer("a", {kDocA}) + "]}");
  put_listed("data-000000.json.gz", good);
  put_listed("data-000001.json.gz", gz(R"({"results":[)" + answer("b", {kDocB1}) + "]}"));
  put("orders/data-000001.json.gz", gz(R"({"results":[)" + answer("b", {kDocB2}) + "]}"));  // other bytes
  const std::string bad_digest =
      R"({"_id":"t","_rev":"1-t","_attachments":{"a.txt":{"content_type":"text/plain","data":"YWJj","digest":"md5-wrong","length":3}}})";
  put_listed("data-000002.json", R"({"results":[)" + answer("t", {bad_digest}) + "]}");
  listed.push_back({"data-000004.json.gz", 1, 20, stored_sha256("gone")});
  const RestoreReport r = restore();
  EXPECT_FALSE(r.ok());
  std::string all;
  for (const auto& p : r.problems) all += p + "\n";
  EXPECT_NE(all.find("data-000004.json.gz: listed in summary.yaml but missing"), std::string::npos) << all;
  EXPECT_NE(all.find("data-000001.json.gz"), std::string::npos) << all;
  EXPECT_NE(all.find("\"t\" attachment \"a.txt\": digest md5-wrong"), std::string::npos) << all;
  EXPECT_EQ(sent_bodies(), (std::vector<std::string>{R"({"new_edits":false,"docs":[)" + kDocA + "]}"}));
}

TEST_F(RestoreDatabase, ADamagedObjectWritesNothingAndIsNamed) {
  put_listed("data-000000.json.gz", gz(R"({"results":[)" + answer("a", {kDocA}) + "]}"));
  // Valid up to its last document: nothing of it may be sent.
  put_listed("data-000001.json", R"({"results":[)" + answer("b", {kDocB1}) + R"(,{"id":"c","docs":[{"ok":{"_id":)");
  const RestoreReport r = restore();
  EXPECT_FALSE(r.ok());
  ASSERT_EQ(r.problems.size(), 1u);
  EXPECT_NE(r.problems[0].find("data-000001.json: invalid JSON"), std::string::npos) << r.problems[0];
  EXPECT_EQ(sent_bodies(), (std::vector<std::string>{R"({"new_edits":false,"docs":[)" + kDocA + "]}"}));
}

TEST_F(RestoreDatabase, AttachmentStubsAreListedOrDroppedOnRequest) {
  const std::string stub = R"({"_id":"s","_rev":"1-s","_attachments":{"a.txt":{"stub":true,"length":3}},"k":1})";
  put_listed("data-000000.json.gz", gz(R"({"results":[)" + answer("a", {kDocA}) + "," + answer("s", {stub}) + "]}"));
  RestoreReport listed = restore();
  EXPECT_FALSE(listed.ok());
  EXPECT_EQ(listed.stub_documents, 1u);
  EXPECT_EQ(listed.stub_ids, std::vector<std::string>{"s"});
  EXPECT_EQ(sent_bodies(), (std::vector<std::string>{R"({"new_edits":false,"docs":[)" + kDocA + "]}"}));

  cluster.bulk_requests.clear();
  RestoreSettings drop;
  drop.drop_attachment_stubs = true;
  RestoreReport dropped = restore(drop);
  EXPECT_TRUE(dropped.ok());
  EXPECT_EQ(dropped.dropped_attachments, 1u);
  EXPECT_EQ(sent_bodies(), (std::vector<std::string>{R"({"new_edits":false,"docs":[)" + kDocA +
                                                      R"(,{"_id":"s","_rev":"1-s","k":1}]})"}));
}

TEST_F(RestoreDatabase, RefusesADatabaseThatHoldsDocumentsOrDoesNotExist) {
  put_listed("data-000000.json.gz", gz(R"({"results":[)" + answer("a", {kDocA}) + "]}"));
  cluster.existing = 4;
  RestoreReport refused = restore();
  ASSERT_EQ(refused.problems.size(), 1u);
  EXPECT_NE(refused.problems[0].find("already holds 4 documents"), std::string::npos);
  EXPECT_NE(refused.problems[0].find("conflicts"), std::string::npos);
  EXPECT_TRUE(sent_bodies().empty());

  RestoreSettings into;
  into.into_existing = true;
  EXPECT_TRUE(restore(into).ok());
  EXPECT_EQ(sent_bodies().size(), 1u);

  cluster.existing = 0;
  cluster.database_exists = false;
  RestoreReport missing = restore();
  ASSERT_EQ(missing.problems.size(), 1u);
  EXPECT_NE(missing.problems[0].find("does not exist"), std::string::npos);
  RestoreSettings create;
  create.create = true;
  EXPECT_TRUE(restore(create).ok());
  EXPECT_TRUE(cluster.created);
}

// The first objects are read while the target is looked at: a target that
// is refused leaves what they hold out of the report, damage included.
TEST_F(RestoreDatabase, ARefusedTargetReportsNothingOfTheObjectsReadMeanwhile) {
  put_listed("data-000000.json.gz", gz(R"({"results":[)" + answer("a", {kDocA}) + "]}"));
  put_listed("data-000001.json", R"({"results":[)" + answer("b", {kDocB1}) + ",{");
  cluster.database_exists = false;
  const RestoreReport r = restore();
  ASSERT_EQ(r.problems.size(), 1u) << ::testing::PrintToString(r.problems);
  EXPECT_NE(r.problems[0].find("does not exist"), std::string::npos) << r.problems[0];
  EXPECT_EQ(r.objects, 0u);
  EXPECT_TRUE(sent_bodies().empty());
  EXPECT_EQ(progress.documents_done.load(), 0u);
}

TEST_F(RestoreDatabase, ReportsEveryDocumentTheClusterRefuses) {
  put_listed("data-000000.json.gz", gz(R"({"results":[)" + answer("a", {kDocA}) + "," + answer("b", {kDocB1}) + "]}"));
  cluster.bulk_reply = R"([{"id":"b","error":"forbidden","reason":"no b here"},{"id":"a","rev":"1-a"}])";
  std::vector<std::string> told;
  RestoreSettings settings;
  settings.on_document_error = [&](const std::string& text) { told.push_back(text); };
  const RestoreReport r = restore(settings);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.document_errors, 1u);
  EXPECT_EQ(r.documents_written, 1u);
  EXPECT_EQ(told, std::vector<std::string>{"orders-copy: \"b\": forbidden (no b here)"});
}

// A cluster, or a proxy before it, that echoes what it was sent: the login
// travels as "Basic <base64>", and an answer may quote it plain or encoded.
TEST_F(RestoreDatabase, QuotedAnswersNeverCarryTheLoginSent) {
  put_listed("data-000000.json.gz", gz(R"({"results":[)" + answer("a", {kDocA}) + "]}"));
  const std::string login = "probe";
  const std::string pass = "Pw0rd-shortX";
  const Secret secret{login, pass};
  OptionProfile profile;
  profile.retry_attempts = 0;
  client = RequestConfig::from_cluster(Cluster{"c", cluster.server.url()}, profile, secret)->client;
  const std::string basic = basic_auth_header_value(login, pass).substr(6);
  struct Case {
    std::string name;
    std::function<test::HttpReply(const test::HttpExchange&)> reply;
  };
  const auto echo_info = [](long status, std::function<std::string(const test::HttpExchange&)> body) {
    return [status, body](const test::HttpExchange& r) { return test::HttpReply::json(status, body(r)); };
  };
  const auto echo_bulk = [](std::function<std::string(const test::HttpExchange&)> body) {
    return [body](const test::HttpExchange& r) {
      if (r.method == "GET") return test::HttpReply::json(200, R"({"doc_count":0,"doc_del_count":0})");
      return test::HttpReply::json(201, body(r));
    };
  };
  const std::vector<Case> cases = {
      {"401 quoting the Authorization header",
       echo_info(401, [](const test::HttpExchange& r) {
         return R"({"error":"unauthorized","reason":"bad credentials: )" + r.header("authorization") + R"("})";
       })},
      {"403 quoting the login decoded, percent-encoded",
       echo_info(403, [](const test::HttpExchange&) { return R"({"reason":"probe%3APw0rd%2DshortX"})"; })},
      {"500 of 1 MB with the password at the cut",
       echo_info(500, [](const test::HttpExchange&) { return std::string(190, ' ') + "Pw0rd-shortX" + std::string(1 << 20, 'z'); })},
      {"_bulk_docs entries quoting the password",
       echo_bulk([](const test::HttpExchange&) {
         return R"([{"id":"a","error":"forbidden","reason":"user probe:Pw0rd-shortX may not write"}])";
       })},
      {"_bulk_docs answer that is no array, quoting the header",
       echo_bulk([](const test::HttpExchange& r) { return "oops " + r.header("authorization"); })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cluster.hostile = c.reply;
    std::vector<std::string> told;
    RestoreSettings settings;
    settings.sent_secrets = sent_credentials(login, pass);
    settings.on_document_error = [&](const std::string& text) { told.push_back(text); };
    const RestoreReport r = restore(settings);
    EXPECT_FALSE(r.ok());
    std::string all = r.access_error.value_or("");
    for (const auto& p : r.problems) all += "\n" + p;
    for (const auto& t : told) all += "\n" + t;
    EXPECT_NE(all.find("[redacted]"), std::string::npos) << all;
    for (const std::string& sent : {pass, basic, std::string("Pw0rd")}) {
      EXPECT_EQ(all.find(sent), std::string::npos) << all;
    }
    EXPECT_LT(all.size(), 2000u) << "quoted answers are cut short";
  }
}

// A target that answers each request with far more errors than documents
// sent: the counts stay those of the documents, the told lines a handful.
TEST_F(RestoreDatabase, AnAnswerCannotRefuseMoreThanWasSent) {
  put_listed("data-000000.json.gz", gz(R"({"results":[)" + answer("a", {kDocA}) + "," + answer("b", {kDocB1}) + "]}"));
  std::string flood = "[";
  for (int i = 0; i < 200000; ++i) flood += std::string(i > 0 ? "," : "") + R"({"id":"x","error":"forbidden"})";
  flood += "]";
  cluster.bulk_reply = flood;
  std::vector<std::string> told;
  RestoreSettings settings;
  settings.on_document_error = [&](const std::string& text) { told.push_back(text); };
  const RestoreReport r = restore(settings);
  EXPECT_EQ(r.document_errors, 2u);
  EXPECT_EQ(r.documents_written, 0u);
  EXPECT_EQ(told, (std::vector<std::string>{"orders-copy: \"x\": forbidden", "orders-copy: \"x\": forbidden"}));
  EXPECT_LE(r.problems.size(), kMaxListedIds);

  // More errors in one answer than are told: the rest is one counted line.
  std::string several = "[";
  for (int i = 0; i < 30; ++i) several += std::string(i > 0 ? "," : "") + R"({"id":"x","error":"forbidden"})";
  several += "]";
  cluster.bulk_reply = several;
  std::string docs;
  for (int i = 0; i < 30; ++i) docs += (i > 0 ? "," : "") + answer("d" + std::to_string(i), {R"({"_id":"d)" + std::to_string(i) + R"(","_rev":"1-a"})"});
  listed.clear();
  put_listed("data-000000.json.gz", gz(R"({"results":[)" + docs + "]}"));
  told.clear();
  const RestoreReport many = restore(settings);
  EXPECT_EQ(many.document_errors, 30u);
  ASSERT_EQ(told.size(), kMaxToldErrors + 1);
  EXPECT_EQ(told.back(), "orders-copy: and 20 more document errors in this answer");
  EXPECT_EQ(many.problem_count - r.problem_count, 28u) << "every refused document is a problem, told or not";
}

std::string doc_of(const std::string& id, const std::string& rev = "1-a") {
  return R"({"_id":")" + id + R"(","_rev":")" + rev + R"("})";
}

std::string body_of(const std::vector<std::string>& docs) {
  std::string out = R"({"new_edits":false,"docs":[)";
  for (std::size_t i = 0; i < docs.size(); ++i) out += (i > 0 ? "," : "") + docs[i];
  return out + "]}";
}

// The next objects are read and sent while earlier requests wait for their
// answers, never more than kBulkDocsInFlight of them at once.
TEST_F(RestoreDatabase, KeepsSeveralRequestsInFlightWithinTheBound) {
  constexpr int kObjects = 10;
  for (int i = 0; i < kObjects; ++i) {
    const std::string id = "d" + std::to_string(i);
    put_listed("data-00000" + std::to_string(i) + ".json.gz", gz(R"({"results":[)" + answer(id, {doc_of(id)}) + "]}"));
  }
  auto cluster_side =
      std::make_shared<HoldingCluster>([](const std::string&) { return test::http_response(201, "[]"); });
  const RestoreReport r = restore_holding(cluster_side);
  EXPECT_TRUE(r.ok()) << ::testing::PrintToString(r.problems);
  EXPECT_EQ(r.objects, static_cast<std::uint64_t>(kObjects));
  EXPECT_EQ(r.documents_written, static_cast<std::uint64_t>(kObjects));
  EXPECT_EQ(progress.documents_done.load(), static_cast<std::uint64_t>(kObjects));
  EXPECT_EQ(cluster_side->max_in_flight(), kBulkDocsInFlight);
  // Sent newest first, whatever order the answers came in.
  std::vector<std::string> expected;
  for (int i = kObjects - 1; i >= 0; --i) expected.push_back(body_of({doc_of("d" + std::to_string(i))}));
  EXPECT_EQ(cluster_side->bodies(), expected);
}

// Answers that come last first change nothing of the report: the newest
// entry of an id is the one written, and problems, told errors and counts
// come in the order of the objects, as when every answer is waited for.
TEST_F(RestoreDatabase, AnswersInAnyOrderGiveTheReportOfOneRequestAtATime) {
  put_listed("data-000000.json.gz", gz(R"({"results":[)" + answer("a", {doc_of("a", "1-old")}) + "," +
                                       answer("c", {doc_of("c")}) + "]}"));
  put_listed("data-000001.json", R"({"results":[)" + answer("x", {doc_of("x")}) + R"(,{"id":"y","docs":[{"ok":)");
  put_listed("data-000002.json.gz", gz(R"({"results":[)" + answer("b", {doc_of("b")}) + "]}"));
  put_listed("data-000003.json.gz", gz(R"({"results":[)" + answer("a", {doc_of("a", "2-new")}) + "]}"));
  put_listed("data-000004.json.gz", gz(R"({"results":[)" + answer("d", {doc_of("d")}) + "]}"));
  put_listed("data-000005.json.gz", gz(R"({"results":[)" + answer("e", {doc_of("e")}) + "]}"));
  auto cluster_side = std::make_shared<HoldingCluster>([](const std::string& body) {
    if (body.find(R"("_id":"b")") != std::string::npos) {
      return test::http_response(201, R"([{"id":"b","error":"conflict","reason":"taken"}])");
    }
    if (body.find(R"("_id":"c")") != std::string::npos) {
      return test::http_response(201, R"([{"id":"c","error":"forbidden","reason":"no c"}])");
    }
    return test::http_response(201, "[]");
  });
  std::vector<std::string> told;
  RestoreSettings settings;
  settings.on_document_error = [&](const std::string& text) { told.push_back(text); };
  const RestoreReport r = restore_holding(cluster_side, settings);
  ASSERT_EQ(r.problems.size(), 3u) << ::testing::PrintToString(r.problems);
  EXPECT_EQ(r.problems[0], "\"b\": conflict (taken)");
  EXPECT_NE(r.problems[1].find("data-000001.json: invalid JSON"), std::string::npos) << r.problems[1];
  EXPECT_NE(r.problems[1].find("nothing written from it"), std::string::npos) << r.problems[1];
  EXPECT_EQ(r.problems[2], "\"c\": forbidden (no c)");
  EXPECT_EQ(told, (std::vector<std::string>{"orders-copy: \"b\": conflict (taken)", "orders-copy: \"c\": forbidden (no c)"}));
  EXPECT_EQ(r.objects, 5u);
  EXPECT_EQ(r.documents_written, 3u);
  EXPECT_EQ(r.document_errors, 2u);
  EXPECT_EQ(progress.documents_done.load(), 6u) << "the older entry of a is passed over, and counted";
  EXPECT_EQ(cluster_side->bodies(),
            (std::vector<std::string>{body_of({doc_of("e")}), body_of({doc_of("d")}), body_of({doc_of("a", "2-new")}),
                                      body_of({doc_of("b")}), body_of({doc_of("c")})}));
}

// A cluster that answers at once and records, for every request, the
// thread it was sent on.
class ThreadRecordingCluster final : public http::Transport {
 public:
  struct Sent {
    std::string method;
    std::thread::id thread;
    std::string body;
  };
  using Answer = std::function<http::Response(const http::Request&, const std::string& body)>;
  explicit ThreadRecordingCluster(Answer answer) : answer_(std::move(answer)) {}

  boost::asio::awaitable<Result<http::Response>> async_send(http::Request request) override {
    const std::string body = request.shared_body ? *request.shared_body : request.body;
    {
      std::lock_guard lock(mutex_);
      sent_.push_back({request.method, std::this_thread::get_id(), body});
    }
    co_return answer_(request, body);
  }
  std::vector<Sent> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  mutable std::mutex mutex_;
  Answer answer_;
  std::vector<Sent> sent_;
};

// Sent from contexts of their own, the requests give the report of the
// restore that sends them itself: the newest entry of each id, every
// refused document in the objects' order; and none of them, the target's
// included, is sent from the restore's own thread.
TEST_F(RestoreDatabase, RequestsSentFromContextsOfTheirOwnGiveTheSameReport) {
  put_listed("data-000000.json.gz", gz(R"({"results":[)" + answer("a", {doc_of("a", "1-old")}) + "," +
                                       answer("c", {doc_of("c")}) + "]}"));
  put_listed("data-000001.json.gz", gz(R"({"results":[)" + answer("b", {doc_of("b")}) + "]}"));
  put_listed("data-000002.json.gz", gz(R"({"results":[)" + answer("a", {doc_of("a", "2-new")}) + "]}"));
  put_listed("data-000003.json.gz", gz(R"({"results":[)" + answer("d", {doc_of("d")}) + "]}"));
  const auto answer_of = [](const http::Request& request, const std::string& body) {
    if (request.method == "GET") return test::http_response(200, R"({"doc_count":0,"doc_del_count":0})");
    if (body.find(R"("_id":"b")") != std::string::npos) {
      return test::http_response(201, R"([{"id":"b","error":"conflict","reason":"taken"}])");
    }
    if (body.find(R"("_id":"c")") != std::string::npos) {
      return test::http_response(201, R"([{"id":"c","error":"forbidden","reason":"no c"}])");
    }
    return test::http_response(201, "[]");
  };
  for (const std::size_t contexts : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
    SCOPED_TRACE(contexts);
    auto cluster_side = std::make_shared<ThreadRecordingCluster>(answer_of);
    client = cluster_side;
    progress.documents_done = 0;
    std::vector<std::string> told;
    RestoreSettings settings;
    settings.on_document_error = [&](const std::string& text) { told.push_back(text); };
    if (contexts > 0) settings.senders = std::make_shared<SenderContexts>(contexts);
    const RestoreReport r = restore(settings);
    EXPECT_EQ(r.problems, (std::vector<std::string>{"\"b\": conflict (taken)", "\"c\": forbidden (no c)"}));
    EXPECT_EQ(told, (std::vector<std::string>{"orders-copy: \"b\": conflict (taken)", "orders-copy: \"c\": forbidden (no c)"}));
    EXPECT_EQ(r.objects, 4u);
    EXPECT_EQ(r.documents_written, 2u);
    EXPECT_EQ(r.document_errors, 2u);
    EXPECT_EQ(progress.documents_done.load(), 5u) << "the older entry of a is passed over, and counted";
    const auto sent = cluster_side->sent();
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[0].method, "GET");
    std::multiset<std::string> bodies;
    std::set<std::thread::id> threads;
    for (const auto& request : sent) {
      if (request.method == "POST") bodies.insert(request.body);
      threads.insert(request.thread);
    }
    EXPECT_EQ(bodies, (std::multiset<std::string>{body_of({doc_of("d")}), body_of({doc_of("a", "2-new")}),
                                                  body_of({doc_of("b")}), body_of({doc_of("c")})}));
    if (contexts == 0) {
      EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
    } else {
      // In turn over the contexts, one thread each.
      EXPECT_EQ(threads.size(), contexts);
      EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
    }
  }
}

// What the target answers, sent from a context of its own, decides as it
// does sent from the restore's: a missing database is made with --create,
// a target that fails stops the restore before anything is written.
TEST_F(RestoreDatabase, TheTargetsRequestsSentFromContextsOfTheirOwn) {
  put_listed("data-000000.json.gz", gz(R"({"results":[)" + answer("a", {kDocA}) + "]}"));
  struct Case {
    const char* name;
    long get_status;
    bool create;
    std::vector<std::string> methods;  // sent, in order
    bool ok;
    const char* access_error;  // found in it, or null for none
  };
  const Case cases[] = {
      {"exists", 200, false, {"GET", "POST"}, true, nullptr},
      {"made", 404, true, {"GET", "PUT", "POST"}, true, nullptr},
      {"unavailable", 503, false, {"GET"}, false, "the cluster answered 503"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cluster_side = std::make_shared<ThreadRecordingCluster>([&c](const http::Request& request, const std::string&) {
      if (request.method == "GET") return test::http_response(c.get_status, R"({"doc_count":0,"doc_del_count":0})");
      if (request.method == "PUT") return test::http_response(201, R"({"ok":true})");
      return test::http_response(201, "[]");
    });
    client = cluster_side;
    RestoreSettings settings;
    settings.create = c.create;
    settings.senders = std::make_shared<SenderContexts>(2);
    const RestoreReport r = restore(settings);
    EXPECT_EQ(r.ok(), c.ok) << ::testing::PrintToString(r.problems);
    if (c.access_error) {
      ASSERT_TRUE(r.access_error);
      EXPECT_NE(r.access_error->find(c.access_error), std::string::npos) << *r.access_error;
    } else {
      EXPECT_FALSE(r.access_error) << *r.access_error;
      EXPECT_EQ(r.documents_written, 1u);
    }
    std::vector<std::string> methods;
    for (const auto& request : cluster_side->sent()) {
      methods.push_back(request.method);
      EXPECT_NE(request.thread, std::this_thread::get_id()) << request.method;
    }
    EXPECT_EQ(methods, c.methods);
  }
}

// A request refused for access stops the restore where one request at a
// time would have stopped: requests already in flight behind it count for
// nothing, and no later object is reported on.
TEST_F(RestoreDatabase, AnAccessErrorStopsWhereOneRequestAtATimeWould) {
  for (int i = 0; i < 6; ++i) {
    const std::string id = "d" + std::to_string(i);
    const std::string name = "data-00000" + std::to_string(i);
    if (i == 1) {
      put_listed(name + ".json", R"({"results":[)" + answer(id, {doc_of(id)}) + ",{");  // damaged
    } else {
      put_listed(name + ".json.gz", gz(R"({"results":[)" + answer(id, {doc_of(id)}) + "]}"));
    }
  }
  auto cluster_side = std::make_shared<HoldingCluster>([](const std::string& body) {
    if (body.find(R"("_id":"d3")") != std::string::npos) return test::http_response(503, R"({"error":"unavailable"})");
    return test::http_response(201, "[]");
  });
  const RestoreReport r = restore_holding(cluster_side);
  EXPECT_FALSE(r.ok());
  ASSERT_TRUE(r.access_error);
  EXPECT_NE(r.access_error->find("_bulk_docs: the cluster answered 503"), std::string::npos) << *r.access_error;
  EXPECT_TRUE(r.problems.empty()) << ::testing::PrintToString(r.problems);
  EXPECT_EQ(r.objects, 3u);
  EXPECT_EQ(r.documents_written, 2u);
  EXPECT_EQ(r.document_errors, 0u);
  EXPECT_TRUE(r.finished);
  // Sent in the objects' order up to the refusal, and no further than the
  // window reached past it.
  const auto bodies = cluster_side->bodies();
  ASSERT_GE(bodies.size(), 3u);
  EXPECT_LE(bodies.size(), 3u + kBulkDocsInFlight - 1);
  EXPECT_EQ(bodies[2], body_of({doc_of("d3")}));
}

TEST(BulkDocsErrors, ReadsCouchAnswers) {
  std::string ok = "[]";
  EXPECT_EQ(bulk_docs_errors(ok, 10)->count, 0u);
  EXPECT_TRUE(bulk_docs_errors(ok, 10)->listed.empty());
  std::string mixed = R"([{"id":"x","rev":"1-a"},{"id":"y","error":"conflict","reason":"Document update conflict."}])";
  EXPECT_EQ(bulk_docs_errors(mixed, 10)->listed, std::vector<std::string>{"\"y\": conflict (Document update conflict.)"});
  std::string object = R"({"error":"bad_request"})";
  EXPECT_FALSE(bulk_docs_errors(object, 10).ok());
  // Every error is counted, only the first few are listed.
  std::string many = "[";
  for (int i = 0; i < 50; ++i) many += std::string(i > 0 ? "," : "") + R"({"id":"d","error":"forbidden"})";
  many += "]";
  auto counted = bulk_docs_errors(many, 3);
  ASSERT_TRUE(counted.ok());
  EXPECT_EQ(counted->count, 50u);
  EXPECT_EQ(counted->listed.size(), 3u);
}

}  // namespace
}  // namespace dravik
