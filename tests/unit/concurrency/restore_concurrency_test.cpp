// A database's restore overlaps its reads and requests on a runtime of
// several threads: the objects are checked side by side, requests of one
// database are in flight together and their answers come back on any
// thread, yet the report is the one of a restore that waits for every
// answer, and the newest entry of an id is the one written.
#include "restore/restore.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "format/backup_object.h"
#include "format/backup_summary.h"
#include "format/gzip.h"
#include "support/async_run.h"
#include "support/run_awaitable.h"
#include "support/test_http_server.h"
#include "target/memory/memory_store.h"
#include "util/blocking_threads.h"
#include "util/oneshot.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace dravik {
namespace {

constexpr unsigned kThreads = 4;
constexpr int kObjects = 30;

std::string doc(const std::string& id, const std::string& rev) {
  return R"({"_id":")" + id + R"(","_rev":")" + rev + R"("})";
}

std::string entry(const std::string& id, const std::string& rev) {
  return R"({"id":")" + id + R"(","docs":[{"ok":)" + doc(id, rev) + "}]}";
}

// Every object holds two ids of its own and "shared", which the newest
// object alone may write; the cluster refuses "<k>-1" of every fifth one.
std::string object_text(int k) {
  const std::string n = std::to_string(k);
  return R"({"results":[)" + entry(n + "-0", "1-a") + "," + entry("shared", "1-" + n) + "," + entry(n + "-1", "1-a") +
         "]}";
}

std::string name_of(int k) {
  std::string digits = std::to_string(k);
  return "data-" + std::string(6 - digits.size(), '0') + digits + ".json.gz";
}

TEST(RestoreConcurrency, RequestsAnsweredOnManyThreadsReportAsOneAtATime) {
  std::mutex mutex;
  std::vector<std::string> bodies;
  test::TestHttpServer server([&](const test::HttpExchange& r) {
    if (r.method == "GET") return test::HttpReply::json(200, R"({"doc_count":0,"doc_del_count":0})");
    std::string errors;
    for (int k = 0; k < kObjects; k += 5) {
      const std::string id = std::to_string(k) + "-1";
      if (r.body.find(R"("_id":")" + id + R"(")") == std::string::npos) continue;
      errors += std::string(errors.empty() ? "" : ",") + R"({"id":")" + id + R"(","error":"forbidden","reason":"no"})";
    }
    std::lock_guard lock(mutex);
    bodies.push_back(r.body);
    return test::HttpReply::json(201, "[" + errors + "]");
  });

  MemoryStore store;
  BackupSummary summary;
  summary.database_name = "orders";
  summary.received_batches = kObjects;
  summary.successful_batches = kObjects;
  summary.sent_batches = kObjects;
  summary.feed_complete = true;
  summary.objects.emplace();
  for (int k = 0; k < kObjects; ++k) {
    const std::string text = object_text(k);
    const std::string bytes = **gzip::compress(std::make_shared<const std::string>(text), std::nullopt);
    ASSERT_TRUE(testing::run_awaitable(
        store.async_put(*ObjectKey::parse("orders/" + name_of(k)), std::make_shared<const std::string>(bytes))));
    summary.objects->push_back({name_of(k), 3, bytes.size(), stored_sha256(bytes)});
  }
  summary.saved_docs = 3 * kObjects;
  ASSERT_TRUE(testing::run_awaitable(store.async_put(*ObjectKey::parse("orders/summary.yaml"),
                                                     std::make_shared<const std::string>(summary_to_yaml(summary)))));
  auto listing = find_database_backups(*testing::run_awaitable(store.async_list("")), "");
  ASSERT_EQ(listing.databases.size(), 1u);
  const DatabaseBackup backup = listing.databases.at(0);

  std::vector<std::string> expected_problems;
  for (int k = (kObjects - 1) / 5 * 5; k >= 0; k -= 5) expected_problems.push_back("\"" + std::to_string(k) + "-1\": forbidden (no)");
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    {
      std::lock_guard lock(mutex);
      bodies.clear();
    }
    RestoreSettings settings;
    settings.cluster_url = server.url();
    // Checked on the runtime's threads, or on threads of their own.
    if (round % 2 == 1) settings.checks = std::make_shared<BlockingThreads>(3);
    std::mutex told_mutex;
    std::vector<std::string> told;
    settings.on_document_error = [&](const std::string& text) {
      std::lock_guard lock(told_mutex);
      told.push_back(text);
    };
    RestoreProgress progress;
    const RestoreReport r = test::run_async(kThreads, [&](auto) {
      return restore_database(store, backup, "orders-copy", settings, progress);
    });
    EXPECT_EQ(r.objects, static_cast<std::uint64_t>(kObjects));
    EXPECT_EQ(r.document_errors, expected_problems.size());
    EXPECT_EQ(r.documents_written, 2u * kObjects + 1 - expected_problems.size());
    EXPECT_EQ(r.problems, expected_problems);
    EXPECT_EQ(told.size(), expected_problems.size());
    EXPECT_FALSE(r.access_error);
    EXPECT_EQ(progress.documents_done.load(), 3u * kObjects);

    // Every document of its own object once, and "shared" from the newest.
    std::multiset<std::string> sent;
    {
      std::lock_guard lock(mutex);
      for (const auto& body : bodies) {
        for (std::size_t at = body.find(R"({"_id")"); at != std::string::npos; at = body.find(R"({"_id")", at + 1)) {
          sent.insert(body.substr(at, body.find('}', at) + 1 - at));
        }
      }
    }
    std::multiset<std::string> expected;
    for (int k = 0; k < kObjects; ++k) {
      expected.insert(doc(std::to_string(k) + "-0", "1-a"));
      expected.insert(doc(std::to_string(k) + "-1", "1-a"));
    }
    expected.insert(doc("shared", "1-" + std::to_string(kObjects - 1)));
    EXPECT_EQ(sent, expected);
  }
}

