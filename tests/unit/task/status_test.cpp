/*
 * Exercises the collector that turns a run's messages into its reports: a summary per database at
 * the destination, a local log of batches per database, progress and finish lines in the
 * application log, and the number of incomplete databases. Most tests build a list of start
 * reports, batches and finish reports, queue it whole, close the channel and run the collector to
 * its end, so the order of the list is the order under test. Reports and batches may arrive in
 * either order, and a database is complete only if its feed was read to the end, as many batches
 * arrived as were sent, and none failed. Substitute stores and a stepped clock make failures,
 * overlap and elapsed time repeatable.
 */
#include "task/status.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/run_awaitable.h"
#include "support/temp_dir.h"
#include "util/percent.h"
#include "target/memory/memory_store.h"

namespace dravik {
namespace {

using testing::LogCapture;
using testing::run_awaitable;
using testing::TempDir;

// collect() queues everything before a receiver runs, so this must hold the longest list given to
// it; the test with 50 databases sends 100 messages.
constexpr std::size_t kRoomy = 256;

// Builds a batch whose counters agree with its status: a failed one saved nothing, any other saved
// its ids less the missing ones, so {"c", "d"} with "d" missing gives 1. The missing ids must be
// among the ids, as the subtraction is unsigned and would wrap around.
Batch batch_of(const std::string& db, const Uuid& task, std::vector<std::string> ids, BatchStatus status,
               std::vector<std::string> missing = {}, std::vector<std::string> conflicting = {}) {
  Batch b;
  b.uuid = Uuid::new_v4();
  b.task_uuid = task;
  b.database_name = db;
  for (auto& id : ids) b.doc_ids.push_back(DocRev{id, "1-" + id});
  b.requested_counter = b.doc_ids.size();
  // Reads the size of the missing list, so it has to come before that list is moved into the
  // batch.
  b.saved_counter = status == BatchStatus::Failed ? 0 : b.doc_ids.size() - missing.size();
  b.missing_doc_ids = std::move(missing);
  b.conflicting_doc_ids = std::move(conflicting);
  b.status = status;
  b.create_timestamp = now_utc();
  return b;
}

// The number of batches sent and the feed's completeness are separate facts: a feed can break off
// after any number of batches, including none.
BatcherFinished finished_of(const std::string& db, const Uuid& task, std::uint64_t sent, bool feed_complete) {
  BatcherFinished f{db, task, sent};
  f.feed_complete = feed_complete;
  return f;
}

// Keeps the default destination alive after the collector has ended, so that a test can read what
// was stored. When a test passes a destination of its own, this store stays empty.
struct CollectorRun {
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  StatusOutcome outcome;

