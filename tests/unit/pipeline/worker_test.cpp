/*
 * Drives the backup worker against a local HTTP server that plays `_bulk_get` and an in-memory
 * store, then checks the batch's counters, stamps, stored objects and log lines. The tests work at
 * two levels. Some call process_batch directly, through the fixture or with a scratch of their
 * own, and read the results from the batch they passed in. The others queue batches on a channel,
 * close it, run run_worker_thread to its end and read what it reported on the status and router
 * channels. At both levels the fake's answer has to be set before the code under test runs, and
 * the store is inspected afterwards.
 */
#include "pipeline/worker.h"

#include "format/backup_object.h"

#include <gtest/gtest.h>
#include "support/fake_clock.h"
#include "support/gunzip.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/log_capture.h"
#include "support/run_awaitable.h"
#include "support/test_http_server.h"
#include "target/memory/memory_store.h"
#include "util/base64.h"

namespace dravik {
namespace {

using test::HttpExchange;
using test::HttpReply;
using test::TestHttpServer;
using testing::LogCapture;
using testing::run_awaitable;

// Capacity of the fixture's batch, status and router channels. run_worker queues every batch
// before the worker starts and drains the reports after it has ended, so each channel must hold
// all the messages of a test at once.
constexpr std::size_t kRoomy = 64;

using test::gunzip;

// A fake `_bulk_get` whose answer a test can change between batches.
class FakeBulkGet {
 public:
  // The handler ignores the request and hands back a copy of the current reply, made while the
  // lock is held, so answer() can replace the reply while the server is running.
  FakeBulkGet()
      : server_([this](const HttpExchange&) {
          std::lock_guard lock(mutex_);
          return reply_;
        }) {}
  // The reply stays in force for every later request until the next call, so a test of several
  // batches calls this between them.
  void answer(HttpReply reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
  }
  std::string url() const { return server_.url(); }
  std::vector<HttpExchange> requests() const { return server_.requests(); }

 private:
  std::mutex mutex_;
  // The answer when a test sets none: valid, but without entries. process_batch still returns ok
  // with it, which is enough for tests that look only at the request or the stamps.
  HttpReply reply_ = HttpReply::json(200, R"({"results":[]})");
  // Declared last on purpose: members are built in order and destroyed in reverse, so the mutex
  // and the reply exist before the server can call the handler and outlive it.
  TestHttpServer server_;
};

// Everything a worker needs, with the far ends of its channels kept by the test. The inputs own
// the worker's ends; the senders and receivers below are what the test uses to feed, stop and
// observe it.
struct WorkerFixture {
  // `base` is what the base resolver returns for every argument, while `root_url` and `root_key`
  // describe the destination itself. With the defaults an object's key starts at the database
  // name.
  explicit WorkerFixture(const FakeBulkGet& couch, std::string base = ".", Compression compression = Compression::None,
                         std::string root_url = "", std::string root_key = "")
      : store(std::make_shared<MemoryStore>()) {
    // Structured bindings can only declare new names, not assign to members, so each channel's
    // ends land in locals first. The test's ends are then moved to the members and the worker's
    // ends into the inputs.
    auto [stop_tx_, stop_rx] = make_channel<StopSignal>(1);
    auto [batch_tx_, batch_rx] = make_channel<Batch>(kRoomy);
    auto [status_tx, status_rx_] = make_channel<StatusMessage>(kRoomy);
    auto [router_tx, router_rx_] = make_channel<RouterMessage>(kRoomy);
    stop_tx = std::move(stop_tx_);
    batch_tx = std::move(batch_tx_);
    status_rx = std::move(status_rx_);
    router_rx = std::move(router_rx_);
    OptionProfile options;
    // Without retries a failing answer reaches the test after a single request, which keeps the
    // request counts checked below exact.
    options.retry_attempts = 0;
    // The extra slashes check that the cluster URL is normalised: the tests expect targets such as
    // `/orders/_bulk_get`, with a single slash in front of the database.
    auto request = RequestConfig::from_cluster(Cluster{"main", couch.url() + "//"}, options, std::nullopt);
    EXPECT_TRUE(request);
    Job job;
    job.name = "nightly";
    // The values are positional and must follow the order WorkerInputs expects. The clock and the
    // attachment mode are not given here; tests that care about them assign them on `inputs`
    // afterwards.
    inputs.emplace(WorkerInputs{std::move(stop_rx),
                          std::make_shared<SharedBatchReceiver>(std::move(batch_rx)),
                          std::move(status_tx),
                          std::move(router_tx),
                          std::move(*request),
                          ObjectStoreClient(store, std::move(root_url), std::move(root_key)),
                          [base](const std::string&) { return base; },
                          job,
                          true,
                          compression});
  }

  // Runs one batch to its end on the calling thread, without using the channels. Each call has a
  // new scratch, so nothing is reused between batches; a test about reuse has to call
  // process_batch with a scratch of its own.
  Status process(Batch& batch) {
    WorkerScratch scratch;
    return run_awaitable(process_batch(batch, *inputs, scratch));
  }

