// Whole runs of one job through Task::spawn against a fake CouchDB on
// loopback, the router and a fake clock: most with a file destination in a
// temporary directory (the program's store factory), one with an in-memory
// store handed in through the task's own factory.
#include "task/task.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "support/fake_clock.h"
#include "support/fake_couch.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "target/memory/memory_store.h"
#include "task/launch.h"
#include "task/router.h"

namespace dravik {
namespace {

namespace asio = boost::asio;
using test::changes_page;
using test::FakeCouch;
using test::FakeCouchDb;
using test::HttpReply;
using test::live_rows;
using testing::LogCapture;
using testing::TempDir;

// One successful answer to a changes request: the ids become live rows and last_seq is the point
// the feed has reached. The scripts in these tests count it up with the documents, so two ids give
// "2" and a page with one more gives "3".
HttpReply page(const std::vector<std::string>& ids, const std::string& last_seq) {
  return HttpReply::json(200, changes_page(live_rows(ids), last_seq));
}

// The smallest config that runs: one job, "nightly", over one cluster and one file target, with a
// selector that matches any name. A test that needs something else inserts again under the same
// key, for example "local" for another target, and relies on the later entry taking the place of
// this one.
Config run_config(const std::string& couch_url, const std::string& backup_dir, std::uint32_t workers) {
  Config config;
  config.clusters.insert("main", Cluster{"main", couch_url});
  config.targets.insert("local", Target{"local", "local", "file://" + backup_dir});
  config.db_selectors.insert("all", Selector{"all", {".*"}});
  OptionProfile options;
  options.name = "default";
  // Without retries a single scripted 500 is enough to end a database's feed, and no test has to
  // step the fake clock through a back-off.
  options.retry_attempts = 0;
  options.request_timeout = 5000;
  options.compression = Compression::None;
  config.options.insert("default", options);
  config.predictors.insert("default", Predictor{"default", 2, 0, 2, 2, 0.2});
  Job job;
  job.name = "nightly";
  job.cluster = "main";
  job.target = "local";
  job.concurrency = 1;
  job.workers = workers;
  job.db_selector.insert("all", JobSelectorRef{"all", "include"});
  config.jobs.insert("nightly", job);
  return config;
}

// The time of every run: 2024-05-01T12:00:00Z, standing still.
const Timestamp kRunTime{std::chrono::seconds(1714564800)};

// What a task is given from outside: its clock and its store factory.
struct Wiring {
  std::shared_ptr<test::FakeClock> clock = std::make_shared<test::FakeClock>(kRunTime);
  // Must stay below clock: members are initialized in the order they are declared, and this
  // initializer reads clock. A test that puts in its own factory still keeps the default clock.
  std::shared_ptr<const ObjectStoreFactory> stores = url_object_store_factory(clock);
};

// What a run leaves behind for the assertions. run_job fills outcome and fire_job fills report, so
// a test looks at the one that belongs to the helper it called; task_id is there in both cases,
// because paths and log lines are checked against it.
struct RunResult {
  // Stays empty when the handle was dropped, since nobody joins the task then, and also when the
  // run never started. That is why tests check it before they look at the Result inside.
  std::optional<Result<TaskOutcome>> outcome;
  std::string task_id;
  /// Set by fire_job only.
  std::optional<RunReport> report;
};

// Hands `start` the job's task on one io_context with the router, then runs
// the context to its end.
void with_task(const Config& config, const TempDir& state, const Wiring& wiring, RunResult& result,
               const std::function<void(asio::io_context&, Task)>& start) {
  asio::io_context ctx;
  auto engine = build_template_engine(config, wiring.clock);
  EXPECT_TRUE(engine) << (engine ? "" : engine.error().message());
  // Nothing has been started yet, so result stays empty and the has_value checks in the tests stop
  // them before they read a run that never took place.
  if (!engine) return;
  RouterRegistries registries = RouterRegistries::create();
  auto [router_tx, router_handle] = router::spawn(ctx.get_executor(), registries, kRouterChannelCapacity);
  Task task{"nightly",
            std::make_shared<AsyncGuarded<Config>>(config),
            std::make_shared<AsyncGuarded<Secrets>>(Secrets{}),
            Uuid::new_v4(),
            router_tx,
            registries,
            *engine,
            wiring.clock,
            wiring.stores,
            state.path()};
  // Taken now because the task is moved into start below.
  result.task_id = task.task_id.to_string();
  // The task has its own sender by now. Keeping this one through ctx.run() would leave the router
  // with a live sender after the task has gone, and the router is expected to finish within that
  // call.
  router_tx.reset();
  start(ctx, std::move(task));
  // Returns only when the context has no work left. The coroutines started by run_job and fire_job
  // hold references to locals and parameters of those functions, which stay valid because this
  // call blocks until the coroutines are done; afterwards result can be read without further
  // waiting.
  ctx.run();
  // The router has to end by itself once its senders are gone; a sender kept somewhere after the
  // run would show up here.
  EXPECT_TRUE(router_handle.finished());
}

// Runs the job to its end; when `drop` is set the handle is dropped at once
// instead of joined.
RunResult run_job(const Config& config, const TempDir& state, bool drop = false, const Wiring& wiring = Wiring{}) {
  RunResult result;
  with_task(config, state, wiring, result, [&](asio::io_context& ctx, Task task) {
    // Spawning only queues work on the context, which with_task starts to run after this lambda
    // has returned.
    TaskHandle handle = Task::spawn(ctx.get_executor(), std::move(task));
    if (drop) {
      // The handle moves into a local that is destroyed at the return, so the drop happens before
      // ctx.run() has been called. The run therefore meets the stop request at its very beginning.
      TaskHandle dropped = std::move(handle);
      return;
    }
    // Joining has to be awaited, so it gets a coroutine of its own on the same context. The handle
    // lives in the lambda, which asio keeps until the coroutine ends, and the lambda is mutable
    // because join takes the handle by move.
    asio::co_spawn(
        ctx,
        [&result, h = std::move(handle)]() mutable -> asio::awaitable<void> {
          Result<TaskOutcome> outcome = co_await TaskHandle::join(std::move(h));
          result.outcome.emplace(std::move(outcome));
        },
        asio::detached);
  });
  return result;
}

// Runs the job as a firing does (async_run_job), with `settings`.
RunResult fire_job(const Config& config, const TempDir& state, RunSettings settings, NextFiring next = {},
                   const Wiring& wiring = Wiring{}) {
  RunResult result;
  with_task(config, state, wiring, result, [&](asio::io_context& ctx, Task task) {
    // The same shape as in run_job, but the coroutine awaits the whole firing, including what
    // surrounds the task such as the start and finish lines and the metrics file. settings and
    // next are captured by reference and outlive the coroutine, since with_task returns only after
    // the context has run dry.
    asio::co_spawn(
        ctx,
        [&result, &ctx, &settings, &next, t = std::move(task)]() mutable -> asio::awaitable<void> {
          RunReport report = co_await async_run_job(ctx.get_executor(), std::move(t), settings, next);
          result.report.emplace(std::move(report));
        },
        asio::detached);
  });
  return result;
}

// Reads the summary of one database from the backup directory. No file gives nullopt, which tests
// need to tell apart from a summary that says incomplete: an empty database is expected to have
// none.
std::optional<YAML::Node> summary_in(const TempDir& backup, const std::string& db) {
  const std::string path = backup.path() + "/" + db + "/summary.yaml";
  if (!std::filesystem::exists(path)) return std::nullopt;
  return YAML::LoadFile(path);
}

// Gets the database name from a request target. For "/alpha/_changes" the second slash is at 6, so
// 6 - 1 = 5 characters are taken from position 1, giving "alpha". Without a second slash the rest
// of the string is returned.
std::string first_segment(const std::string& target) { return target.substr(1, target.find('/', 1) - 1); }

TEST(TaskRun, AFailedPageLeavesItsDatabaseIncompleteAndTheRunWarns) {
  TempDir state;
  TempDir backup;
  LogCapture capture;
  // Four ways a feed can go: alpha is read to its end, beta fails on its third page, gamma mixes
  // an ordinary and a design document, and delta fails on its first page. gamma stands between the
  // two failures to show that one broken database does not keep the next from being read.
  FakeCouch couch({
      FakeCouchDb{"alpha", {page({"a1", "a2"}, "2"), page({"a3"}, "3")}, {}},
      FakeCouchDb{"beta", {page({"b1", "b2"}, "2"), page({"b3", "b4"}, "4"), HttpReply::json(500, "{}")}, {}},
      FakeCouchDb{"gamma", {page({"g1", "_design/v"}, "2")}, {}},
      FakeCouchDb{"delta", {HttpReply::json(500, "{}")}, {}},
  });
  const RunResult run = run_job(run_config(couch.url(), backup.path(), 2), state);

  ASSERT_TRUE(run.outcome.has_value());
  ASSERT_TRUE(*run.outcome) << run.outcome->error().message();
  EXPECT_FALSE((*run.outcome)->terminated);
  // beta and delta. A failed page counts against its own database only, so the run itself is not
  // terminated.
  EXPECT_EQ((*run.outcome)->incomplete_databases, 2u);

  // Concurrency 1: each database is read to its end before the next starts.
  std::vector<std::string> order;
  for (const auto& target : couch.changes_targets()) {
    const std::string db = first_segment(target);
    // Only changes of database are kept, so several pages in a row count once. If reading were
    // interleaved, a name would come back later, as in alpha, beta, alpha, and the comparison
    // below would fail.
    if (order.empty() || order.back() != db) order.push_back(db);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"alpha", "beta", "gamma", "delta"}));