  // A key that was never written gives a null node instead of an exception, which is why a test
  // that relies on the object checks IsMap() or the list of keys as well.
  YAML::Node summary(const std::string& key) const {
    auto bytes = store->get(key);
    return bytes ? YAML::Load(**bytes) : YAML::Node();
  }
};

// Feeds `messages` to a collector over a closed channel and runs it to its end.
CollectorRun collect(const Uuid& task, std::vector<std::string> databases, std::vector<StatusMessage> messages,
                     const TempDir& state, std::uint32_t progress_interval = 300, std::string base = ".",
                     std::shared_ptr<const ObjectStore> destination = nullptr,
                     std::shared_ptr<const DestinationFuse> fuse = nullptr,
                     std::shared_ptr<Clock> clock = system_clock()) {
  CollectorRun run;
  if (!destination) destination = run.store;
  auto [tx, rx] = make_channel<StatusMessage>(kRoomy);
  // A message that cannot be queued fails the test here, instead of showing up later as a puzzling
  // count.
  for (auto& m : messages) EXPECT_TRUE(tx.try_send(std::move(m)));
  // Dropping the sender closes the channel. The collector takes that as the end of the run; with
  // the sender still held it would go on waiting for messages.
  tx.reset();
  // The members are set by position, so two neighbours of the same type, such as the two strings
  // after the task, can be swapped without a compile error. The base resolver ignores the database
  // name and puts every database under the same base.
  StatusCollectorInputs inputs{std::move(rx),
                               task,
                               "nightly",
                               "main",
                               std::move(databases),
                               ObjectStoreClient(destination),
                               [base](const std::string&) { return base; },
                               progress_interval,
                               state.path(),
                               std::move(fuse),
                               std::move(clock)};
  run.outcome = run_awaitable(run_status_thread(std::move(inputs)));
  return run;
}

// Keeps the order in which the keys stand in the document, which lets a test compare that order as
// well as the names.
std::vector<std::string> keys_of(const YAML::Node& map) {
  std::vector<std::string> out;
  for (const auto& kv : map) out.push_back(kv.first.as<std::string>());
  return out;
}

// Returns the first match as a pointer into the caller's vector, or null. The vector must outlive
// the pointer, so callers store capture.lines() in a variable instead of passing the temporary.
const std::string* line_starting(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const auto& line : lines) {
    if (line.rfind(prefix, 0) == 0) return &line;
  }
  return nullptr;
}

// One batch of each status goes into the same summary. The pending one counts as received and in
// none of the three status counters, so 4 batches are received while those counters add up to 3.
TEST(AddBatchToSummary, CountsByStatus) {
  const Uuid task = Uuid::new_v4();
  DatabaseSummary s;
  add_batch_to_summary(s, batch_of("db", task, {"a", "b"}, BatchStatus::Completed, {}, {"b"}));
  add_batch_to_summary(s, batch_of("db", task, {"c", "d"}, BatchStatus::Partial, {"d"}));
  add_batch_to_summary(s, batch_of("db", task, {"e"}, BatchStatus::Failed));
  Batch pending = batch_of("db", task, {"f"}, BatchStatus::Pending);
  add_batch_to_summary(s, pending);
  EXPECT_EQ(s.received_batches, 4u);
  EXPECT_EQ(s.successful_batches, 1u);
  EXPECT_EQ(s.partial_batches, 1u);
  EXPECT_EQ(s.failed_batches, 1u);
  EXPECT_EQ(s.total_docs, 6u);
  // 2 from the completed batch, 1 from the partial, 0 from the failed and 1 from the pending one.
  EXPECT_EQ(s.saved_docs, 4u);
  EXPECT_EQ(s.missing_doc_ids, (std::vector<std::string>{"d"}));
  EXPECT_EQ(s.failed_docs, 1u);
  // The failed batch names no failed ids itself, so every document it asked for is taken as
  // failed.
  EXPECT_EQ(s.failed_doc_ids, (std::vector<std::string>{"e"}));
  EXPECT_EQ(s.conflicting_doc_ids, (std::vector<std::string>{"b"}));
}

TEST(AddBatchToSummary, AddsAttachmentsAndKeepsEachFailureReason) {
  const Uuid task = Uuid::new_v4();
  DatabaseSummary s;
  s.attachment_mode = AttachmentMode::Stubs;
  Batch first = batch_of("db", task, {"a", "b"}, BatchStatus::Completed);
  first.attachments = 2;
  first.attachment_bytes = 5 << 20;
  first.attachment_stubs = 1;
  Batch second = batch_of("db", task, {"c", "d"}, BatchStatus::Failed);
  // Here the failed batch does name its failed document, so "d" alone is listed and "c" is not.
  // The test above covers the other case, where the list is empty and all ids are taken.
  second.failed_doc_ids = {"d"};
  second.failure_reasons = {{"d", "attachments larger than the response limit"}};
  second.attachments = 1;
  second.attachment_bytes = 0;
  add_batch_to_summary(s, first);
  add_batch_to_summary(s, second);
  // Attachment counters add up over batches of any status: 2 from the completed and 1 from the
  // failed batch.
  EXPECT_EQ(s.attachments, 3u);
  EXPECT_EQ(s.attachment_bytes, 5u << 20);
  EXPECT_EQ(s.attachment_stubs, 1u);
  EXPECT_EQ(s.failed_doc_ids, (std::vector<std::string>{"d"}));

  // Read back through a YAML parser, so quoting and layout are free to change while names, types
  // and values are not.
  const YAML::Node node = YAML::Load(summary_to_yaml(s));
  EXPECT_EQ(node["attachments"].as<std::uint64_t>(), 3u);
  EXPECT_EQ(node["attachment_bytes"].as<std::uint64_t>(), 5u << 20);
  EXPECT_EQ(node["attachment_stubs"].as<std::uint64_t>(), 1u);
  EXPECT_EQ(node["attachment_mode"].as<std::string>(), "stubs");
  ASSERT_EQ(node["failed_doc_reasons"].size(), 1u);
  EXPECT_EQ(node["failed_doc_reasons"][0]["id"].as<std::string>(), "d");
  EXPECT_EQ(node["failed_doc_reasons"][0]["reason"].as<std::string>(), "attachments larger than the response limit");
}

TEST(SummaryToYaml, KeysInOrderWithCompleteness) {
  DatabaseSummary s;
  const Uuid task = Uuid::new_v4();
  s.task_uuid = task.to_string();
  s.job_name = "nightly";
  s.cluster_name = "main";
  s.database_name = "a/b";
  add_batch_to_summary(s, batch_of("a/b", task, {"x"}, BatchStatus::Completed));
  // Taken before any finish report is applied: the number of sent batches is not known yet, so it
  // must be null, and without it the database cannot be complete.
  const YAML::Node open = YAML::Load(summary_to_yaml(s));
  // Compares the whole sequence, so a key that is added, dropped or moved fails here and this list
  // has to be changed with it.
  EXPECT_EQ(keys_of(open),
            (std::vector<std::string>{"task_uuid", "job_name", "cluster_name", "database_name", "received_batches",
                                      "successful_batches", "partial_batches", "failed_batches", "total_docs",
                                      "saved_docs", "missing_docs", "missing_doc_ids", "failed_docs", "failed_doc_ids",
                                      "conflicting_docs", "conflicting_doc_ids", "sent_batches", "feed_complete",
                                      "complete", "attachments", "attachment_bytes", "attachment_stubs",
                                      "attachment_mode", "failed_doc_reasons", "objects", "shard", "run_started",
                                      "run_ended"}));
  EXPECT_EQ(open["task_uuid"].as<std::string>(), s.task_uuid);
  // Not sharded, run times not known: null, never a made-up value.
  EXPECT_TRUE(open["shard"].IsNull());
  EXPECT_TRUE(open["run_started"].IsNull());
  EXPECT_TRUE(open["run_ended"].IsNull());
  EXPECT_EQ(open["database_name"].as<std::string>(), "a/b");
  EXPECT_TRUE(open["sent_batches"].IsNull());
  EXPECT_FALSE(open["feed_complete"].as<bool>());
  EXPECT_FALSE(open["complete"].as<bool>());
  EXPECT_TRUE(open["missing_doc_ids"].IsSequence());

  // The sent count includes the batch that the shared summary already holds. A case with 2 sent
  // therefore needs one more batch to come out even, and "a batch never arrived" is the one that
  // leaves it out.
  struct Case {
    const char* name;
    std::uint64_t sent;
    bool feed_complete;
    bool failed_batch;
    bool complete;
    bool missing_document = false;
  };
  const Case cases[] = {
      {"all received", 1, true, false, true},
      {"feed ended early", 1, false, false, false},
      {"a batch never arrived", 2, true, false, false},
      {"a batch failed", 2, true, true, false},
      // Deleted between the feed and the fetch: its newer change is in the
      // same feed, so the backup is still whole.
      {"a document missing", 2, true, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that the batch added for one case is not counted in the next.
    DatabaseSummary t = s;
    t.sent_batches = c.sent;
    t.feed_complete = c.feed_complete;
    if (c.failed_batch) add_batch_to_summary(t, batch_of("a/b", task, {"y"}, BatchStatus::Failed));
    if (c.missing_document) {
      add_batch_to_summary(t, batch_of("a/b", task, {"y", "z"}, BatchStatus::Partial, {"z"}));
    }
    const YAML::Node node = YAML::Load(summary_to_yaml(t));
    EXPECT_EQ(node["sent_batches"].as<std::uint64_t>(), c.sent);
    EXPECT_EQ(node["feed_complete"].as<bool>(), c.feed_complete);
    // The failed and the missing case both receive 2 of 2 batches and differ in the status of the
    // second: a failed batch spoils completeness, a partial one does not.
    EXPECT_EQ(node["complete"].as<bool>(), c.complete);
  }
}

TEST(ResolveDbYamlObjectPath, BelowTheTargetRootOrNothing) {
  struct Case {
    const char* db;
    const char* base;
    std::optional<std::string> key;
  };
  // A name is percent-encoded into one path segment, so "../../x" becomes the harmless
  // "..%2F..%2Fx". Dots are not encoded, which leaves "." and ".." as they are; these and the
  // empty name must be refused, because they would not name a directory of their own below the
  // base.
  const Case cases[] = {
      {"orders", ".", "backups/orders/summary.yaml"},
      {"orders", "", "backups/orders/summary.yaml"},
      {"a/b", ".", "backups/a%2Fb/summary.yaml"},
      {"../../x", ".", "backups/..%2F..%2Fx/summary.yaml"},
      {"x#f?q", ".", "backups/x%23f%3Fq/summary.yaml"},
      {"orders", "file:///backups/nightly", "backups/nightly/orders/summary.yaml"},
      {"orders", "file:///backups/", std::nullopt},  // "backups//orders": an empty segment
      {"orders", "file:///backups/nightly/..", std::nullopt},
      {"orders", "not a url", std::nullopt},
      {"..", ".", std::nullopt},
      {".", ".", std::nullopt},
      {"", ".", std::nullopt},
  };
  LogCapture capture;
  const ObjectStoreClient destination(std::make_shared<MemoryStore>(), "file:///backups", "backups");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.db) + " under " + c.base);
    const std::string base = c.base;
    auto key = resolve_db_yaml_object_path(c.db, "summary.yaml", destination, [base](const std::string&) { return base; });
    EXPECT_EQ(key.has_value(), c.key.has_value());
    // Both are tested before use: after a mismatch above, one of the two is empty and must not be
    // dereferenced.
    if (key && c.key) {
      EXPECT_EQ(key->str(), *c.key);
    }
  }
}