// Restores `layers` after the restore `sequence` names, then tells its end
// and its report.
boost::asio::awaitable<void> restore_then_tell(const ObjectStore& store, std::vector<const DatabaseBackup*> layers,
                                               std::string target, const RestoreSettings& settings,
                                               RestoreProgress& progress, RestoreSequence sequence,
                                               OneShotSender<bool> done, OneShotSender<RestoreReport> report) {
  auto restoring = restore_database(store, layers, {}, std::move(target), settings, progress, std::move(sequence));
  RestoreReport r = co_await std::move(restoring);
  std::move(done).send(true);
  std::move(report).send(std::move(r));
}

// Two databases of one job: the second starts once the first holds no
// object, but sends nothing before the first has ended.
TEST(RestoreConcurrency, TheNextDatabaseOfAJobSendsOnlyOnceTheOneBeforeItEnded) {
  std::mutex mutex;
  std::vector<std::string> posts;  // the database of each `_bulk_docs`, in the order they came
  test::TestHttpServer server([&](const test::HttpExchange& r) {
    if (r.method == "GET") return test::HttpReply::json(200, R"({"doc_count":0,"doc_del_count":0})");
    std::lock_guard lock(mutex);
    posts.push_back(r.target.substr(0, r.target.find('/', 1)));
    return test::HttpReply::json(201, "[]");
  });
  MemoryStore store;
  for (const std::string db : {"a", "b"}) {
    BackupSummary summary;
    summary.database_name = db;
    summary.received_batches = kObjects;
    summary.successful_batches = kObjects;
    summary.sent_batches = kObjects;
    summary.feed_complete = true;
    summary.objects.emplace();
    for (int k = 0; k < kObjects; ++k) {
      const std::string bytes = **gzip::compress(std::make_shared<const std::string>(object_text(k)), std::nullopt);
      ASSERT_TRUE(testing::run_awaitable(
          store.async_put(*ObjectKey::parse(db + "/" + name_of(k)), std::make_shared<const std::string>(bytes))));
      summary.objects->push_back({name_of(k), 3, bytes.size(), stored_sha256(bytes)});
    }
    summary.saved_docs = 3 * kObjects;
    ASSERT_TRUE(testing::run_awaitable(store.async_put(*ObjectKey::parse(db + "/summary.yaml"),
                                                       std::make_shared<const std::string>(summary_to_yaml(summary)))));
  }
  auto listing = find_database_backups(*testing::run_awaitable(store.async_list("")), "");
  ASSERT_EQ(listing.databases.size(), 2u);
  const std::vector<const DatabaseBackup*> a{&listing.databases[0]};
  const std::vector<const DatabaseBackup*> b{&listing.databases[1]};
  RestoreSettings settings;
  settings.cluster_url = server.url();
  settings.checks = std::make_shared<BlockingThreads>(3);
  RestoreProgress progress;
  std::optional<bool> cut;
  const auto reports = test::run_async(kThreads, [&](auto executor) -> boost::asio::awaitable<std::vector<RestoreReport>> {
    auto [cut_tx, cut_rx] = make_oneshot<bool>();
    auto [done_tx, done_rx] = make_oneshot<bool>();
    auto [first_tx, first_rx] = make_oneshot<RestoreReport>();
    boost::asio::co_spawn(executor,
                          restore_then_tell(store, a, "a-copy", settings, progress,
                                            RestoreSequence{std::nullopt, std::move(cut_tx)}, std::move(done_tx),
                                            std::move(first_tx)),
                          boost::asio::detached);
    cut = co_await cut_rx.async_receive();
    // Made before the co_await: g++ 12 destroys the temporaries of a
    // co_await expression a second time.
    auto second_restore =
        restore_database(store, b, {}, "b-copy", settings, progress, RestoreSequence{std::move(done_rx), std::nullopt});
    RestoreReport second = co_await std::move(second_restore);
    std::optional<RestoreReport> first = co_await first_rx.async_receive();
    co_return std::vector<RestoreReport>{first.value_or(RestoreReport()), std::move(second)};
  });
  // Told, not dropped: the first restore got to where it holds no object.
  EXPECT_EQ(cut, std::optional<bool>(true));
  for (const RestoreReport& r : reports) {
    SCOPED_TRACE(r.target);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.objects, static_cast<std::uint64_t>(kObjects));
    EXPECT_EQ(r.documents_written, 2u * kObjects + 1);
  }
  std::lock_guard lock(mutex);
  ASSERT_FALSE(posts.empty());
  EXPECT_EQ(posts.front(), "/a-copy");
  EXPECT_EQ(posts.back(), "/b-copy");
  EXPECT_TRUE(std::is_partitioned(posts.begin(), posts.end(), [](const std::string& p) { return p == "/a-copy"; }));
}

}  // namespace
}  // namespace dravik