  // Shared with the client inside `inputs`, so the test can still read what was written after
  // run_worker has moved the inputs away.
  std::shared_ptr<MemoryStore> store;
  // Must stay open while a worker is meant to work: resetting it is how StopsOnItsStopChannel ends
  // the worker.
  Sender<StopSignal> stop_tx;
  Sender<Batch> batch_tx;
  Receiver<StatusMessage> status_rx;
  Receiver<RouterMessage> router_rx;
  std::optional<WorkerInputs> inputs;  // no default: the destination needs a store
};

// Every call makes new batch and task UUIDs, so two batches of one test belong to different tasks.
// `loop_id` ends up in the object name; batches stored by the same test need different ones to get
// different keys.
Batch make_batch(const std::string& db, std::vector<std::string> ids, std::uint64_t loop_id = 0,
                 DocType type = DocType::Data) {
  Batch b;
  b.uuid = Uuid::new_v4();
  b.task_uuid = Uuid::new_v4();
  b.database_name = db;
  b.loop_id = loop_id;
  b.doc_type = type;
  // The revision is derived from the id, so expected request bodies can be written by hand: id `x`
  // is asked for as revision `1-x`.
  for (auto& id : ids) b.doc_ids.push_back(DocRev{id, "1-" + id});
  b.create_timestamp = now_utc();
  return b;
}

// An absent object gives a marker text instead of a null dereference, so a comparison fails with a
// readable message.
std::string stored(const MemoryStore& store, const std::string& key) {
  auto bytes = store.get(key);
  return bytes ? **bytes : std::string("<absent>");
}

// Loop ids are padded to at least six digits and never cut: 42 becomes `000042`, while 1234567 and
// the largest 64-bit value keep all their digits. The database name is not part of the result; it
// is a separate level of the key.
TEST(BatchObjectName, PadsLoopIds) {
  struct Case {
    const char* db;
    std::uint64_t loop_id;
    DocType type;
    Compression compression;
    const char* expected;
  };
  const Case cases[] = {
      {"orders", 42, DocType::Data, Compression::Gzip, "data-000042.json.gz"},
      {"orders", 0, DocType::Design, Compression::None, "design-000000.json"},
      {"orders", 1234567, DocType::Data, Compression::Zstd, "data-1234567.json.zst"},
      {"orders", 18446744073709551615ull, DocType::Data, Compression::None, "data-18446744073709551615.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    Batch b = make_batch(c.db, {}, c.loop_id, c.type);
    EXPECT_EQ(batch_object_name(b, c.compression), c.expected);
  }
}

// Every reading moves the clock on by a second, so the exact offsets 0, 1 and 2 prove more than
// the order: process_batch reads the clock once for each stamp and not at all in between. An
// additional reading before completion would make the last offset 3.
TEST(ProcessBatch, StampsRequestResponseAndCompletionFromItsClock) {
  FakeBulkGet couch;
  WorkerFixture f(couch);
  // Each reading of the clock is a second after the one before.
  auto clock = std::make_shared<test::FakeClock>(Timestamp(std::chrono::hours(480000)));
  clock->tick_on_each_reading(std::chrono::seconds(1));
  f.inputs->clock = clock;
  Batch b = make_batch("orders", {"a", "b"});
  ASSERT_TRUE(f.process(b).ok());
  const Timestamp start(std::chrono::hours(480000));
  EXPECT_EQ(b.request_timestamp, start);
  EXPECT_EQ(b.response_timestamp, start + std::chrono::seconds(1));
  EXPECT_EQ(b.complete_timestamp, start + std::chrono::seconds(2));
}

// With nothing to ask for, the batch is Completed rather than Partial, and all three stamps are
// the same instant because no request separates them.
TEST(ProcessBatch, EmptyBatchCompletesAtOnceWithoutRequestOrObject) {
  FakeBulkGet couch;
  WorkerFixture f(couch);
  Batch b = make_batch("orders", {});
  ASSERT_TRUE(f.process(b).ok());
  EXPECT_EQ(b.status, BatchStatus::Completed);
  // Guards the dereferences that follow: the stamps are optional.
  ASSERT_TRUE(b.request_timestamp && b.response_timestamp && b.complete_timestamp);
  EXPECT_EQ(*b.request_timestamp, *b.response_timestamp);
  EXPECT_EQ(*b.response_timestamp, *b.complete_timestamp);
  EXPECT_EQ(b.requested_counter, 0u);
  EXPECT_EQ(b.saved_counter, 0u);
  EXPECT_TRUE(couch.requests().empty());
  EXPECT_TRUE(f.store->keys().empty());
}

// An id is missing when no `ok` revision came back for it, and conflicting when its entry lists
// two or more revisions, even if one of them is an error. Missing ids make the batch Partial;
// conflicts alone leave it Completed.
TEST(ProcessBatch, CountsMissingAndConflictingIds) {
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    std::string response;
    BatchStatus status;
    std::vector<std::string> missing;
    std::vector<std::string> conflicting;
    std::uint64_t saved;
  };
  // Ids are counted per request, not per distinct name. Asking for z, a, z and getting only a
  // gives one saved and z missing twice, so 1 + 2 = 3 requested. Asking for a twice and getting
  // two entries of one revision each gives two saved and no conflict.
  const Case cases[] = {
      {"every id stored", {"a", "b"},
       R"({"results":[{"id":"a","docs":[{"ok":{"_id":"a"}}]},{"id":"b","docs":[{"ok":{"_id":"b"}}]}]})",
       BatchStatus::Completed, {}, {}, 2},
      {"no results key", {"a", "b"}, R"({"rows":[]})", BatchStatus::Partial, {"a", "b"}, {}, 0},
      {"results not a list", {"a"}, R"({"results":{"a":1}})", BatchStatus::Partial, {"a"}, {}, 0},
      {"ok and error revisions conflict, not missing", {"a"},
       R"({"results":[{"id":"a","docs":[{"ok":{"_id":"a"}},{"error":{"id":"a","error":"not_found"}}]}]})",
       BatchStatus::Completed, {}, {"a"}, 1},
      // An id that only came back with an error has no stored revision: it is
      // never reported as saved.
      {"only an error entry counts as missing", {"a", "b"},
       R"({"results":[{"id":"a","docs":[{"ok":{"_id":"a"}}]},{"id":"b","docs":[{"error":{"id":"b","error":"not_found"}}]}]})",
       BatchStatus::Partial, {"b"}, {}, 1},
      {"an entry without a docs list is missing", {"a", "b"},
       R"({"results":[{"id":"a","docs":[{"ok":{"_id":"a"}}]},{"id":"b"}]})", BatchStatus::Partial, {"b"}, {}, 1},
      {"entries for ids never requested are not saved", {"a"},
       R"({"results":[{"id":"x","docs":[{"ok":{"_id":"x"}}]},{"id":"y","docs":[{"ok":{"_id":"y"}}]}]})",
       BatchStatus::Partial, {"a"}, {}, 0},
      {"duplicate ids both missing", {"z", "a", "z"},
       R"({"results":[{"id":"a","docs":[{"ok":{"_id":"a"}}]}]})", BatchStatus::Partial, {"z", "z"}, {}, 1},
      {"duplicate ids returned", {"a", "a"},
       R"({"results":[{"id":"a","docs":[{"ok":{"_id":"a"}}]},{"id":"a","docs":[{"ok":{"_id":"a"}}]}]})",
       BatchStatus::Completed, {}, {}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBulkGet couch;
    couch.answer(HttpReply::json(200, c.response));
    WorkerFixture f(couch);
    // Has to exist before process() runs, or the warnings checked below would not be captured.
    LogCapture capture;
    Batch b = make_batch("orders", c.ids);
    Status outcome = f.process(b);
    ASSERT_TRUE(outcome.ok()) << outcome.error().message();
    EXPECT_EQ(b.status, c.status);
    EXPECT_EQ(b.missing_doc_ids, c.missing);
    EXPECT_EQ(b.conflicting_doc_ids, c.conflicting);
    EXPECT_EQ(b.saved_counter, c.saved);
    EXPECT_EQ(b.requested_counter, c.ids.size());
    // Holds here because no row has a document that fails; when some do, they are counted apart in
    // failed_doc_ids.
    EXPECT_EQ(b.saved_counter + b.missing_doc_ids.size(), b.requested_counter);
    EXPECT_TRUE(b.request_timestamp && b.response_timestamp && b.complete_timestamp);
    // An object is written even when nothing in the answer counted as saved, as in the row without
    // a `results` key.
    EXPECT_EQ(f.store->keys(), (std::vector<std::string>{"orders/data-000000.json"}));
    // Compares both ways: the warning must be there when the list has entries and must not be
    // there when it is empty. The count in the text has to match too.
    EXPECT_EQ(capture.contains("WARN workers: worker: missing doc_ids in response db=orders missing_docs=" +
                               std::to_string(c.missing.size())),
              !c.missing.empty());
    EXPECT_EQ(capture.contains("WARN workers: worker: doc_ids with two or more revisions db=orders conflicting_dos=" +
                               std::to_string(c.conflicting.size())),
              !c.conflicting.empty());
  }
}

TEST(ProcessBatch, SendsOnePostPerBatchWithOrWithoutRevisions) {
  for (const bool with_rev : {true, false}) {
    SCOPED_TRACE(with_rev);
    FakeBulkGet couch;
    WorkerFixture f(couch);
    f.inputs->backup_all_docs_revision = with_rev;
    // Both names need escaping, each in its own way. The slash in the database must become `%2F`
    // to stay one path segment, and the quote in the id must be escaped inside the JSON body.
    Batch b = make_batch("a/b", {"x", "y\"q"});
    ASSERT_TRUE(f.process(b).ok());
    const auto requests = couch.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/a%2Fb/_bulk_get");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    // These are raw strings, so the backslash before the inner quote is a real character of the
    // expected body. Without revisions the `rev` key is left out altogether rather than sent
    // empty.
    EXPECT_EQ(requests[0].body, with_rev ? R"({"docs":[{"id":"x","rev":"1-x"},{"id":"y\"q","rev":"1-y\"q"}]})"
                                         : R"({"docs":[{"id":"x"},{"id":"y\"q"}]})");
  }
}