TEST(StatusCollector, FinishReportBeforeBatchesIsLoggedWhenTheLastArrives) {
  TempDir state;
  LogCapture capture;
  const Uuid task = Uuid::new_v4();
  std::vector<StatusMessage> messages;
  messages.emplace_back(BatcherStarted{"orders", task});
  // Announces two batches before either has come. The finish line has to be held back until the
  // second arrives, or it would report too few documents.
  messages.emplace_back(finished_of("orders", task, 2, true));
  messages.emplace_back(batch_of("orders", task, {"a", "b"}, BatchStatus::Completed));
  messages.emplace_back(batch_of("orders", task, {"c"}, BatchStatus::Completed));
  const CollectorRun run = collect(task, {"orders"}, std::move(messages), state);

  const auto lines = capture.lines();
  const std::string prefix = "INFO app: database backup finished task_uuid=" + task.to_string() + " database_name=orders";
  std::size_t finishes = 0;
  for (const auto& line : lines) {
    if (line.rfind(prefix, 0) != 0) continue;
    ++finishes;
    // Three documents come from two batches, 2 + 1, which shows that the line was written after
    // the last batch and not when the report came in.
    EXPECT_NE(line.find("batch_counter=2 received_batches=2 processed_docs=3 requested_docs=3 complete=true"),
              std::string::npos)
        << line;
  }
  // Holding the line back must not lead to writing it twice, once for the report and once for the
  // last batch.
  EXPECT_EQ(finishes, 1u);
  EXPECT_EQ(run.outcome.incomplete_databases, 0u);
  const YAML::Node s = run.summary("orders/summary.yaml");
  ASSERT_TRUE(s.IsMap());
  EXPECT_EQ(s["received_batches"].as<int>(), 2);
  EXPECT_EQ(s["sent_batches"].as<int>(), 2);
  EXPECT_TRUE(s["complete"].as<bool>());
}