  for (const char* db : {"alpha", "gamma"}) {
    SCOPED_TRACE(db);
    auto s = summary_in(backup, db);
    ASSERT_TRUE(s.has_value());
    EXPECT_TRUE((*s)["feed_complete"].as<bool>());
    EXPECT_TRUE((*s)["complete"].as<bool>());
    // In a complete database no batch may be lost between being sent and being received, so the
    // two counts have to agree whatever the batch size was.
    EXPECT_EQ((*s)["received_batches"].as<int>(), (*s)["sent_batches"].as<int>());
  }
  auto beta = summary_in(backup, "beta");
  ASSERT_TRUE(beta.has_value());
  EXPECT_FALSE((*beta)["feed_complete"].as<bool>());
  EXPECT_FALSE((*beta)["complete"].as<bool>());
  EXPECT_EQ((*beta)["saved_docs"].as<int>(), 4);  // what was read before the failure is still saved
  // A database whose first page failed still gets a summary, with nothing in it.
  auto delta = summary_in(backup, "delta");
  ASSERT_TRUE(delta.has_value());
  EXPECT_EQ((*delta)["received_batches"].as<int>(), 0);
  EXPECT_EQ((*delta)["sent_batches"].as<int>(), 0);
  EXPECT_FALSE((*delta)["complete"].as<bool>());

