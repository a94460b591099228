// A database's restore overlaps its reads and requests on a runtime of
// several threads: the objects are checked side by side, requests of one
// database are in flight together and their answers come back on any
// thread, yet the report is the one of a restore that waits for every
// answer, and the newest entry of an id is the one written.
#include "restore/restore.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "format/backup_object.h"
#include "format/backup_summary.h"
#include "format/gzip.h"
#include "support/async_run.h"
#include "support/fake_transport.h"
#include "support/run_awaitable.h"
#include "support/test_http_server.h"
#include "target/memory/memory_store.h"
#include "util/async_mutex.h"
#include "util/blocking_threads.h"
#include "util/oneshot.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

// Restores `layers` after the restore `sequence` names, then tells its report
// and its end.
boost::asio::awaitable<void> restore_then_tell(const ObjectStore& store, std::vector<const DatabaseBackup*> layers,
                                               std::string target, const RestoreSettings& settings,
                                               RestoreProgress& progress, RestoreSequence sequence,
                                               OneShotSender<bool> done, OneShotSender<RestoreReport> report) {
  auto restoring = restore_database(store, layers, {}, std::move(target), settings, progress, std::move(sequence));
  RestoreReport r = co_await std::move(restoring);
  std::move(report).send(std::move(r));
  std::move(done).send(true);
}

// Two databases of one job, restored as the tool runs them: `b` starts once
// `a` holds no object, within the job's permits (`requests` of them for
// requests). The reports of both; `cut` is what `a` told when it held no
// object, `first_before_second` whether `a` had ended when `b` did.
struct TwoInTurn {
  std::vector<RestoreReport> reports;
  std::optional<bool> cut;
  bool first_before_second = false;
};
TwoInTurn restore_two_in_turn(const ObjectStore& store, const std::vector<const DatabaseBackup*>& a,
                              const std::vector<const DatabaseBackup*>& b, const RestoreSettings& settings,
                              RestoreProgress& progress, std::size_t requests) {
  TwoInTurn out;
  out.reports = test::run_async(kThreads, [&](auto executor) -> boost::asio::awaitable<std::vector<RestoreReport>> {
    auto request_permits = std::make_shared<AsyncSemaphore>(requests);
    auto objects = std::make_shared<AsyncSemaphore>(kObjectsHeld);
    auto [cut_tx, cut_rx] = make_oneshot<bool>();
    auto [done_tx, done_rx] = make_oneshot<bool>();
    auto [first_tx, first_rx] = make_oneshot<RestoreReport>();
    boost::asio::co_spawn(executor,
                          restore_then_tell(store, a, "a-copy", settings, progress,
                                            RestoreSequence{std::nullopt, std::move(cut_tx), request_permits, objects},
                                            std::move(done_tx), std::move(first_tx)),
                          boost::asio::detached);
    out.cut = co_await cut_rx.async_receive();
    // Made before the co_await: g++ 12 destroys the temporaries of a
    // co_await expression a second time.
    auto second_restore = restore_database(store, b, {}, "b-copy", settings, progress,
                                           RestoreSequence{std::move(done_rx), std::nullopt, request_permits, objects});
    RestoreReport second = co_await std::move(second_restore);
    out.first_before_second = first_rx.ready();
    std::optional<RestoreReport> first = co_await first_rx.async_receive();
    co_return std::vector<RestoreReport>{first.value_or(RestoreReport()), std::move(second)};
  });
  return out;
}

// A cluster that holds the `_bulk_docs` requests it is told to hold until it
// is told to answer them all, and answers every one with one document error
// (for the request's database); it records the database of each request as
// it came and how many were in flight at most.
class JobCluster final : public http::Transport {
 public:
  struct Seen {
    std::vector<std::string> posts;  // the database of each request, in the order they came
    std::size_t held = 0;
    std::size_t in_flight = 0;
    std::size_t max_in_flight = 0;
  };
  // Whether a request of this database is held, and whether to answer all
  // held ones now (told after each request came).
  using Hold = std::function<bool(const std::string& db)>;
  using Release = std::function<bool(const Seen&)>;
  JobCluster(Hold hold, Release release) : hold_(std::move(hold)), release_(std::move(release)) {}

  boost::asio::awaitable<Result<http::Response>> async_send(http::Request request) override {
    if (request.method == "GET") co_return test::http_response(200, R"({"doc_count":0,"doc_del_count":0})");
    const std::string db = request.url.substr(0, request.url.rfind('/'));
    const std::string name = db.substr(db.rfind('/') + 1);
    std::optional<OneShotReceiver<bool>> wait;
    {
      std::lock_guard lock(mutex_);
      seen_.posts.push_back(name);
      seen_.max_in_flight = std::max(seen_.max_in_flight, ++seen_.in_flight);
      if (hold_(name)) {
        auto [tx, rx] = make_oneshot<bool>();
        held_.push_back(std::move(tx));
        wait.emplace(std::move(rx));
        ++seen_.held;
      }
      if (release_(seen_)) {
        for (auto& tx : held_) std::move(tx).send(true);
        held_.clear();
        seen_.held = 0;
      }
    }
    if (wait) (void)co_await wait->async_receive();
    std::lock_guard lock(mutex_);
    --seen_.in_flight;
    co_return test::http_response(201, R"([{"id":")" + name + R"(","error":"forbidden","reason":"no"}])");
  }