// Six databases in one run, each with its own reason for being complete or not, so a mix-up of
// counters between databases would show as well.
TEST(StatusCollector, SummariesSayWhetherEachDatabaseIsComplete) {
  TempDir state;
  const Uuid task = Uuid::new_v4();
  std::vector<StatusMessage> messages;
  // "whole": two batches, read to its end.
  messages.emplace_back(batch_of("whole", task, {"a"}, BatchStatus::Completed));
  messages.emplace_back(batch_of("whole", task, {"b"}, BatchStatus::Completed));
  messages.emplace_back(finished_of("whole", task, 2, true));
  // "broken": its feed failed before any batch.
  messages.emplace_back(finished_of("broken", task, 0, false));
  // "empty": nothing in it, read to its end.
  messages.emplace_back(finished_of("empty", task, 0, true));
  // "short": one of two sent batches never came back.
  messages.emplace_back(batch_of("short", task, {"c"}, BatchStatus::Completed));
  messages.emplace_back(finished_of("short", task, 2, true));
  // "failing": a failed batch.
  messages.emplace_back(batch_of("failing", task, {"d", "e"}, BatchStatus::Failed));
  messages.emplace_back(finished_of("failing", task, 1, true));
  // "silent": listed, but its batcher never reported.
  const CollectorRun run =
      collect(task, {"whole", "broken", "empty", "short", "failing", "silent"}, std::move(messages), state);

  // "empty" is absent: its feed was read to the end and nothing was sent, so it gets no summary
  // and does not count as incomplete. "broken" has no batches either but must have an object,
  // since its feed failed.
  EXPECT_EQ(run.store->keys(), (std::vector<std::string>{"broken/summary.yaml", "failing/summary.yaml",
                                                         "short/summary.yaml", "silent/summary.yaml",
                                                         "whole/summary.yaml"}));
  EXPECT_TRUE(run.summary("whole/summary.yaml")["complete"].as<bool>());
  const YAML::Node broken = run.summary("broken/summary.yaml");
  EXPECT_EQ(broken["received_batches"].as<int>(), 0);
  EXPECT_EQ(broken["sent_batches"].as<int>(), 0);
  EXPECT_FALSE(broken["feed_complete"].as<bool>());
  EXPECT_FALSE(broken["complete"].as<bool>());
  // One batch received against two sent.
  EXPECT_FALSE(run.summary("short/summary.yaml")["complete"].as<bool>());
  const YAML::Node failing = run.summary("failing/summary.yaml");
  // Its counts agree, 1 sent and 1 received, so the failed status alone makes it incomplete.
  EXPECT_FALSE(failing["complete"].as<bool>());
  EXPECT_EQ(failing["failed_doc_ids"].as<std::vector<std::string>>(), (std::vector<std::string>{"d", "e"}));
  // Not a word from "silent": not even its finish report can show it empty.
  const YAML::Node silent = run.summary("silent/summary.yaml");
  EXPECT_EQ(silent["received_batches"].as<int>(), 0);
  // Null and not 0: a 0 would claim that a finish report said nothing was sent.
  EXPECT_TRUE(silent["sent_batches"].IsNull());
  EXPECT_FALSE(silent["complete"].as<bool>());
  // broken, short, failing and silent.
  EXPECT_EQ(run.outcome.incomplete_databases, 4u);
}

// A terminated run drops the batches still queued: a database whose feed was
// read to its end but none of whose batches came back must still say so at
// the destination, where it would otherwise look like an empty database.
// A database read to its end with nothing in it has nothing to report.
TEST(StatusCollector, DatabaseWhoseBatchesNeverArrivedGetsAnIncompleteSummary) {
  TempDir state;
  const Uuid task = Uuid::new_v4();
  std::vector<StatusMessage> messages;
  messages.emplace_back(finished_of("dropped", task, 2, true));
  messages.emplace_back(finished_of("empty", task, 0, true));
  const CollectorRun run = collect(task, {"dropped", "empty"}, std::move(messages), state);

  EXPECT_EQ(run.store->keys(), (std::vector<std::string>{"dropped/summary.yaml"}));
  const YAML::Node dropped = run.summary("dropped/summary.yaml");
  EXPECT_EQ(dropped["received_batches"].as<int>(), 0);
  EXPECT_EQ(dropped["saved_docs"].as<int>(), 0);
  EXPECT_EQ(dropped["sent_batches"].as<int>(), 2);
  // The feed was read to its end, yet 0 of 2 batches arrived. The two flags must differ here, or a
  // reader of the summary could not tell what went wrong.
  EXPECT_TRUE(dropped["feed_complete"].as<bool>());
  EXPECT_FALSE(dropped["complete"].as<bool>());
  EXPECT_EQ(run.outcome.incomplete_databases, 1u);
}