// The stored text is rewritten, not copied from the answer: whitespace goes, keys are sorted at
// every level (`docs` before `id`, `_id` before `_rev`) and 1.50 becomes 1.5.
TEST(ProcessBatch, StoresSortedCompactJsonUnderTheResolvedBase) {
  const std::string response = R"({ "results" : [ {"id":"a", "docs":[ {"ok": {"_rev":"1-x", "_id":"a", "n": 1.50}} ]} ] })";
  const std::string compact = R"({"results":[{"docs":[{"ok":{"_id":"a","_rev":"1-x","n":1.5}}],"id":"a"}]})";
  struct Case {
    const char* base;
    Compression compression;
    const char* root_url;
    const char* root_key;
    const char* key;
  };
  const Case cases[] = {
      {".", Compression::None, "", "", "orders/data-000000.json"},
      {"", Compression::None, "", "", "orders/data-000000.json"},
      {".", Compression::None, "s3://bucket/prefix", "prefix", "prefix/orders/data-000000.json"},
      {"file:///backups/nightly", Compression::Gzip, "file:///backups", "backups",
       "backups/nightly/orders/data-000000.json.gz"},
      {"s3://bucket/prefix", Compression::None, "s3://bucket", "", "prefix/orders/data-000000.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    FakeBulkGet couch;
    couch.answer(HttpReply::json(200, response));
    WorkerFixture f(couch, c.base, c.compression, c.root_url, c.root_key);
    Batch b = make_batch("orders", {"a"});
    Status outcome = f.process(b);
    ASSERT_TRUE(outcome.ok()) << outcome.error().message();
    ASSERT_EQ(f.store->keys(), (std::vector<std::string>{c.key}));
    const std::string bytes = stored(*f.store, c.key);
    // A stream that does not unpack turns into a marker text, which fails the comparison instead
    // of throwing.
    EXPECT_EQ(c.compression == Compression::Gzip ? gunzip(bytes).value_or("<bad gzip>") : bytes, compact);
  }
}

// A worker receives each answer into the buffer of the last one, once the
// store is done with it; bytes a store keeps (an object stored without
// compression is the answer itself) are never written over.
TEST(ProcessBatch, TheLastAnswersBufferReceivesTheNextOnlyOnceNothingHoldsIt) {
  // One MiB makes the buffer recognisable by its capacity: a new or small string cannot reach it
  // by chance.
  const std::string pad(std::size_t{1} << 20, 'p');
  const auto answer_of = [&](const std::string& id) {
    return R"({"results":[{"id":")" + id + R"(","docs":[{"ok":{"_id":")" + id + R"(","_rev":"1-)" + id +
           R"(","pad":")" + pad + R"("}}]}]})";
  };
  for (const Compression compression : {Compression::Gzip, Compression::None}) {
    SCOPED_TRACE(compression == Compression::Gzip ? "gzip" : "none");
    FakeBulkGet couch;
    WorkerFixture f(couch, ".", compression);
    WorkerScratch scratch;
    couch.answer(HttpReply::json(200, answer_of("a")));
    Batch first = make_batch("orders", {"a"});
    ASSERT_TRUE(run_awaitable(process_batch(first, *f.inputs, scratch)).ok());
    // With gzip the store gets separate compressed bytes, so the answer's buffer is free again and
    // returns to the scratch. Uncompressed, the store holds the answer's own bytes and the scratch
    // must not get them back.
    if (compression == Compression::Gzip) {
      EXPECT_GE(scratch.answer_buffer.capacity(), pad.size());
    } else {
      EXPECT_LT(scratch.answer_buffer.capacity(), pad.size()) << "the store holds the answer's bytes";
    }
    // The address identifies the buffer. It is compared only for gzip, since without compression
    // the large buffer stayed with the store.
    const char* kept = scratch.answer_buffer.data();
    couch.answer(HttpReply::json(200, answer_of("b")));
    Batch second = make_batch("orders", {"b"}, 1);
    ASSERT_TRUE(run_awaitable(process_batch(second, *f.inputs, scratch)).ok());
    if (compression == Compression::Gzip) {
      // The second answer arrived in the first one's buffer, which is kept again.
      EXPECT_EQ(scratch.answer_buffer.data(), kept);
    }
    const std::string suffix = compression == Compression::Gzip ? ".json.gz" : ".json";
    // Both objects are read after the second answer has arrived. Had that answer been received
    // into bytes the store still held, the first object would no longer contain id `a`.
    for (const std::string id : {"a", "b"}) {
      const std::string key = "orders/data-00000" + std::string(id == "a" ? "0" : "1") + suffix;
      const std::string bytes = stored(*f.store, key);
      const std::string text = compression == Compression::Gzip ? gunzip(bytes).value_or("<bad gzip>") : bytes;
      EXPECT_NE(text.find(R"("_id":")" + id + R"(")"), std::string::npos) << key;
      EXPECT_NE(text.find(pad), std::string::npos) << key;
    }
  }
}