  Seen seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  const Hold hold_;
  const Release release_;
  mutable std::mutex mutex_;
  Seen seen_;
  std::vector<OneShotSender<bool>> held_;
};

// Stores a backup of `db` of `objects` objects of three documents each.
void put_backup(MemoryStore& store, const std::string& db, int objects) {
  BackupSummary summary;
  summary.database_name = db;
  summary.received_batches = static_cast<std::uint64_t>(objects);
  summary.successful_batches = static_cast<std::uint64_t>(objects);
  summary.sent_batches = static_cast<std::uint64_t>(objects);
  summary.feed_complete = true;
  summary.objects.emplace();
  for (int k = 0; k < objects; ++k) {
    const std::string bytes = **gzip::compress(std::make_shared<const std::string>(object_text(k)), std::nullopt);
    ASSERT_TRUE(testing::run_awaitable(
        store.async_put(*ObjectKey::parse(db + "/" + name_of(k)), std::make_shared<const std::string>(bytes))));
    summary.objects->push_back({name_of(k), 3, bytes.size(), stored_sha256(bytes)});
  }
  summary.saved_docs = 3 * static_cast<std::uint64_t>(objects);
  ASSERT_TRUE(testing::run_awaitable(store.async_put(*ObjectKey::parse(db + "/summary.yaml"),
                                                     std::make_shared<const std::string>(summary_to_yaml(summary)))));
}

// Two databases of one job, as the tool runs them: the second starts once
// the first holds no object, and sends while the first still waits for its
// answers, yet its answers are taken in (its document errors told) only
// after the first ended, and the requests of both stay within the job's
// permits.
TEST(RestoreConcurrency, TheNextDatabaseOfAJobSendsAtOnceAndReportsAfterTheOneBeforeIt) {
  // Each object is one request; the first database's fit among those in
  // flight, so it gets to hold no object with all of them unanswered.
  constexpr int kFirst = static_cast<int>(kBulkDocsInFlight) - 1;
  constexpr int kSecond = 3;
  constexpr std::size_t kPermits = kBulkDocsInFlight + 1;
  struct Case {
    const char* name;
    JobCluster::Hold hold;
    JobCluster::Release release;
    std::size_t max_in_flight;  // 0: not checked
  };
  const std::vector<Case> cases = {
      // The first's answers come only once every request of the second
      // came (and was answered).
      {"the first held",
       [](const std::string& db) { return db == "a-copy"; },
       [](const JobCluster::Seen& s) { return std::count(s.posts.begin(), s.posts.end(), "b-copy") == kSecond; }, 0},
      // Every answer held until as many requests as the job's permits are
      // in flight: the second sends what the permits the first leaves allow.
      {"all held", [](const std::string&) { return true; },
       [](const JobCluster::Seen& s) { return s.held == kPermits || s.posts.size() == kFirst + kSecond; }, kPermits},
  };
  MemoryStore store;
  put_backup(store, "a", kFirst);
  put_backup(store, "b", kSecond);
  auto listing = find_database_backups(*testing::run_awaitable(store.async_list("")), "");
  ASSERT_EQ(listing.databases.size(), 2u);
  const std::vector<const DatabaseBackup*> a{&listing.databases[0]};
  const std::vector<const DatabaseBackup*> b{&listing.databases[1]};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cluster = std::make_shared<JobCluster>(c.hold, c.release);
    RestoreSettings settings;
    settings.cluster_url = "http://cluster";
    settings.client = cluster;
    settings.checks = std::make_shared<BlockingThreads>(3);
    std::mutex told_mutex;
    std::vector<std::string> told;
    settings.on_document_error = [&](const std::string& text) {
      std::lock_guard lock(told_mutex);
      told.push_back(text.substr(0, text.find(':')));
    };
    RestoreProgress progress;
    const TwoInTurn run = restore_two_in_turn(store, a, b, settings, progress, kPermits);
    const std::vector<RestoreReport>& reports = run.reports;
    // The second ended only after the first.
    EXPECT_TRUE(run.first_before_second);
    // Told, not dropped: the first restore got to where it holds no object.
    EXPECT_EQ(run.cut, std::optional<bool>(true));
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].objects, static_cast<std::uint64_t>(kFirst));
    EXPECT_EQ(reports[1].objects, static_cast<std::uint64_t>(kSecond));
    for (std::size_t i = 0; i < 2; ++i) {
      const int objects = i == 0 ? kFirst : kSecond;
      EXPECT_EQ(reports[i].document_errors, static_cast<std::uint64_t>(objects));
      EXPECT_EQ(reports[i].documents_written, 2u * objects + 1 - objects);
      EXPECT_TRUE(reports[i].finished);
      EXPECT_FALSE(reports[i].access_error);
    }
    const std::vector<std::string> in_order = {"a-copy", "a-copy", "a-copy", "b-copy", "b-copy", "b-copy"};
    EXPECT_EQ(told, in_order);
    const JobCluster::Seen seen = cluster->seen();
    EXPECT_EQ(seen.posts.size(), static_cast<std::size_t>(kFirst + kSecond));
    if (c.max_in_flight > 0) {
      EXPECT_EQ(seen.max_in_flight, c.max_in_flight);
    }
  }
}