TEST(StatusCollector, ProgressIsLoggedOncePerIntervalOfADatabasesBackup) {
  TempDir state;
  LogCapture capture;
  const Uuid task = Uuid::new_v4();
  // Every reading of the clock is 100 s after the one before: the start
  // reads 0 s, the batches 100 s to 700 s, the finish 800 s.
  auto clock = std::make_shared<test::FakeClock>();
  // The expected times hold only while the collector reads the clock once per message. A further
  // reading anywhere in its loop would shift every later time by 100 s and fail this test.
  clock->tick_on_each_reading(std::chrono::seconds(100));
  std::vector<StatusMessage> messages;
  messages.emplace_back(BatcherStarted{"db", task});
  for (int i = 0; i < 7; ++i) {
    messages.emplace_back(batch_of("db", task, {"d" + std::to_string(i)}, BatchStatus::Completed));
  }
  messages.emplace_back(finished_of("db", task, 7, true));
  collect(task, {"db"}, std::move(messages), state, 300, ".", nullptr, nullptr, clock);

  const auto lines = capture.lines();
  std::vector<std::string> progress;
  for (const auto& line : lines) {
    if (line.starts_with("INFO app: database backup progress")) progress.push_back(line);
  }
  const std::string fields = "task_uuid=" + task.to_string() + " database_name=db";
  // With an interval of 300 s the third batch, at 300 s, gives the first line and the sixth, at
  // 600 s, the second. The seventh comes at 700 s, before the next interval has passed, and logs
  // nothing.
  EXPECT_EQ(progress, (std::vector<std::string>{
                          "INFO app: database backup progress " + fields +
                              " elapsed_secs=300 processed_docs=3 requested_docs=3",
                          "INFO app: database backup progress " + fields +
                              " elapsed_secs=600 processed_docs=6 requested_docs=6",
                      }));
  const std::string* finished = line_starting(lines, "INFO app: database backup finished");
  ASSERT_NE(finished, nullptr);
  // The finish reads the clock once more after the seventh batch, at 800 s.
  EXPECT_NE(finished->find("elapsed_secs=800"), std::string::npos) << *finished;
}

TEST(StatusCollector, MissingIdsAreSampledAndNoProgressAtIntervalZero) {
  TempDir state;
  LogCapture capture;
  const Uuid task = Uuid::new_v4();
  std::vector<std::string> ids;
  // The ids m0 to m24, numbered so that the check below can tell where the sample in the log ends.
  for (int i = 0; i < 25; ++i) ids.push_back("m" + std::to_string(i));
  std::vector<StatusMessage> messages;
  messages.emplace_back(BatcherStarted{"db", task});
  messages.emplace_back(batch_of("db", task, ids, BatchStatus::Partial, ids));
  messages.emplace_back(finished_of("db", task, 1, true));
  const CollectorRun run = collect(task, {"db"}, std::move(messages), state, 0);

  const auto lines = capture.lines();
  const std::string* warn = line_starting(lines, "WARN app: missing doc ids detected while flushing summary");
  ASSERT_NE(warn, nullptr);
  EXPECT_NE(warn->find("missing_docs=25"), std::string::npos) << *warn;
  // The warning gives the full count of 25 but lists just the first ten ids, m0 to m9. The summary
  // read further down holds all 25, so nothing is lost by the short line.
  EXPECT_NE(warn->find("m9"), std::string::npos) << *warn;
  EXPECT_EQ(warn->find("m10"), std::string::npos) << *warn;
  // An interval of 0 turns progress lines off; it does not mean a line for every batch.
  EXPECT_EQ(line_starting(lines, "INFO app: database backup progress"), nullptr);
  const YAML::Node s = run.summary("db/summary.yaml");
  EXPECT_EQ(s["missing_doc_ids"].size(), 25u);
  EXPECT_EQ(s["partial_batches"].as<int>(), 1);
  EXPECT_TRUE(s["complete"].as<bool>());  // partial batches were still received and written
}

TEST(StatusCollector, BatchesLogReadsBackAsOneSequence) {
  TempDir state;
  const Uuid task = Uuid::new_v4();
  // The last batch has no documents and must still get an entry of its own. No start report is
  // sent for this database, so its log has to be opened by its first batch.
  std::vector<Batch> batches = {batch_of("a/b", task, {"x"}, BatchStatus::Completed),
                                batch_of("a/b", task, {"y", "z"}, BatchStatus::Partial, {"z"}),
                                batch_of("a/b", task, {}, BatchStatus::Completed)};
  std::vector<StatusMessage> messages;
  // Copied and not moved, because the batches are compared with the log afterwards.
  for (const auto& b : batches) messages.emplace_back(b);
  messages.emplace_back(BatcherStarted{"other", task});
  messages.emplace_back(finished_of("other", task, 0, true));
  const CollectorRun run = collect(task, {"a/b", "other", "never"}, std::move(messages), state);

  // The directory carries the encoded name, with a literal %2F in it; the caller encodes, and
  // batches_log_yaml_path is given the result.
  const auto path = batches_log_yaml_path(state.path(), task, "a%2Fb");
  EXPECT_NE(path.string().find("/a%2Fb/batches_log.yaml"), std::string::npos);
  const YAML::Node log = YAML::LoadFile(path.string());
  // Batches are appended one by one, so every piece has to be a sequence item that joins the ones
  // before it. A separate document per batch would not load as a single sequence.
  ASSERT_TRUE(log.IsSequence());
  ASSERT_EQ(log.size(), 3u);
  for (std::size_t i = 0; i < batches.size(); ++i) {
    SCOPED_TRACE(i);
    // Entries stand in the order in which the batches arrived.
    EXPECT_EQ(log[i]["uuid"].as<std::string>(), batches[i].uuid.to_string());
    EXPECT_EQ(log[i]["status"].as<std::string>(), batch_status_name(batches[i].status));
  }
  // A database that started and sent nothing has an empty log; one that
  // never started has none.
  const auto other = batches_log_yaml_path(state.path(), task, "other");
  EXPECT_TRUE(std::filesystem::exists(other));
  EXPECT_EQ(std::filesystem::file_size(other), 0u);
  EXPECT_FALSE(std::filesystem::exists(batches_log_yaml_path(state.path(), task, "never")));
}