  EXPECT_TRUE(std::filesystem::exists(backup.path() + "/alpha/data-000000.json"));
  // The design document goes into an object of its own, apart from g1. Its number is 000001
  // although it is the only design object, so the numbering does not start again for each kind.
  EXPECT_TRUE(std::filesystem::exists(backup.path() + "/gamma/design-000001.json"));
  // Logs of a run live under the state directory by task id and then by database, apart from the
  // backup itself, and a database that failed has them too.
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(state.path()) / run.task_id / "beta" / "changes_log.yaml"));
  EXPECT_TRUE(capture.contains("WARN app: backup incomplete task_id=" + run.task_id + " incomplete_databases=2"));
  EXPECT_TRUE(capture.contains("INFO workers: task thread exiting (status and workers finished) task_id=" + run.task_id));
}

TEST(TaskRun, ANormalRunIsCompleteEverywhere) {
  TempDir state;
  TempDir backup;
  LogCapture capture;
  FakeCouch couch({FakeCouchDb{"one", {page({"a"}, "1")}, {}}, FakeCouchDb{"two", {}, {}}});
  const RunResult run = run_job(run_config(couch.url(), backup.path(), 1), state);
  ASSERT_TRUE(run.outcome && *run.outcome);
  EXPECT_EQ((*run.outcome)->incomplete_databases, 0u);
  auto one = summary_in(backup, "one");
  ASSERT_TRUE(one.has_value());
  EXPECT_TRUE((*one)["complete"].as<bool>());
  EXPECT_FALSE(summary_in(backup, "two").has_value());  // empty and read to its end
  for (const auto& line : capture.lines()) EXPECT_EQ(line.find("backup incomplete"), std::string::npos) << line;
}

// Databases with nothing to back up end at once, and their batchers' last
// reports still travel through the router when the workers are done: the
// run waits for them, so none is counted incomplete for a lost report.
TEST(TaskRun, DatabasesWithNothingToStoreAreCompleteHoweverFastTheyEnd) {
  TempDir state;
  TempDir backup;
  std::vector<FakeCouchDb> dbs;
  for (int i = 0; i < 40; ++i) dbs.push_back(FakeCouchDb{"empty-" + std::to_string(i), {}, {}});
  FakeCouch couch(dbs);
  Config config = run_config(couch.url(), backup.path(), 1);
  // A copy is changed and inserted again under its own name. With 40 permits for 40 databases none
  // has to wait for another, so their endings crowd together, which is the case this test is
  // after.
  Job job = *config.jobs.get("nightly");
  job.concurrency = 40;
  config.jobs.insert("nightly", job);
  const RunResult run = run_job(config, state);
  ASSERT_TRUE(run.outcome && *run.outcome);
  EXPECT_EQ((*run.outcome)->incomplete_databases, 0u);
  // And none gets a summary that calls it unfinished.
  for (const auto& e : std::filesystem::recursive_directory_iterator(backup.path())) {
    EXPECT_NE(e.path().filename(), "summary.yaml") << e.path();
  }
}

TEST(TaskRun, APermissionRefusalFromBulkGetTerminatesTheRun) {
  TempDir state;
  TempDir backup;
  LogCapture capture;
  // The last field is the reply to bulk_get. Three pages are offered so that there is still
  // something to read when the refusal arrives.
  FakeCouch couch({FakeCouchDb{"locked", {page({"a", "b"}, "2"), page({"c", "d"}, "4"), page({"e", "f"}, "6")},
                               HttpReply::json(403, R"({"error":"forbidden","reason":"no access"})")}});
  const RunResult run = run_job(run_config(couch.url(), backup.path(), 1), state);
  // A terminated run still yields a value and not an error: the stop is told by terminated and its
  // cause by fatal_error. Compare the 500 on a page above, which leaves only one database
  // incomplete.
  ASSERT_TRUE(run.outcome && *run.outcome);
  EXPECT_TRUE((*run.outcome)->terminated);
  ASSERT_TRUE((*run.outcome)->fatal_error.has_value());
  EXPECT_NE((*run.outcome)->fatal_error->find("403"), std::string::npos) << *(*run.outcome)->fatal_error;
  EXPECT_TRUE(capture.contains("INFO workers: task thread exiting (terminated) task_id=" + run.task_id));
  // No summary claims a complete backup.
  if (auto s = summary_in(backup, "locked")) {
    EXPECT_FALSE((*s)["complete"].as<bool>());
  }
}