// A store whose first object reads (not the summaries) wait until `cap` of
// them are waiting, and a while longer for any beyond the cap to come, then
// go on, as every later read does; it records how many reads were under way
// at most.
class HoldingStore final : public ObjectStore {
 public:
  HoldingStore(const MemoryStore& inner, std::size_t cap) : inner_(inner), cap_(cap) {}

  boost::asio::awaitable<Status> async_put(ObjectKey key, Bytes bytes) const override {
    co_return co_await inner_.async_put(std::move(key), std::move(bytes));
  }
  boost::asio::awaitable<Result<std::vector<ObjectInfo>>> async_list(std::string prefix) const override {
    co_return co_await inner_.async_list(std::move(prefix));
  }
  boost::asio::awaitable<Result<Bytes>> async_get(ObjectKey key) const override {
    if (key.str().ends_with("summary.yaml")) co_return co_await inner_.async_get(std::move(key));
    std::optional<OneShotReceiver<bool>> wait;
    bool last = false;
    {
      std::lock_guard lock(mutex_);
      max_reading_ = std::max(max_reading_, ++reading_);
      if (!released_) {
        auto [tx, rx] = make_oneshot<bool>();
        held_.push_back(std::move(tx));
        wait.emplace(std::move(rx));
        last = held_.size() == cap_;
      }
    }
    if (last) {
      // A read beyond the cap would come in this time, were it allowed.
      boost::asio::steady_timer grace(co_await boost::asio::this_coro::executor, kGrace);
      co_await grace.async_wait(boost::asio::use_awaitable);
      std::lock_guard lock(mutex_);
      released_ = true;
      for (auto& t : held_) std::move(t).send(true);
      held_.clear();
    }
    if (wait) (void)co_await wait->async_receive();
    {
      std::lock_guard lock(mutex_);
      --reading_;
    }
    co_return co_await inner_.async_get(std::move(key));
  }
  std::string describe() const override { return "Holding"; }

  std::size_t max_reading() const {
    std::lock_guard lock(mutex_);
    return max_reading_;
  }

 private:
  static constexpr std::chrono::milliseconds kGrace{100};
  const MemoryStore& inner_;
  const std::size_t cap_;
  mutable std::mutex mutex_;
  mutable std::vector<OneShotSender<bool>> held_;
  mutable bool released_ = false;
  mutable std::size_t reading_ = 0;
  mutable std::size_t max_reading_ = 0;
};

// The objects of two databases of one job are read within the job's
// permits: the second reads only what the first leaves free, and takes the
// rest as the first cuts its objects.
TEST(RestoreConcurrency, TheDatabasesOfAJobReadWithinItsObjectPermits) {
  constexpr int kEach = 3;
  MemoryStore memory;
  put_backup(memory, "a", kEach);
  put_backup(memory, "b", kEach);
  HoldingStore store(memory, kObjectsHeld);
  auto listing = find_database_backups(*testing::run_awaitable(memory.async_list("")), "");
  ASSERT_EQ(listing.databases.size(), 2u);
  const std::vector<const DatabaseBackup*> a{&listing.databases[0]};
  const std::vector<const DatabaseBackup*> b{&listing.databases[1]};
  RestoreSettings settings;
  settings.cluster_url = "http://cluster";
  settings.client = test::fake_transport([](const http::Request& r) -> Result<http::Response> {
    if (r.method == "GET") return test::http_response(200, R"({"doc_count":0,"doc_del_count":0})");
    return test::http_response(201, "[]");
  });
  settings.checks = std::make_shared<BlockingThreads>(3);
  RestoreProgress progress;
  const std::vector<RestoreReport> reports =
      restore_two_in_turn(store, a, b, settings, progress, kBulkDocsInFlight + 1).reports;
  ASSERT_EQ(reports.size(), 2u);
  for (const RestoreReport& r : reports) {
    SCOPED_TRACE(r.target);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.objects, static_cast<std::uint64_t>(kEach));
    EXPECT_EQ(r.documents_written, 2u * kEach + 1);
  }
  // Both databases read at once, and never more than the job's permits.
  EXPECT_EQ(store.max_reading(), kObjectsHeld);
}

}  // namespace
}  // namespace dravik