// Runs a collector over `messages` while the process may open at most
// `open_files` files.
StatusOutcome collect_within_open_files(const Uuid& task, const std::vector<std::string>& names,
                                        std::vector<StatusMessage> messages, const TempDir& state, rlim_t open_files) {
  // The limit applies to the whole process, so it is put back before returning; the caller, which
  // then opens the logs to check them, and the tests that follow need the usual number of files.
  rlimit saved{};
  EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit small = saved;
  // Lowers the soft limit alone. The hard limit stays where it was, so an unprivileged process can
  // raise the soft one again.
  small.rlim_cur = open_files;
  EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &small), 0);
  // Sized to the list, since up to 800 messages come here (200 databases with a start, a finish
  // and two batches each), more than kRoomy holds.
  auto [tx, rx] = make_channel<StatusMessage>(messages.size());
  for (auto& m : messages) EXPECT_TRUE(tx.try_send(std::move(m)));
  tx.reset();
  auto store = std::make_shared<MemoryStore>();
  StatusCollectorInputs inputs{std::move(rx), task, "nightly", "main", names, ObjectStoreClient(store),
                               [](const std::string&) { return std::string("."); }, 0, state.path(), nullptr};
  const StatusOutcome outcome = run_awaitable(run_status_thread(std::move(inputs)));
  ::setrlimit(RLIMIT_NOFILE, &saved);
  return outcome;
}

// A batches log is open only while its database is backed up, so a run over
// more databases than the process may open files loses no log.
TEST(StatusCollector, BatchesLogsAreClosedWhenTheirDatabaseFinishes) {
  TempDir state;
  LogCapture capture;
  const Uuid task = Uuid::new_v4();
  // Far more databases than files: a collector that kept each log open would run out before a
  // third of them were done.
  constexpr int kDatabases = 200;
  constexpr rlim_t kOpenFiles = 64;
  std::vector<std::string> names;
  std::vector<StatusMessage> messages;
  for (int i = 0; i < kDatabases; ++i) {
    const std::string db = "db" + std::to_string(i);
    names.push_back(db);
    messages.emplace_back(BatcherStarted{db, task});
    messages.emplace_back(batch_of(db, task, {"x"}, BatchStatus::Completed));
    messages.emplace_back(finished_of(db, task, 1, true));
  }
  const StatusOutcome outcome = collect_within_open_files(task, names, std::move(messages), state, kOpenFiles);

  EXPECT_EQ(outcome.incomplete_databases, 0u);
  // A log that cannot be opened is reported as a log line, so those lines are searched besides the
  // count of incomplete databases.
  for (const auto& line : capture.lines()) EXPECT_EQ(line.find("failed to create batches log file"), std::string::npos) << line;
  for (const auto& db : names) {
    const auto log = YAML::LoadFile(batches_log_yaml_path(state.path(), task, db).string());
    // Shows that the entry really reached the file and that closing the log lost nothing.
    EXPECT_EQ(log.size(), 1u) << db;
  }
}

// Workers store a database's last batches after its feed was read, and
// their batches reach the collector straight while the start report comes
// through the router: most batches come outside the time from the start
// report to the finish. The log stays open for them, and one that waits for
// what never comes (a run cut short) is given up past a bound, so such
// databases cannot exhaust the process's files either.
TEST(StatusCollector, BatchesAroundTheStartAndFinishAreLoggedWithinTheOpenFilesBound) {
  // Says when a database's batches come in relation to its start and finish reports; the switch
  // further down turns each value into a message order.
  enum class Order { AfterTheFinish, OneNeverComes, BeforeTheStart, NoStartOrFinish };
  struct Case {
    const char* name;
    Order order;
    // Batches that must stand in each database's log. With OneNeverComes that is 1, although the
    // finish report says 2 were sent: what did arrive is kept.
    std::size_t logged;
  };
  for (const Case c : {Case{"all after the finish", Order::AfterTheFinish, 2},
                       Case{"one of two never comes", Order::OneNeverComes, 1},
                       Case{"before the start report", Order::BeforeTheStart, 2},
                       Case{"no start or finish report comes", Order::NoStartOrFinish, 2}}) {
    SCOPED_TRACE(c.name);
    TempDir state;
    LogCapture capture;
    const Uuid task = Uuid::new_v4();
    constexpr int kDatabases = 200;
    // Below the 200 databases that wait at the same time, so a log cannot simply be held open
    // until its last batch comes.
    constexpr rlim_t kOpenFiles = 96;
    std::vector<std::string> names;
    for (int i = 0; i < kDatabases; ++i) names.push_back("db" + std::to_string(i));
    std::vector<StatusMessage> messages;
    // Goes through all databases before returning, as the next lambda does too. With the reports
    // of all 200 first and the batches after them, every database is waiting at once; grouped by
    // database, each log could close before the next one opened and the bound would never be
    // tested.
    const auto reports = [&](bool start, bool finish) {
      for (const auto& db : names) {
        if (start) messages.emplace_back(BatcherStarted{db, task});
        if (finish) messages.emplace_back(finished_of(db, task, 2, true));
      }
    };
    const auto batches = [&](int count) {
      for (const auto& db : names) {
        // Both batches of a database follow each other, but hundreds of reports may lie between
        // them and that database's start or finish.
        for (int b = 0; b < count; ++b) messages.emplace_back(batch_of(db, task, {"x" + std::to_string(b)}, BatchStatus::Completed));
      }
    };
    switch (c.order) {
      case Order::AfterTheFinish: reports(true, true); batches(2); break;
      case Order::OneNeverComes: reports(true, true); batches(1); break;
      case Order::BeforeTheStart: batches(2); reports(true, true); break;
      case Order::NoStartOrFinish: batches(2); break;
    }
    (void)collect_within_open_files(task, names, std::move(messages), state, kOpenFiles);

    for (const auto& line : capture.lines()) {
      // Looks for both ways to fail: opening a log, and writing to one that was already given up.
      EXPECT_EQ(line.find("failed to create batches log file"), std::string::npos) << line;
      EXPECT_EQ(line.find("failed to append batch"), std::string::npos) << line;
    }
    for (const auto& db : names) {
      const auto path = batches_log_yaml_path(state.path(), task, db);
      // LoadFile throws on a missing file, which would end the test at the first one. Recording
      // the failure and going on shows every database that lacks a log.
      if (!std::filesystem::exists(path)) {
        ADD_FAILURE() << "no batches log for " << db;
        continue;
      }
      EXPECT_EQ(YAML::LoadFile(path.string()).size(), c.logged) << db;
    }
  }
}