TEST(TaskRun, DroppingTheHandleTerminatesTheRun) {
  TempDir state;
  TempDir backup;
  LogCapture capture;
  HttpReply slow = page({"a"}, "1");
  // Keeps the first page on its way long enough for the stop to be noticed before a second one
  // could be asked for.
  slow.delay = std::chrono::milliseconds(300);
  FakeCouch couch({FakeCouchDb{"slow", {slow, page({"b"}, "2")}, {}}});
  const RunResult run = run_job(run_config(couch.url(), backup.path(), 1), state, true);
  // Nobody joined the task, so the end of the run can be seen only in the log.
  EXPECT_FALSE(run.outcome.has_value());
  EXPECT_TRUE(capture.contains("INFO app: task received terminate request task_id=" + run.task_id));
  EXPECT_TRUE(capture.contains("INFO workers: task thread exiting (terminated) task_id=" + run.task_id));
  EXPECT_LE(couch.changes_targets().size(), 1u);  // the stop is seen before the next page
}

}  // namespace
}  // namespace dravik

namespace dravik {
namespace {

TEST(TaskRun, ConcurrencyOneReadsDatabasesOneAfterAnother) {
  TempDir state;
  TempDir backup;
  LogCapture capture;
  FakeCouch couch({FakeCouchDb{"a", {page({"a1", "a2"}, "2"), page({"a3"}, "3")}, {}},
                   FakeCouchDb{"b", {page({"b1", "b2"}, "2"), page({"b3"}, "3")}, {}},
                   FakeCouchDb{"c", {page({"c1", "c2"}, "2")}, {}}});
  // Two workers on purpose: the number of workers must not loosen the limit on databases read at
  // the same time, which comes from concurrency alone.
  const RunResult run = run_job(run_config(couch.url(), backup.path(), 2), state);
  ASSERT_TRUE(run.outcome && *run.outcome);
  EXPECT_EQ((*run.outcome)->incomplete_databases, 0u);
  // With one permit, every page of a database is requested before the next
  // database's first page.
  std::vector<std::string> order;
  // The full sequence is kept beside the shortened one so that a failure can print which pages
  // were mixed up.
  for (const auto& target : couch.changes_targets()) order.push_back(first_segment(target));
  ASSERT_FALSE(order.empty());
  std::vector<std::string> runs;
  for (const auto& db : order) {
    if (runs.empty() || runs.back() != db) runs.push_back(db);
  }
  EXPECT_EQ(runs, (std::vector<std::string>{"a", "b", "c"})) << ::testing::PrintToString(order);
}

TEST(TaskRun, AnEmptySelectionEndsCleanly) {
  TempDir state;
  TempDir backup;
  LogCapture capture;
  FakeCouch couch({FakeCouchDb{"a", {page({"a1"}, "1")}, {}}});
  Config config = run_config(couch.url(), backup.path(), 2);
  // Takes the place of the ".*" selector under the same key. The cluster does have a database, so
  // it is the selection that is empty and not the cluster.
  config.db_selectors.insert("all", Selector{"all", {"^nothing-matches$"}});
  const RunResult run = run_job(config, state);
  ASSERT_TRUE(run.outcome && *run.outcome);
  EXPECT_FALSE((*run.outcome)->terminated);
  EXPECT_EQ((*run.outcome)->incomplete_databases, 0u);
  EXPECT_TRUE(capture.contains("WARN workers: no databases selected for job job_name=nightly"));
  EXPECT_TRUE(capture.contains("INFO workers: task thread exiting (status and workers finished) task_id=" + run.task_id));
  // With nothing selected no feed may be opened at all. The run ends as a normal one with a
  // warning, neither terminated nor incomplete.
  EXPECT_TRUE(couch.changes_targets().empty());
}

}  // namespace
}  // namespace dravik

namespace dravik {
namespace {

// Opens every target as one in-memory store, rooted at the key "vault", and
// records what it was asked to open.
class MemoryStores final : public ObjectStoreFactory {
 public:
  asio::awaitable<Result<ObjectStoreClient>> async_open(std::string target_value) const override {
    {
      // The inner block ends the lock before the co_return, so the mutex covers nothing but the
      // push.
      std::lock_guard lock(mutex_);
      opened_.push_back(target_value);
    }
    co_return ObjectStoreClient(store, target_url_of(target_value), "vault");
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }

  // Public so that the test can look at the stored objects after the run. Each open hands out this
  // same store, so what the whole run wrote is found in one place.
  const std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();