// A batch whose key would leave the target is neither requested nor stored.
TEST(ProcessBatch, ANameOrBaseThatWouldLeaveTheTargetFailsTheBatch) {
  // `requested` tells when the refusal comes. A bad database name is refused before anything is
  // sent, while a bad base fails the batch after its one request has been made. Nothing is stored
  // in either case.
  struct Case {
    const char* db;
    const char* base;
    bool requested;
  };
  const Case cases[] = {
      {"..", ".", false},
      {".", ".", false},
      {"", ".", false},
      {"orders", "s3://bucket/p/..", true},
      {"orders", "s3://elsewhere/p", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.db) + " under " + c.base);
    FakeBulkGet couch;
    couch.answer(HttpReply::json(200, R"({"results":[{"id":"a","docs":[{"ok":{"_id":"a","_rev":"1-a"}}]}]})"));
    WorkerFixture f(couch, c.base, Compression::None, "s3://bucket/p", "p");
    Batch b = make_batch(c.db, {"a"});
    Status outcome = f.process(b);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(couch.requests().size(), c.requested ? 1u : 0u);
    EXPECT_TRUE(f.store->keys().empty());
  }
}

// process_batch returns the error and leaves the batch as far as it got, with the status still
// Processing. Turning that into Failed, with a completion stamp, is the worker thread's part, as
// the WorkerThread tests show.
TEST(ProcessBatch, FailuresLeaveEarlierFieldsAndWriteNothing) {
  struct Case {
    const char* name;
    HttpReply reply;
    std::string message_part;
    bool responded;
  };
  // `responded` is true whenever an answer arrived, even one with status 500 or one that cannot be
  // decoded; only the closed connection leaves the response stamp unset. The first row shows that
  // a top-level `error` key fails the batch despite status 200 and a `results` list.
  const Case cases[] = {
      {"error key", HttpReply::json(200, R"({"error":"bad_request","results":[]})"), "error in response", true},
      {"status 500", HttpReply::json(500, "{}"), "500", true},
      {"not json", HttpReply::json(200, "{oops"), "error decoding response body", true},
      {"closed", HttpReply::close(), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBulkGet couch;
    couch.answer(c.reply);
    WorkerFixture f(couch);
    Batch b = make_batch("orders", {"a"});
    Status outcome = f.process(b);
    ASSERT_FALSE(outcome.ok());
    EXPECT_NE(outcome.error().message().find(c.message_part), std::string::npos) << outcome.error().message();
    EXPECT_EQ(b.status, BatchStatus::Processing);
    EXPECT_TRUE(b.request_timestamp.has_value());
    EXPECT_EQ(b.response_timestamp.has_value(), c.responded);
    EXPECT_FALSE(b.complete_timestamp.has_value());
    EXPECT_TRUE(f.store->keys().empty());
  }
}

TEST(ProcessBatch, StoresWhatItCountsWhateverTheAnswersShape) {
  // The two depths lie on either side of the nesting limit: 1500 levels are stored as they came,
  // while 5000 fail that document alone and leave its neighbour in the object.
  const std::string deep_ok = std::string(1500, '[') + std::string(1500, ']');
  const std::string too_deep = std::string(5000, '[') + std::string(5000, ']');
  struct Case {
    const char* name;
    std::string response;
    bool ok;
    std::string stored;  // or a fragment of the error
    // The defaults let the rows that expect an error leave out the failed ids and the saved count,
    // which are not checked for them.
    std::vector<std::string> failed = {};
    std::uint64_t saved = 0;
  };
  // The level decides what a repeated key does: at the top it fails the batch, further down the
  // last value wins. Numbers depend on range: an integer beyond 64 bits becomes a double, 1e400
  // has no double and keeps its text, and 1.5e-400 underflows to 0.0. Malformed JSON fails the
  // whole batch, even when such a number comes before the mistake.
  const Case cases[] = {
      {"repeated top-level key", R"({"results":[{"id":"a","docs":[{"ok":{"_id":"a"}}]}],"results":[]})", false,
       "duplicate field in _bulk_get response"},
      {"repeated key below the top level keeps the last",
       R"({"results":[{"id":"a","docs":[{"ok":{"_id":"a","n":1,"n":2}}]}]})", true,
       R"({"results":[{"docs":[{"ok":{"_id":"a","n":2}}],"id":"a"}]})", {}, 1},
      {"integer beyond 64 bits becomes a double",
       R"({"results":[{"id":"a","docs":[{"ok":{"_id":"a","n":123456789012345678901234567890}}]}]})", true,
       R"({"results":[{"docs":[{"ok":{"_id":"a","n":1.2345678901234568e+29}}],"id":"a"}]})", {}, 1},
      {"numbers beyond a double keep their text, with the rest of the document as usual",
       R"({"results":[{"id":"a","docs":[{"ok":{"_id":"a","big":1e400,"neg":-2E+999,"l":[1.5e-400, 7, "s\u00e9"],)"
       R"("n":1,"n":2}}]},{"id":"b","docs":[{"ok":{"_id":"b"}}]}]})",
       true,
       R"({"results":[{"docs":[{"ok":{"_id":"a","big":1e400,"l":[0.0,7,"s)" "\xc3\xa9" R"("],"n":2,"neg":-2E+999}}],"id":"a"},)"
       R"({"docs":[{"ok":{"_id":"b"}}],"id":"b"}]})",
       {}, 2},
      {"a number beyond a double in a malformed entry still fails the batch",
       R"({"results":[{"id":"a","docs":[{"ok":{"_id":"a","big":1e400,}}]}]})", false, "error decoding response body"},
      {"deep document is stored",
       R"({"results":[{"id":"a","docs":[{"ok":{"_id":"a","d":)" + deep_ok + R"(}}]}]})", true,
       R"({"results":[{"docs":[{"ok":{"_id":"a","d":)" + deep_ok + R"(}}],"id":"a"}]})", {}, 1},
      {"a document too deep fails alone",
       R"({"results":[{"id":"a","docs":[{"ok":{"_id":"a","d":)" + too_deep +
           R"(}}]},{"id":"b","docs":[{"ok":{"_id":"b"}}]}]})",
       true, R"({"results":[{"docs":[{"ok":{"_id":"b"}}],"id":"b"}]})", {"a"}, 1},
      {"top-level keys sorted", R"( {"z":1, "results" : [ ] , "a":[true]} )", true,
       R"({"a":[true],"results":[],"z":1})", {}, 0},
      {"not an object is stored", R"( [1, {"b":2,"a":1}] )", true, R"([1,{"a":1,"b":2}])", {}, 0},
      {"two values in a list without a comma", R"({"results":[{"id":"a"} {"id":"b"}]})", false,
       "error decoding response body"},
      {"trailing comma", R"({"results":[{"id":"a"},]})", false, "error decoding response body"},
      {"trailing text", R"({"results":[]} x)", false, "error decoding response body"},
      {"unterminated", R"({"results":[{"id":"a"})", false, "error decoding response body"},
      {"empty", "", false, "error decoding response body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBulkGet couch;
    couch.answer(HttpReply::json(200, c.response));
    WorkerFixture f(couch);
    // Two ids are requested in every row, whatever the answer holds, so a row that returns only
    // `a` ends Partial.
    Batch b = make_batch("orders", {"a", "b"});
    Status outcome = f.process(b);
    // The message is built only for a failed outcome, as a successful one has no error to read.
    ASSERT_EQ(outcome.ok(), c.ok) << (outcome.ok() ? std::string() : outcome.error().message());
    if (!c.ok) {
      EXPECT_NE(outcome.error().message().find(c.stored), std::string::npos) << outcome.error().message();
      EXPECT_TRUE(f.store->keys().empty());
      continue;
    }
    EXPECT_EQ(stored(*f.store, "orders/data-000000.json"), c.stored);
    EXPECT_EQ(b.failed_doc_ids, c.failed);
    EXPECT_EQ(b.saved_counter, c.saved);
    // Whatever is stored reads back, holding the documents counted saved.
    auto read = parse_backup_object(stored(*f.store, "orders/data-000000.json"));
    ASSERT_TRUE(read.ok()) << read.error().message();
    // Entries without a revision are not counted, so this number, taken from the stored bytes
    // alone, must equal the saved count the worker derived from the answer.
    std::uint64_t holding = 0;
    for (const auto& r : read->results) holding += r.revisions > 0 ? 1 : 0;
    EXPECT_EQ(holding, c.saved);
    ASSERT_EQ(b.objects.size(), 1u);
    EXPECT_EQ(b.objects[0].docs, c.saved);
    // An id belongs to at most one of the three groups. In the row with the document that is too
    // deep, one saved and one failed already make up the two requested, which leaves no room for a
    // missing one.
    EXPECT_LE(b.saved_counter + b.missing_doc_ids.size() + b.failed_doc_ids.size(), b.requested_counter);
    // Failed outranks Partial: one failed document decides the status even though the other was
    // saved. Without failures, fewer than the two requested documents means Partial.
    EXPECT_EQ(b.status, !c.failed.empty() ? BatchStatus::Failed
                        : c.saved < 2     ? BatchStatus::Partial
                                          : BatchStatus::Completed);
  }
}

// A `_bulk_get` that answers each requested id with one revision whose body
// is padded to `size_of(id)` bytes.
class SizedBulkGet {
 public:
  // `size_of` gives the pad length for each id. With an empty `failing_id` every request is
  // answered with documents.
  explicit SizedBulkGet(std::function<std::size_t(const std::string&)> size_of, std::string failing_id = "")
      : size_of_(std::move(size_of)),
        failing_id_(std::move(failing_id)),
        server_([this](const HttpExchange& e) { return answer(e); }) {}
  std::string url() const { return server_.url(); }
  std::size_t requests() const { return server_.request_count(); }

 private:
  // Runs without a lock because it reads only members that do not change after construction. The
  // answer follows the order and the ids of the request, so a request for part of a batch gets
  // just that part.
  HttpReply answer(const HttpExchange& e) const {
    const auto request = nlohmann::json::parse(e.body);
    // The failing id fails the part that holds it, once the batch is cut
    // to parts of two.
    for (const auto& doc : request["docs"]) {
      // The bound of two lets the larger requests succeed and exceed the size limit, so the batch
      // really is split before the error appears. Otherwise the first request would fail and no
      // part would be stored.
      if (!failing_id_.empty() && doc["id"] == failing_id_ && request["docs"].size() <= 2) {
        return HttpReply::json(500, R"({"error":"internal"})");
      }
    }
    std::string body = R"({"results":[)";
    bool first = true;
    for (const auto& doc : request["docs"]) {
      const std::string id = doc["id"].get<std::string>();
      if (!first) body.push_back(',');
      first = false;
      body += R"({"id":")" + id + R"(","docs":[{"ok":{"_id":")" + id + R"(","pad":")" +
              std::string(size_of_(id), 'x') + R"("}}]})";
    }
    return HttpReply::json(200, body + "]}");
  }
  std::function<std::size_t(const std::string&)> size_of_;
  std::string failing_id_;
  // Last, so that the handler finds the size function and the failing id already built.
  TestHttpServer server_;
};