// A database seen again after its finish (listed twice) adds to its log.
TEST(StatusCollector, ADatabaseStartedAgainAppendsToItsLog) {
  TempDir state;
  const Uuid task = Uuid::new_v4();
  std::vector<StatusMessage> messages;
  // Each round is a whole backup with its own finish, so the log has been closed by the time the
  // second start arrives. That start must open it for appending; truncating would leave one entry
  // instead of two.
  for (int round = 0; round < 2; ++round) {
    messages.emplace_back(BatcherStarted{"twice", task});
    messages.emplace_back(batch_of("twice", task, {"r" + std::to_string(round)}, BatchStatus::Completed));
    messages.emplace_back(finished_of("twice", task, 1, true));
  }
  const CollectorRun run = collect(task, {"twice", "twice"}, std::move(messages), state);
  const YAML::Node log = YAML::LoadFile(batches_log_yaml_path(state.path(), task, "twice").string());
  ASSERT_EQ(log.size(), 2u);
}

}  // namespace
}  // namespace dravik

namespace dravik {
namespace {

// A destination that refuses every write as S3 does without credentials,
// counting the attempts.
class NoCredentials final : public ObjectStore {
 public:
  // Fails without storing anything, and counts before it does, so the number shows how often the
  // collector reached the destination at all.
  boost::asio::awaitable<Status> async_put(ObjectKey, Bytes) const override {
    ++attempts;
    co_return Error::other("s3 target: s3 build: No Credential source");
  }
  std::string describe() const override { return "NoCredentials"; }
  // Mutable because async_put is const in the interface, so an implementation that records
  // something has to do it this way.
  mutable std::atomic<int> attempts{0};
};

TEST(StatusCollector, AfterAFatalDestinationErrorNoSummaryIsAttempted) {
  // In the first case the fuse is blown before the collector starts, so not one write may go out.
  // In the second the collector learns of the error from its first summary, which is written
  // alone; its failure must hold back the other 49.
  struct Case {
    const char* name;
    bool blown_before;
    int attempts;
  };
  const Case cases[] = {
      {"a worker met the fatal error", true, 0},
      {"the first summary meets it", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir state;
    LogCapture capture;
    const Uuid task = Uuid::new_v4();
    auto refusing = std::make_shared<NoCredentials>();
    auto fuse = std::make_shared<DestinationFuse>();
    if (c.blown_before) fuse->blow();
    std::vector<std::string> dbs;
    std::vector<StatusMessage> messages;
    for (int i = 0; i < 50; ++i) {
      dbs.push_back("db-" + std::to_string(i));
      messages.emplace_back(batch_of(dbs.back(), task, {"a"}, BatchStatus::Completed));
      messages.emplace_back(finished_of(dbs.back(), task, 1, true));
    }
    // The same fuse goes to the wrapping store and to the collector. That shared object is how a
    // fatal error met by the store becomes visible to the code that decides whether to write
    // further summaries.
    const CollectorRun run = collect(task, dbs, std::move(messages), state, 300, ".",
                                     std::make_shared<FusedObjectStore>(refusing, fuse), fuse);
    EXPECT_EQ(refusing->attempts.load(), c.attempts);
    EXPECT_TRUE(fuse->blown());
    const auto lines = capture.lines();
    std::size_t reports = 0;
    for (const auto& line : lines) {
      if (line.find("summaries not written: the destination failed fatally") != std::string::npos) {
        ++reports;
        // 50 in both cases: the summary that was tried and refused counts as not written, like
        // those never tried.
        EXPECT_NE(line.find("summaries_not_written=50"), std::string::npos) << line;
      }
    }
    // One line for the whole run, not one for each of the 50 databases.
    EXPECT_EQ(reports, 1u);
  }
}

// Keeps every put under way for a few turns of the io_context, so that the
// writes a caller starts together overlap, and records how many did.
class SlowStore final : public ObjectStore {
 public:
  boost::asio::awaitable<Status> async_put(ObjectKey key, Bytes bytes) const override {
    // The order of starting, from 1; the put that gets 1 is the one that later records whether any
    // other began before it was done.
    const int order = ++started;
    const int now = ++in_flight;
    int seen = most_in_flight.load();
    // Raises the maximum without a lock: a failed exchange reloads the value seen, and the loop
    // ends once the value is stored or another put has recorded one at least as large.
    while (now > seen && !most_in_flight.compare_exchange_weak(seen, now)) {
    }
    const auto executor = co_await boost::asio::this_coro::executor;
    // Each post gives the io_context a turn, in which other puts can start. Without these turns a
    // put would finish before the next began and the overlap would never be seen.
    for (int i = 0; i < 5; ++i) co_await boost::asio::post(executor, boost::asio::use_awaitable);
    // Read at the end of the first put's delay: a value of 1 means that no second write had
    // started by then.
    if (order == 1) started_before_first_done = started.load();
    --in_flight;
    co_return co_await inner->async_put(std::move(key), std::move(bytes));
  }
  std::string describe() const override { return "Slow"; }

  std::shared_ptr<MemoryStore> inner = std::make_shared<MemoryStore>();
  mutable std::atomic<int> in_flight{0};
  mutable std::atomic<int> most_in_flight{0};
  mutable std::atomic<int> started{0};
  mutable std::atomic<int> started_before_first_done{0};
};

// Summaries are written several at once, the first alone; every one is
// stored and the log still names the databases in the run's order.
TEST(StatusCollector, SummariesAreWrittenSeveralAtOnceAndLoggedInOrder) {
  TempDir state;
  LogCapture capture;
  const Uuid task = Uuid::new_v4();
  std::vector<std::string> dbs;
  std::vector<StatusMessage> messages;
  for (int i = 0; i < 40; ++i) {
    // The names run from db-39 down to db-00, so the run's order is the reverse of the alphabet
    // and sorted output could not pass for it. The two digits keep every name 5 characters long,
    // which the cutting of the log lines below relies on.
    dbs.push_back(fmt::format("db-{:02}", 39 - i));
    messages.emplace_back(batch_of(dbs.back(), task, {"a"}, BatchStatus::Completed));
    messages.emplace_back(finished_of(dbs.back(), task, 1, true));
  }
  auto slow = std::make_shared<SlowStore>();
  collect(task, dbs, std::move(messages), state, 300, ".", slow);

  EXPECT_EQ(slow->inner->keys().size(), dbs.size());
  // The first summary goes out alone, so a destination that fails for good is found out with one
  // write and not with a whole group of them.
  EXPECT_EQ(slow->started_before_first_done.load(), 1);
  EXPECT_GT(slow->most_in_flight.load(), 1);
  // At most 16 writes may be under way at once; of the 40 summaries, 39 are left to overlap after
  // the first.
  EXPECT_LE(slow->most_in_flight.load(), 16);
  std::vector<std::string> written;
  for (const auto& line : capture.lines()) {
    if (line.find("wrote summary yaml") == std::string::npos) continue;
    const std::size_t at = line.find("database_name=");
    ASSERT_NE(at, std::string::npos) << line;
    // "database_name=" is 14 characters long, and the 5 after it are the name, as in "db-39".
    written.push_back(line.substr(at + 14, 5));
  }
  // Writes that overlap can end in any order, so the log lines must follow the run's list and not
  // the order of completion.
  EXPECT_EQ(written, dbs);
}

TEST(WriteUnfinishedSummary, NamesTheRunAndSaysIncomplete) {
  auto store = std::make_shared<MemoryStore>();
  // Carries the names alone. The counters and the feed flag stay at their defaults, and those have
  // to come out as an incomplete database.
  DatabaseSummary identity;
  identity.task_uuid = Uuid::new_v4().to_string();
  identity.job_name = "nightly";
  identity.cluster_name = "main";
  identity.database_name = "a/b";
  Status written = run_awaitable(async_write_unfinished_summary(
      ObjectStoreClient(store, "s3://bucket", ""), [](const std::string&) { return std::string("s3://bucket/base"); },
      identity));
  ASSERT_TRUE(written.ok()) << written.error().message();
  // The store's prefix is empty and the base lies below its root, so the key starts with what the
  // base adds to the root, "base", followed by the encoded name.
  auto bytes = store->get("base/a%2Fb/summary.yaml");
  ASSERT_TRUE(bytes);
  const YAML::Node s = YAML::Load(**bytes);
  EXPECT_EQ(s["task_uuid"].as<std::string>(), identity.task_uuid);
  // The key itself must be absent here, as a null value would still count as defined. The number
  // of sent batches is the opposite: its key is there, with null as the value.
  EXPECT_FALSE(s["objects"]) << "an unfinished run lists no objects";
  EXPECT_EQ(s["database_name"].as<std::string>(), "a/b");
  EXPECT_EQ(s["received_batches"].as<int>(), 0);
  EXPECT_TRUE(s["sent_batches"].IsNull());
  EXPECT_FALSE(s["feed_complete"].as<bool>());
  EXPECT_FALSE(s["complete"].as<bool>());
}

}  // namespace
}  // namespace dravik