 private:
  // Mutable because async_open is const in the interface and still has to record its calls.
  mutable std::mutex mutex_;
  mutable std::vector<std::string> opened_;
};

// The ids of the documents a stored batch object holds.
std::vector<std::string> ids_in_object(const Bytes& object) {
  // Expects the bulk_get shape, an array "results" whose entries carry an "id". at() throws when
  // either is missing, so an object of another shape fails the test instead of counting as empty.
  std::vector<std::string> ids;
  const auto json = nlohmann::json::parse(*object);
  for (const auto& result : json.at("results")) ids.push_back(result.at("id").get<std::string>());
  return ids;
}

TEST(TaskRun, RunsInMemoryWithTheStoreAndClockItIsGiven) {
  TempDir state;
  LogCapture capture;
  FakeCouch couch({FakeCouchDb{"alpha", {page({"a1", "a2"}, "2"), page({"a3"}, "3")}, {}},
                   FakeCouchDb{"beta", {page({"b1", "_design/v"}, "2")}, {}}});
  // The directory is only a filler, since the target is replaced on the next line. The test later
  // checks that it was never created, which would betray a file store being used after all.
  Config config = run_config(couch.url(), "/nowhere", 2);
  config.targets.insert("local", Target{"local", "local", "mem://vault"});
  Wiring wiring;
  // Kept under its concrete type because Wiring sees only the factory interface, which offers
  // neither opened() nor store.
  auto stores = std::make_shared<MemoryStores>();
  wiring.stores = stores;
  const RunResult run = run_job(config, state, false, wiring);

  ASSERT_TRUE(run.outcome && *run.outcome) << (run.outcome ? run.outcome->error().message() : "no outcome");
  EXPECT_FALSE((*run.outcome)->terminated);
  EXPECT_EQ((*run.outcome)->incomplete_databases, 0u);
  // One open serves the whole run, although there are two databases and two workers.
  EXPECT_EQ(stores->opened(), (std::vector<std::string>{"mem://vault"}));
  EXPECT_FALSE(std::filesystem::exists("/nowhere"));

  // Every document in some batch object of its database, once; a summary each.
  std::map<std::string, std::vector<std::string>> docs;
  std::vector<std::string> summaries;
  for (const std::string& key : stores->store->keys()) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(key.starts_with("vault/")) << key;
    // "vault/" is 6 characters long. In "vault/alpha/data-000000.json" the next slash is at 11, so
    // 11 - 6 = 5 characters give "alpha"; the object name is what follows the last slash.
    const std::string db = key.substr(6, key.find('/', 6) - 6);
    const std::string name = key.substr(key.rfind('/') + 1);
    if (name == "summary.yaml") {
      summaries.push_back(db);
      continue;
    }
    ASSERT_TRUE((name.starts_with("data-") || name.starts_with("design-")) && name.ends_with(".json")) << key;
    for (auto& id : ids_in_object(*stores->store->get(key))) docs[db].push_back(std::move(id));
  }
  // Batches may be stored in any order, so the ids are sorted before comparing. Sorting keeps
  // duplicates, so a document saved twice would still fail. "_design/v" comes before "b1" because
  // the underscore sorts below lower-case letters.
  for (auto& [db, ids] : docs) std::sort(ids.begin(), ids.end());
  EXPECT_EQ(docs, (std::map<std::string, std::vector<std::string>>{{"alpha", {"a1", "a2", "a3"}},
                                                                    {"beta", {"_design/v", "b1"}}}));
  // Not sorted first, so this relies on keys() listing alpha before beta. A second entry for a
  // database would fail too.
  EXPECT_EQ(summaries, (std::vector<std::string>{"alpha", "beta"}));
  for (const auto& [db, saved] : std::vector<std::pair<std::string, int>>{{"alpha", 3}, {"beta", 2}}) {
    SCOPED_TRACE(db);
    const YAML::Node summary = YAML::Load(**stores->store->get("vault/" + db + "/summary.yaml"));
    EXPECT_TRUE(summary["complete"].as<bool>());
    EXPECT_TRUE(summary["feed_complete"].as<bool>());
    EXPECT_EQ(summary["saved_docs"].as<int>(), saved);
    EXPECT_EQ(summary["task_uuid"].as<std::string>(), run.task_id);
    EXPECT_EQ(summary["received_batches"].as<int>(), summary["sent_batches"].as<int>());
  }

  // The batches were stamped by the task's clock, which never moved.
  const auto log_path = std::filesystem::path(state.path()) / run.task_id / "alpha" / "batches_log.yaml";
  std::ifstream log_file(log_path);
  std::stringstream log_text;
  log_text << log_file.rdbuf();
  std::size_t stamps = 0;
  for (const YAML::Node& batch : YAML::Load(log_text.str())) {
    for (const char* field : {"create_timestamp", "request_timestamp", "response_timestamp", "complete_timestamp"}) {
      EXPECT_EQ(batch[field].as<std::string>(), "2024-05-01T12:00:00Z") << field;
      ++stamps;
    }
  }
  // Guards the loop above: with a missing or empty log it would run zero times and check nothing.
  EXPECT_GT(stamps, 0u);
  EXPECT_TRUE(wiring.clock->waits().empty());  // nothing failed, so nothing waited
}

// A store in memory that refuses, as S3 refuses a forbidden write, the puts
// `refuse` picks; it is told each key and how many summary writes came
// before.
class RefusingStore final : public ObjectStore {
 public:
  using Rule = bool (*)(const std::string& key, int summaries_before);
  // The rule is a plain function pointer, so only lambdas without captures fit. Whatever it
  // decides on has to come from the key and the count it is given.
  explicit RefusingStore(Rule refuse) : refuse_(refuse) {}

  asio::awaitable<Status> async_put(ObjectKey key, Bytes bytes) const override {
    bool refused = false;
    {
      std::lock_guard lock(mutex_);
      const bool summary = key.str().ends_with("/summary.yaml");
      // The rule is asked before the count goes up, so the first summary write sees 0 and the
      // second sees 1. A refused summary counts as well. Lock, question and increment belong
      // together, or two writes at once could see the same number.
      refused = refuse_(key.str(), summaries_);
      if (summary) ++summaries_;
    }
    if (refused) {
      // The text has the form of an S3 error with its XML body, so the test can check that only
      // the code and message, "AccessDenied: Access Denied", reach the outcome and the log.
      co_return Error::other(
          "s3 put " + key.str() +
          ": status 403: <?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>AccessDenied</Code>"
          "<Message>Access Denied</Message></Error>");
    }
    // Only puts that were let through get here, so the keys in memory are exactly what the run
    // managed to write.
    co_return co_await memory.async_put(std::move(key), std::move(bytes));
  }
  std::string describe() const override { return "Refusing"; }