// An answer over the limit is not an error for the batch: its ids are halved and asked for again
// until each part fits. With a pad of 100 an entry has 147 bytes and the envelope 14, so two
// documents make 309 bytes and fit in 400, while four make 605 and do not.
TEST(ProcessBatch, AnswerOverTheBodyLimitIsFetchedInParts) {
  struct Case {
    const char* name;
    std::size_t big_doc;  // pad of document "d"; the others have 100
    // Empty means that the batch is expected in four parts, whose names are filled in below.
    std::vector<std::string> keys;
    std::vector<std::string> failed;
    BatchStatus status;
  };
  const Case cases[] = {
      {"fits whole", 100, {"orders/data-000007.json"}, {}, BatchStatus::Completed},
      {"split in quarters", 100, {}, {}, BatchStatus::Completed},
      {"one document over the limit alone", 5000, {}, {"d"}, BatchStatus::Failed},
  };
  const std::vector<std::string> ids = {"a", "b", "c", "d", "e", "f", "g", "h"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t big = c.big_doc;
    SizedBulkGet couch([big](const std::string& id) { return id == "d" ? big : std::size_t{100}; });
    // The fixture needs a server to take a URL from. The request configuration is replaced below,
    // so the batch goes to `couch` instead.
    FakeBulkGet unused;
    WorkerFixture f(unused);
    OptionProfile options;
    options.retry_attempts = 0;
    // One document's entry is about 150 bytes: two fit, four do not.
    options.max_response_bytes = std::string(c.name) == "fits whole" ? 100000 : 400;
    auto request = RequestConfig::from_cluster(Cluster{"main", couch.url()}, options, std::nullopt);
    ASSERT_TRUE(request);
    f.inputs->request = std::move(*request);
    LogCapture capture;
    Batch b = make_batch("orders", ids, 7);
    Status outcome = f.process(b);
    ASSERT_TRUE(outcome.ok()) << outcome.error().message();
    std::vector<std::string> keys = c.keys;
    // Part numbers count the stored parts, not the attempts. When `d` is dropped, (c) is still
    // part 002 and (e f) is 003, so the same four names are expected in both split rows.
    if (keys.empty()) {
      // Halves in order: (a b) (c d) (e f) (g h); with "d" too large alone,
      // (c d) becomes (c) and "d" is failed.
      for (const char* part : {"001", "002", "003", "004"}) {
        keys.push_back(std::string("orders/data-000007-part") + part + ".json");
      }
    }
    EXPECT_EQ(f.store->keys(), keys);
    // The batch lists what it wrote, as the summary will.
    std::vector<std::string> listed;
    // Summed over the objects to check that their document counts add up to the batch's saved
    // counter.
    std::uint64_t listed_docs = 0;
    for (const auto& o : b.objects) {
      listed.push_back("orders/" + o.name);
      listed_docs += o.docs;
      // Digest and size are those of the bytes as stored, so an object can be checked without
      // unpacking it.
      EXPECT_EQ(o.sha256, stored_sha256(stored(*f.store, "orders/" + o.name)));
      EXPECT_EQ(o.bytes, stored(*f.store, "orders/" + o.name).size());
    }
    EXPECT_EQ(listed, keys);
    EXPECT_EQ(listed_docs, b.saved_counter);
    EXPECT_EQ(b.failed_doc_ids, c.failed);
    EXPECT_EQ(b.status, c.status);
    EXPECT_EQ(b.requested_counter, ids.size());
    EXPECT_EQ(b.saved_counter, ids.size() - c.failed.size());
    EXPECT_TRUE(b.missing_doc_ids.empty());
    // Every document is in exactly one part.
    std::string all;
    // The search below shows only that an id is present. Together with the document total checked
    // above it also rules out doubles: seven or eight documents for as many different ids leave no
    // room for a repeat.
    for (const auto& key : f.store->keys()) all += stored(*f.store, key);
    for (const auto& id : ids) {
      // The quotes on both sides make this match the entry's `id` key and not `_id` inside the
      // document.
      const bool in_a_part = all.find(R"("id":")" + id + "\"") != std::string::npos;
      EXPECT_EQ(in_a_part, std::find(c.failed.begin(), c.failed.end(), id) == c.failed.end()) << id;
    }
    const auto lines = capture.lines();
    // Compares only the start of the line, so fields logged after the id do not matter.
    const bool warned = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.rfind("WARN workers: document larger than the response limit, not backed up db=orders doc_id=d", 0) == 0;
    });
    EXPECT_EQ(warned, !c.failed.empty());
  }
}