  const MemoryStore memory;

 private:
  Rule refuse_;
  mutable std::mutex mutex_;
  mutable int summaries_ = 0;  // guarded by mutex_
};

// Hands out the one store it was given at each open, so the count of summary writes runs over the
// whole run.
class RefusingStores final : public ObjectStoreFactory {
 public:
  explicit RefusingStores(std::shared_ptr<const RefusingStore> s) : store(std::move(s)) {}
  asio::awaitable<Result<ObjectStoreClient>> async_open(std::string target_value) const override {
    co_return ObjectStoreClient(store, target_url_of(target_value), "vault");
  }
  const std::shared_ptr<const RefusingStore> store;
};

// One row of the table below: which put is refused, how the ERROR line must name it, and whether a
// batch object is expected in the store afterwards.
struct Refusal {
  const char* name;
  RefusingStore::Rule refuse;
  const char* about;  ///< the field that names what was being written
  bool batch_stored;  ///< the database's batch object was written first
};

// Whichever write meets the refusal first, the mark that the backup is
// unfinished, a batch object or the final summary, the run ends the same
// way: one ERROR with the cleaned text, a termination through the router,
// and nothing written after it. The final summary's refusal comes after
// every stage has ended, when the run could end by itself as well.
TEST(TaskRun, AFatalDestinationErrorEndsTheRunWhoeverMeetsItFirst) {
  // The first rule refuses everything, so it hits the very first put, the unfinished mark. The
  // second lets summaries pass and so hits the first batch object. The third lets the first
  // summary through, with before = 0, and refuses the next one, with before = 1, which is the
  // final summary.
  const Refusal cases[] = {
      {"unfinished mark", [](const std::string&, int) { return true; }, "db=alpha", false},
      {"batch object", [](const std::string& key, int) { return !key.ends_with("/summary.yaml"); }, "batch_uuid=",
       false},
      {"final summary", [](const std::string& key, int before) { return key.ends_with("/summary.yaml") && before >= 1; },
       "database_name=alpha", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir state;
    LogCapture capture;
    FakeCouch couch({FakeCouchDb{"alpha", {page({"a1", "a2"}, "2")}, {}}});
    Config config = run_config(couch.url(), "/nowhere", 1);
    config.targets.insert("local", Target{"local", "local", "mem://vault"});
    Wiring wiring;
    auto store = std::make_shared<const RefusingStore>(c.refuse);
    wiring.stores = std::make_shared<RefusingStores>(store);
    const RunResult run = run_job(config, state, false, wiring);

    ASSERT_TRUE(run.outcome && *run.outcome) << (run.outcome ? run.outcome->error().message() : "no outcome");
    EXPECT_TRUE((*run.outcome)->terminated);
    EXPECT_EQ((*run.outcome)->fatal_error, std::optional<std::string>("AccessDenied: Access Denied"));
    std::size_t fatal = 0;
    for (const auto& line : capture.lines()) {
      EXPECT_EQ(line.find("<?xml"), std::string::npos) << line;
      // A fatal refusal of the mark must be told as fatal only, not a second time as an ordinary
      // failure to write the mark.
      EXPECT_EQ(line.find("failed to mark the backup unfinished"), std::string::npos) << line;
      if (line.starts_with("ERROR workers: fatal cloud error, sending Terminate via router ")) {
        ++fatal;
        EXPECT_NE(line.find(c.about), std::string::npos) << line;
        EXPECT_NE(line.find(R"(error="AccessDenied: Access Denied")"), std::string::npos) << line;
      }
    }
    // Exactly one, even though further writes might have met the same refusal after the first.
    EXPECT_EQ(fatal, 1u);
    EXPECT_TRUE(capture.contains("INFO app: task received TerminateTask from router task_id=" + run.task_id));
    EXPECT_TRUE(capture.contains("INFO workers: task thread exiting (terminated) task_id=" + run.task_id));
    // Written: the mark when it was let through, and the batch object before
    // the summary's refusal; nothing after the refusal.
    std::vector<std::string> expected;
    // The summary listed here is the early mark, since the final one was refused. In the first
    // case expected stays empty, because there the mark itself was refused.
    if (c.batch_stored) expected = {"vault/alpha/data-000000.json", "vault/alpha/summary.yaml"};
    // Compared as a string_view because == on two const char pointers would compare addresses and
    // not text.
    if (std::string_view(c.name) == "batch object") expected = {"vault/alpha/summary.yaml"};
    EXPECT_EQ(store->memory.keys(), expected);
  }
}

}  // namespace
}  // namespace dravik

namespace dravik {
namespace {

// Adds up what lies on disk now. A file that was overwritten counts once, with its last size,
// which makes this total smaller than the bytes a run reports as written.
std::uint64_t bytes_below(const std::string& dir) {
  std::uint64_t total = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) total += e.file_size();
  }
  return total;
}

// The one line of `capture` that starts with `prefix`.
std::string line_starting(const LogCapture& capture, const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& line : capture.lines()) {
    // rfind with position 0 tests only the start of the line, so the prefix appearing further on
    // does not count.
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
  }
  EXPECT_EQ(found.size(), 1u) << prefix;
  // When nothing was found the check above has already failed; the empty string lets the caller's
  // comparison fail too instead of reading past the end of an empty vector.
  return found.empty() ? "" : found.front();
}

TEST(FiredRun, AShardBacksUpOnlyTheDatabasesItOwnsAndSaysSoFromStartToEnd) {
  TempDir state;
  TempDir backup;
  LogCapture capture;
  const Shard shard{1, 3};
  std::vector<FakeCouchDb> dbs;
  std::vector<std::string> owned;
  for (int i = 0; i < 9; ++i) {
    const std::string name = "db" + std::to_string(i);
    dbs.push_back(FakeCouchDb{name, {page({name + "-doc"}, "1")}, {}});
    // The expected set comes from the same owns() that splits the work, so the test checks that
    // the run keeps to the split, not how names are spread over shards.
    if (shard.owns(name)) owned.push_back(name);
  }
  // If the shard owned nothing or everything, the checks below could not tell a sharded run from
  // an unsharded one.
  ASSERT_FALSE(owned.empty());
  ASSERT_LT(owned.size(), dbs.size());
  FakeCouch couch(dbs);
  RunSettings settings;
  settings.shard = shard;
  const Timestamp next = kRunTime + std::chrono::hours(12);
  const RunResult run = fire_job(run_config(couch.url(), backup.path(), 2), state, settings, [next] { return next; });

  ASSERT_TRUE(run.report.has_value());
  EXPECT_EQ(run.report->outcome, RunOutcome::Complete);
  EXPECT_EQ(run.report->counts.selected_databases, 9u);
  EXPECT_EQ(run.report->counts.kept_databases, owned.size());
  // Each database holds one document, so the documents saved equal the databases kept.
  EXPECT_EQ(run.report->counts.documents_saved, owned.size());
  // Every object and summary, and each database's interim summary on top.
  EXPECT_GT(run.report->counts.bytes_written, bytes_below(backup.path()));
  // Per database an object, an interim summary and a final summary are written, but the final one
  // replaces the interim one on disk. The surplus is thus one interim summary each, which is less
  // than the object and final summary together, hence below twice the size on disk.
  EXPECT_LT(run.report->counts.bytes_written, 2 * bytes_below(backup.path()));

  std::vector<std::string> read;
  for (const auto& target : couch.changes_targets()) {
    const std::string db = first_segment(target);
    if (read.empty() || read.back() != db) read.push_back(db);
  }
  // Compares the order as well: names db0 to db8 are expected to be read in ascending order, one
  // after another because concurrency is 1.
  EXPECT_EQ(read, owned);
  for (const auto& e : std::filesystem::directory_iterator(backup.path())) {
    if (!e.is_directory()) continue;  // the folder locks' file
    const std::string db = e.path().filename().string();
    EXPECT_TRUE(std::find(owned.begin(), owned.end(), db) != owned.end()) << db;
  }
  for (const auto& db : owned) {
    SCOPED_TRACE(db);
    auto summary = summary_in(backup, db);
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ((*summary)["shard"].as<std::string>(), "1/3");
    EXPECT_EQ((*summary)["run_started"].as<std::string>(), "2024-05-01T12:00:00Z");
    // Equal to the start because the clock stands still, which is also why the finish line says
    // duration_secs=0.
    EXPECT_EQ((*summary)["run_ended"].as<std::string>(), "2024-05-01T12:00:00Z");
  }

  const std::string kept = std::to_string(owned.size());
  EXPECT_EQ(line_starting(capture, "INFO app: run started"),
            "INFO app: run started task_id=" + run.task_id + " job_name=nightly target=file://" + backup.path() +
                " databases_selected=9 databases_kept=" + kept + " shard=1/3");
  // The whole line is compared, so a field added, renamed or moved has to be followed here. The
  // next firing is 12 hours after 12:00 on 1 May, which gives midnight on 2 May.
  EXPECT_EQ(line_starting(capture, "INFO app: run finished"),
            "INFO app: run finished task_id=" + run.task_id +
                " job_name=nightly outcome=complete duration_secs=0 complete_databases=" + kept +
                " incomplete_databases=0 documents=" + kept +
                " bytes=" + std::to_string(run.report->counts.bytes_written) + " next_firing=2024-05-02T00:00:00Z");
}

TEST(FiredRun, UnshardedTheStartLineHasNoShardAndSummariesSayNull) {
  TempDir state;
  TempDir backup;
  LogCapture capture;
  FakeCouch couch({FakeCouchDb{"one", {page({"a"}, "1")}, {}}});
  const RunResult run = fire_job(run_config(couch.url(), backup.path(), 1), state, RunSettings{});
  ASSERT_TRUE(run.report.has_value());
  EXPECT_EQ(run.report->outcome, RunOutcome::Complete);
  // Comparing the full line is what proves that no shard field follows databases_kept.
  EXPECT_EQ(line_starting(capture, "INFO app: run started"),
            "INFO app: run started task_id=" + run.task_id + " job_name=nightly target=file://" + backup.path() +
                " databases_selected=1 databases_kept=1");
  EXPECT_NE(line_starting(capture, "INFO app: run finished").find(" next_firing=none"), std::string::npos);
  auto summary = summary_in(backup, "one");
  ASSERT_TRUE(summary.has_value());
  // The key has to be there with a null value; a key that is absent reads as undefined, which
  // IsNull() does not accept.
  EXPECT_TRUE((*summary)["shard"].IsNull());
}