// A `_bulk_get` where document "b" has one attachment of `size` bytes:
// a stub without `attachments=true`, its content (no `length`, as CouchDB
// sends it) with it. Every other id is a plain document.
class AttachmentBulkGet {
 public:
  // The content is encoded once and kept, so a test can compare the stored data with exactly what
  // was served. `data_` is declared before `server_` because the handler reads it.
  explicit AttachmentBulkGet(std::size_t size)
      : data_(base64_encode(std::string(size, 'z'))), server_([this](const HttpExchange& e) { return answer(e); }) {}
  std::string url() const { return server_.url(); }
  std::vector<HttpExchange> requests() const { return server_.requests(); }
  const std::string& data() const { return data_; }

 private:
  HttpReply answer(const HttpExchange& e) const {
    // The query has to match to the letter, parameter order included; anything else gets the stub
    // answer.
    const bool with_content = e.target.ends_with("?attachments=true&att_encoding_info=true");
    std::string body = R"({"results":[)";
    bool first = true;
    const auto request = nlohmann::json::parse(e.body);
    for (const auto& doc : request["docs"]) {
      const std::string id = doc["id"].get<std::string>();
      std::string attachments;
      // The two forms differ in more than the data: the stub carries `length` and `stub`, the
      // content form neither. A worker that stores the content therefore has to supply the length
      // itself.
      if (id == "b") {
        attachments = with_content ? R"(,"_attachments":{"f.bin":{"content_type":"image/png","data":")" + data_ +
                                         R"(","digest":"md5-z","revpos":1}})"
                                   : R"(,"_attachments":{"f.bin":{"content_type":"image/png","digest":"md5-z",)"
                                     R"("length":)" + std::to_string(base64_decoded_size(data_)) +
                                         R"(,"revpos":1,"stub":true}})";
      }
      body += std::string(first ? "" : ",") + R"({"id":")" + id + R"(","docs":[{"ok":{"_id":")" + id +
              R"(","_rev":"1-)" + id + "\"" + attachments + "}}]}";
      first = false;
    }
    return HttpReply::json(200, body + "]}");
  }
  std::string data_;
  TestHttpServer server_;
};