// The value of the sample line that starts with `series` in the metrics file.
std::string metric(const std::string& path, const std::string& series) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // The added space ends the series name, so a longer name that starts the same is not taken for
    // it. For the series dravik_last_run_success{job="nightly"} the line ending in " 1" yields
    // "1".
    if (line.rfind(series + " ", 0) == 0) return line.substr(series.size() + 1);
  }
  // Also the answer when the file cannot be opened, as no line is read then. It matches no
  // expected value, so the comparison fails and shows why.
  return "(absent)";
}

TEST(FiredRun, TheMetricsFileFollowsEachRunAndKeepsTheLastSuccess) {
  TempDir state;
  TempDir backup;
  TempDir metrics_dir;
  LogCapture capture;
  // The file starts with a sample of another job, which must still be there after both runs have
  // rewritten the file for "nightly".
  const std::string metrics = metrics_dir.write("dravik.prom", "dravik_last_run_success{job=\"hourly\"} 1\n");
  RunSettings settings;
  settings.metrics_file = metrics;
  // Shared by both firings, so advancing its clock between them moves the second run a day ahead
  // of the first.
  Wiring wiring;

  FakeCouch couch({FakeCouchDb{"one", {page({"a", "b"}, "2")}, {}}, FakeCouchDb{"two", {page({"c"}, "1")}, {}}});
  const RunResult good = fire_job(run_config(couch.url(), backup.path(), 1), state, settings, {}, wiring);
  ASSERT_TRUE(good.report.has_value());
  EXPECT_EQ(good.report->outcome, RunOutcome::Complete);
  EXPECT_EQ(metric(metrics, "dravik_last_run_success{job=\"nightly\"}"), "1");
  EXPECT_EQ(metric(metrics, "dravik_last_success_timestamp_seconds{job=\"nightly\"}"), "1714564800.000");
  EXPECT_EQ(metric(metrics, "dravik_last_run_databases{job=\"nightly\",state=\"complete\"}"), "2");
  EXPECT_EQ(metric(metrics, "dravik_last_run_documents_saved{job=\"nightly\"}"), "3");
  EXPECT_EQ(metric(metrics, "dravik_last_run_bytes_written{job=\"nightly\"}"),
            std::to_string(good.report->counts.bytes_written));

  // The next night the cluster is gone: nothing could be listed.
  wiring.clock->advance(std::chrono::hours(24));
  // Nothing is expected to listen on loopback port 1, so the connection fails at once and the run
  // has no list of databases to work from.
  const RunResult failed = fire_job(run_config("http://127.0.0.1:1", backup.path(), 1), state, settings, {}, wiring);
  ASSERT_TRUE(failed.report.has_value());
  EXPECT_EQ(failed.report->outcome, RunOutcome::Failed);
  EXPECT_TRUE(failed.report->error.has_value());
  EXPECT_EQ(metric(metrics, "dravik_last_run_success{job=\"nightly\"}"), "0");
  // 1714564800 + 86400: the start moves on with the failed run, while the last success below keeps
  // the time of the first run.
  EXPECT_EQ(metric(metrics, "dravik_last_run_start_timestamp_seconds{job=\"nightly\"}"), "1714651200.000");
  EXPECT_EQ(metric(metrics, "dravik_last_success_timestamp_seconds{job=\"nightly\"}"), "1714564800.000");
  EXPECT_EQ(metric(metrics, "dravik_last_run_databases{job=\"nightly\",state=\"complete\"}"), "0");
  EXPECT_EQ(metric(metrics, "dravik_last_run_success{job=\"hourly\"}"), "1");
  // The capture holds the finish lines of both runs, so the task id is part of the prefix; without
  // it two lines would match.
  EXPECT_EQ(line_starting(capture, "INFO app: run finished task_id=" + failed.task_id),
            "INFO app: run finished task_id=" + failed.task_id +
                " job_name=nightly outcome=failed duration_secs=0 complete_databases=0 incomplete_databases=0"
                " documents=0 bytes=0 next_firing=none");
}

TEST(FiredRun, AMetricsFileThatCannotBeWrittenIsOneWarningAndNeverStopsTheBackup) {
  TempDir state;
  TempDir backup;
  TempDir metrics_dir;
  LogCapture capture;
  RunSettings settings;
  // The directory is never created, so the file cannot be opened for writing while its path is
  // still well formed.
  settings.metrics_file = metrics_dir.file("no-such-dir/dravik.prom");
  FakeCouch couch({FakeCouchDb{"one", {page({"a"}, "1")}, {}}});
  const RunResult run = fire_job(run_config(couch.url(), backup.path(), 1), state, settings);
  ASSERT_TRUE(run.report.has_value());
  EXPECT_EQ(run.report->outcome, RunOutcome::Complete);
  ASSERT_TRUE(summary_in(backup, "one").has_value());
  std::vector<std::string> warnings;
  for (const auto& line : capture.lines()) {
    // The lines are collected instead of merely searched for, so that a warning repeated within
    // the run fails the count below.
    if (line.rfind("WARN app: metrics file not written job_name=nightly error=", 0) == 0) warnings.push_back(line);
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("no-such-dir/dravik.prom"), std::string::npos) << warnings[0];
}

}  // namespace
}  // namespace dravik