// The first request asks for the whole batch and gets stubs. Only in content mode, and only if a
// stub was seen, does a second one follow for the revisions concerned. That gives two requests for
// a, b, c with content, and one when stubs are wanted or when `b` is not in the batch.
TEST(ProcessBatch, AttachmentContentIsFetchedOnlyForTheRevisionsThatHaveIt) {
  const struct {
    const char* name;
    std::vector<std::string> ids;
    AttachmentMode mode;
    std::size_t requests;
    std::uint64_t attachments, stubs;
  } cases[] = {
      {"content", {"a", "b", "c"}, AttachmentMode::Content, 2, 1, 0},
      {"stubs by choice", {"a", "b", "c"}, AttachmentMode::Stubs, 1, 0, 1},
      {"no attachments in the batch", {"a", "c"}, AttachmentMode::Content, 1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AttachmentBulkGet couch(5);
    FakeBulkGet unused;
    WorkerFixture f(unused);
    OptionProfile options;
    options.retry_attempts = 0;
    auto request = RequestConfig::from_cluster(Cluster{"main", couch.url()}, options, std::nullopt);
    ASSERT_TRUE(request);
    f.inputs->request = std::move(*request);
    f.inputs->attachments = c.mode;
    Batch b = make_batch("orders", c.ids, 3);
    Status outcome = f.process(b);
    ASSERT_TRUE(outcome.ok()) << outcome.error().message();
    EXPECT_EQ(b.status, BatchStatus::Completed);
    EXPECT_EQ(b.saved_counter, c.ids.size());
    EXPECT_EQ(b.attachments, c.attachments);
    // Counts decoded bytes, not base64 text: the five-byte attachment counts as 5 although its
    // encoded form has 8 characters. Stubs add nothing.
    EXPECT_EQ(b.attachment_bytes, c.attachments * 5);
    EXPECT_EQ(b.attachment_stubs, c.stubs);

    const auto requests = couch.requests();
    ASSERT_EQ(requests.size(), c.requests);
    EXPECT_EQ(requests[0].target, "/orders/_bulk_get");
    const std::string object = stored(*f.store, "orders/data-000003.json");
    if (c.requests == 1) {
      // As before attachments were fetched: the answer itself, no Accept.
      EXPECT_EQ(requests[0].header("accept").find("application/json"), std::string::npos);
      // Builds the expected object by hand in sorted key order, in which `_attachments` comes
      // before `_id`, although the fake sends `_id` first.
      std::string first_answer = R"({"results":[)";
      for (const auto& id : c.ids) {
        // The text ends in `[` only before the first entry, so a comma is added from the second
        // one on.
        if (first_answer.back() != '[') first_answer += ",";
        first_answer += R"({"docs":[{"ok":{)";
        if (id == "b") {
          first_answer += R"("_attachments":{"f.bin":{"content_type":"image/png","digest":"md5-z","length":5,)"
                          R"("revpos":1,"stub":true}},)";
        }
        first_answer += R"("_id":")" + id + R"(","_rev":"1-)" + id + R"("}}],"id":")" + id + "\"}";
      }
      EXPECT_EQ(object, first_answer + "]}");
      continue;
    }
    EXPECT_EQ(requests[1].target, "/orders/_bulk_get?attachments=true&att_encoding_info=true");
    // Names the exact revision seen in the first answer, so the content belongs to the same
    // revision as the stub it replaces.
    EXPECT_EQ(requests[1].body, R"({"docs":[{"id":"b","rev":"1-b"}]})");
    EXPECT_EQ(requests[1].header("accept"), "application/json");
    const auto value = nlohmann::json::parse(object);
    // Index 1 is the place `b` had in the first answer: the fetched content is merged there and
    // not appended at the end.
    const auto& att = value["results"][1]["docs"][0]["ok"]["_attachments"]["f.bin"];
    EXPECT_EQ(att["data"], couch.data());
    // The content answer has no length, so this value must have been added when the object was
    // written.
    EXPECT_EQ(att["length"], 5);
    EXPECT_EQ(att["content_type"], "image/png");
    // The neighbour that was not asked for again must come through the merge unchanged.
    EXPECT_EQ(value["results"][0], nlohmann::json::parse(R"({"docs":[{"ok":{"_id":"a","_rev":"1-a"}}],"id":"a"})"));
  }
}

TEST(ProcessBatch, AttachmentsOverTheLimitFailOnlyTheirDocument) {
  // The stub answer of four documents fits in the limit; the content of "b"
  // does not, even asked for alone.
  AttachmentBulkGet couch(2000);
  FakeBulkGet unused;
  WorkerFixture f(unused);
  OptionProfile options;
  options.retry_attempts = 0;
  // 2000 bytes of attachment become 2668 characters of base64, over this limit even when `b` is
  // asked for alone. The same document with only a stub fits easily.
  options.max_response_bytes = 1000;
  auto request = RequestConfig::from_cluster(Cluster{"main", couch.url()}, options, std::nullopt);
  ASSERT_TRUE(request);
  f.inputs->request = std::move(*request);
  LogCapture capture;
  Batch b = make_batch("orders", {"a", "b", "c", "d"}, 7);
  Status outcome = f.process(b);
  ASSERT_TRUE(outcome.ok()) << outcome.error().message();
  EXPECT_EQ(b.status, BatchStatus::Failed);
  EXPECT_EQ(b.failed_doc_ids, std::vector<std::string>{"b"});
  ASSERT_EQ(b.failure_reasons.size(), 1u);
  // The reason names the attachment content, which sets this case apart from a document that is
  // too large by itself.
  EXPECT_EQ(b.failure_reasons[0], (FailedDoc{"b", "attachment content larger than the response limit"}));
  EXPECT_EQ(b.saved_counter, 3u);
  // `b` is left out entirely rather than stored with its stub, so no stub is counted for it.
  EXPECT_EQ(b.attachment_stubs, 0u);
  // Halves (a b) (c d), then (a) (b): nothing holds "b", stub or not.
  std::string all;
  for (const auto& key : f.store->keys()) all += stored(*f.store, key);
  EXPECT_EQ(all.find(R"("id":"b")"), std::string::npos) << all;
  for (const char* id : {"a", "c", "d"}) {
    EXPECT_NE(all.find(std::string(R"("id":")") + id + "\""), std::string::npos) << id;
  }
}

// Runs a worker over `batches` (the channel closed behind them) and returns
// what it reported on the status and router channels.
struct WorkerReports {
  // Batches in the order the worker reported them. run_worker expects every status message to hold
  // a Batch; std::get throws on any other kind.
  std::vector<Batch> status;
  std::vector<RouterMessage> router;
};

// Can be used once per fixture, since it moves the inputs into the worker and closes the batch
// channel.
WorkerReports run_worker(WorkerFixture& f, std::vector<Batch> batches) {
  for (auto& b : batches) EXPECT_TRUE(f.batch_tx.try_send(std::move(b)));
  // Closing the channel is what lets the worker end after the last queued batch. With it open, the
  // call below would go on waiting for more.
  f.batch_tx.reset();
  run_awaitable(run_worker_thread(std::move(*f.inputs)));
  WorkerReports out;
  while (auto m = f.status_rx.try_receive()) out.status.push_back(std::get<Batch>(std::move(*m)));
  while (auto m = f.router_rx.try_receive()) out.router.push_back(std::move(*m));
  return out;
}

// The codec matters only when there is an object to write, so the empty batch still completes. The
// failure is not fatal for the task: the second batch is processed and the router hears nothing.
TEST(WorkerThread, ZstdFailsBatchesWithDocumentsOnly) {
  FakeBulkGet couch;
  couch.answer(HttpReply::json(200, R"({"results":[{"id":"a","docs":[{"ok":{"_id":"a"}}]}]})"));
  WorkerFixture f(couch, ".", Compression::Zstd);
  LogCapture capture;
  const WorkerReports r = run_worker(f, {make_batch("orders", {"a"}), make_batch("orders", {}, 1)});
  ASSERT_EQ(r.status.size(), 2u);
  EXPECT_EQ(r.status[0].status, BatchStatus::Failed);
  EXPECT_TRUE(r.status[0].complete_timestamp.has_value());
  EXPECT_EQ(r.status[1].status, BatchStatus::Completed);
  EXPECT_TRUE(r.router.empty());
  EXPECT_TRUE(f.store->keys().empty());
  EXPECT_TRUE(capture.contains("TRACE workers: workers batch channel is closed, exiting worker thread"));
}

TEST(WorkerThread, PermissionRefusalTerminatesTheTaskOtherErrorsFailTheBatch) {
  {
    SCOPED_TRACE("403 is fatal");
    FakeBulkGet couch;
    couch.answer(HttpReply::json(403, R"({"error":"forbidden"})"));
    WorkerFixture f(couch);
    LogCapture capture;
    Batch first = make_batch("orders", {"a"});
    // make_batch gives each batch a different task UUID, so the comparison below proves that the
    // message names the task of the refused batch and not that of the one still queued.
    const Uuid task = first.task_uuid;
    const WorkerReports r = run_worker(f, {first, make_batch("orders", {"b"}, 1)});
    // A fatal refusal goes to the router only: neither the refused batch nor the queued one is
    // reported on the status channel.
    EXPECT_TRUE(r.status.empty());
    ASSERT_EQ(r.router.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<TerminateTask>(r.router[0]));
    const auto& terminate = std::get<TerminateTask>(r.router[0]);
    EXPECT_EQ(terminate.job_name, "nightly");
    EXPECT_EQ(terminate.task_uuid, task);
    ASSERT_TRUE(terminate.reason.has_value());
    EXPECT_NE(terminate.reason->find("403"), std::string::npos);
    EXPECT_EQ(couch.requests().size(), 1u);  // the worker ended after the first batch
  }
  {
    SCOPED_TRACE("500 fails the batch");
    // The error text holds the URL, and any text with "403" in it counts as
    // fatal: a port such as 40305 would turn this case into the one above.
    auto couch = std::make_unique<FakeBulkGet>();
    while (couch->url().find("403") != std::string::npos) couch = std::make_unique<FakeBulkGet>();
    couch->answer(HttpReply::json(500, R"({"error":"internal"})"));
    WorkerFixture f(*couch);
    // Two batches, to show that the worker carries on after an ordinary error: both must come back
    // as Failed.
    const WorkerReports r = run_worker(f, {make_batch("orders", {"a"}), make_batch("orders", {"b"}, 1)});
    EXPECT_TRUE(r.router.empty());
    ASSERT_EQ(r.status.size(), 2u);
    for (const auto& b : r.status) {
      EXPECT_EQ(b.status, BatchStatus::Failed);
      EXPECT_TRUE(b.complete_timestamp.has_value());
    }
  }
}

// A destination that refuses every write as a full disk does.
class FullDisk final : public ObjectStore {
 public:
  // Fails every write with an ordinary I/O error whose text does not contain `403`, so the worker
  // treats it as a failed batch and not as a reason to end the task.
  boost::asio::awaitable<Status> async_put(ObjectKey, Bytes) const override {
    co_return Error(ErrorKind::Io, "local store: write: No space left on device (os error 28)");
  }
  std::string describe() const override { return "FullDisk"; }
};

TEST(WorkerThread, BatchWhoseWriteFailsCountsNothingAsSaved) {
  FakeBulkGet couch;
  couch.answer(HttpReply::json(
      200, R"({"results":[{"id":"a","docs":[{"ok":{"_id":"a"}}]},{"id":"b","docs":[{"ok":{"_id":"b"}}]}]})"));
  WorkerFixture f(couch);
  // Replaces the in-memory store after the fixture was built; `f.store` is no longer connected to
  // the worker in this test.
  f.inputs->destination = ObjectStoreClient(std::make_shared<FullDisk>());
  const WorkerReports r = run_worker(f, {make_batch("orders", {"a", "b"})});
  EXPECT_TRUE(r.router.empty());
  ASSERT_EQ(r.status.size(), 1u);
  const Batch& b = r.status[0];
  EXPECT_EQ(b.status, BatchStatus::Failed);
  EXPECT_EQ(b.requested_counter, 2u);
  // Both documents were in the answer, so a count taken while reading it would be 2. It must not
  // survive a failed write, or the report would claim documents that exist nowhere.
  EXPECT_EQ(b.saved_counter, 0u) << "the response was read, but nothing of it was stored";
}

TEST(WorkerThread, StopsOnItsStopChannel) {
  FakeBulkGet couch;
  WorkerFixture f(couch);
  LogCapture capture;
  // Only the stop channel is closed here. The batch channel stays open and empty, so the stop
  // signal is the only thing that can end the worker.
  f.stop_tx.reset();
  run_awaitable(run_worker_thread(std::move(*f.inputs)));
  EXPECT_TRUE(capture.contains("TRACE workers: task thread requested to stop worker thread"));
  EXPECT_FALSE(f.status_rx.try_receive());
}

// A part that fails after another part was stored: what the stored part
// holds counts as saved and is listed; the rest of the batch is failed.
TEST(WorkerThread, APartFailingKeepsWhatTheStoredPartsHold) {
  // Eight and then four documents exceed the 400 bytes and are split. (a b) fits and is stored as
  // part 001; (c d) is small enough for the server to refuse it with status 500.
  SizedBulkGet couch([](const std::string&) { return std::size_t{100}; }, "c");
  FakeBulkGet unused;
  WorkerFixture f(unused);
  OptionProfile options;
  options.retry_attempts = 0;
  options.max_response_bytes = 400;
  auto request = RequestConfig::from_cluster(Cluster{"main", couch.url()}, options, std::nullopt);
  ASSERT_TRUE(request);
  f.inputs->request = std::move(*request);
  const WorkerReports r = run_worker(f, {make_batch("orders", {"a", "b", "c", "d", "e", "f", "g", "h"}, 7)});
  EXPECT_TRUE(r.router.empty());
  ASSERT_EQ(r.status.size(), 1u);
  const Batch& b = r.status[0];
  EXPECT_EQ(b.status, BatchStatus::Failed);
  EXPECT_EQ(b.saved_counter, 2u);
  ASSERT_EQ(b.objects.size(), 1u);
  EXPECT_EQ(b.objects[0].name, "data-000007-part001.json");
  EXPECT_EQ(b.objects[0].docs, 2u);
  // `d` fails along with `c`, which shared its request, and `e` to `h` are listed too although the
  // server has answers for them. Two saved and six failed account for all eight requested.
  EXPECT_EQ(b.failed_doc_ids, (std::vector<std::string>{"c", "d", "e", "f", "g", "h"}));
  // The stored part is not removed when a later one fails, so the store and the batch's object
  // list still agree.
  EXPECT_EQ(f.store->keys(), std::vector<std::string>{"orders/data-000007-part001.json"});
}

}  // namespace
}  // namespace dravik
