#include "pipeline/batcher.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>
#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/fake_couch.h"
#include "support/log_capture.h"
#include "support/run_awaitable.h"
#include "support/temp_dir.h"
#include "util/percent.h"

namespace dravik {
namespace {

using test::changes_page;
using test::FakeCouch;
using test::FakeCouchDb;
using test::HttpReply;
using test::live_rows;
using testing::LogCapture;
using testing::run_awaitable;
using testing::TempDir;

// Nothing is received until the batcher has ended, so a channel that filled up would hold it
// forever. The largest run here sends 30 batches.
constexpr std::size_t kRoomy = 256;

// A predictor whose limit never moves: every page is requested with `limit`.
std::shared_ptr<const Predictor> fixed_limit(std::uint64_t limit) {
  return std::make_shared<const Predictor>(Predictor{"fixed", limit, 0, limit, limit, 0.2});
}

RequestConfig request_for(const FakeCouch& couch) {
  OptionProfile options;
  // Without retries a failing page reaches the batcher at once, and the request counts below stay
  // exact.
  options.retry_attempts = 0;
  // The slash added to the URL must not double up: the targets checked below start with a single
  // one.
  auto request = RequestConfig::from_cluster(Cluster{"main", couch.url() + "/"}, options, std::nullopt);
  EXPECT_TRUE(request) << (request ? "" : request.error().message());
  return std::move(*request);
}

// Both arguments are raw JSON. `3` makes a numeric sequence, and a string sequence has to bring
// its own quotes.
HttpReply page(const std::string& rows, const std::string& last_seq) {
  return HttpReply::json(200, changes_page(rows, last_seq));
}

struct BatcherRun {
  std::vector<Batch> batches;
  std::vector<RouterMessage> router;
  std::string log_path;

  // Needs a run whose last message is the finish; std::get throws on another kind.
  const BatcherFinished& finished() const { return std::get<BatcherFinished>(router.back()); }
  // Reads the file anew on each call and throws if there is none, as for a database name that is
  // refused.
  YAML::Node changes_log() const { return YAML::LoadFile(log_path); }
};

// Runs one batcher to its end with channels roomy enough never to hold it.
BatcherRun run_batcher(const FakeCouch& couch, const std::string& db, std::uint64_t limit, const TempDir& state,
                       const std::function<void(BatcherInputs&)>& adjust = {}) {
  auto [router_tx, router_rx] = make_channel<RouterMessage>(kRoomy);
  auto [batch_tx, batch_rx] = make_channel<Batch>(kRoomy);
  auto [stop_tx, stop_rx] = make_channel<StopSignal>(1);
  const Uuid task = Uuid::new_v4();
  BatcherInputs inputs{db, task, request_for(couch), fixed_limit(limit), std::move(router_tx), std::move(batch_tx),
                       std::move(stop_rx), state.path(), {}};
  if (adjust) adjust(inputs);
  run_awaitable(run_changes(std::move(inputs)));

  BatcherRun run;
  while (auto b = batch_rx.try_receive()) run.batches.push_back(std::move(*b));
  while (auto m = router_rx.try_receive()) run.router.push_back(std::move(*m));
  run.log_path = changes_log_yaml_path(state.path(), task, database_path_segment(db).value_or("")).string();

  // The router hears the start first and the finish last, and nothing else.
  EXPECT_EQ(run.router.size(), 2u);
  if (run.router.size() == 2) {
    EXPECT_EQ(std::get<BatcherStarted>(run.router.front()), (BatcherStarted{db, task}));
    EXPECT_TRUE(std::holds_alternative<BatcherFinished>(run.router.back()));
    EXPECT_EQ(std::get<BatcherFinished>(run.router.back()).batch_counter, run.batches.size());
  }
  for (const auto& b : run.batches) {
    EXPECT_EQ(b.task_uuid, task);
    EXPECT_EQ(b.database_name, db);
    EXPECT_EQ(b.status, BatchStatus::Pending);
  }
  return run;
}

std::vector<std::string> ids_of(const Batch& b) {
  std::vector<std::string> out;
  for (const auto& d : b.doc_ids) out.push_back(d.id);
  return out;
}

bool has_line_starting(const LogCapture& capture, const std::string& prefix) {
  for (const auto& line : capture.lines()) {
    // Searching from position 0 makes this a starts-with test, so fields at the end of a line do
    // not matter.
    if (line.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// The text of each kind is percent-encoded, numbers included: `-1.5e+3` becomes `-1.5e%2B3`,
// because a bare plus in a query is often read as a space. Plain digits come out unchanged.
TEST(SinceQueryValue, EveryKindIsEncoded) {
  struct Case {
    SequenceValue value;
    const char* query;
  };
  const Case cases[] = {
      {{SequenceValue::Kind::Number, "42"}, "42"},
      {{SequenceValue::Kind::Number, "-1.5e+3"}, "-1.5e%2B3"},
      {{SequenceValue::Kind::String, "12-g1A/b+c=="}, "12-g1A%2Fb%2Bc%3D%3D"},
      {{SequenceValue::Kind::Other, "[1,\"a\"]"}, "%5B1%2C%22a%22%5D"},
      {{SequenceValue::Kind::Other, "{\"x\":\"&limit=1#y z\"}"}, "%7B%22x%22%3A%22%26limit%3D1%23y%20z%22%7D"},
      {{SequenceValue::Kind::Other, "null"}, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(since_query_value(c.value), c.query) << c.value.text;
}

// A server that answers with a non-string sequence cannot add parameters to,
// or cut short, the next request.
TEST(Batcher, NonStringSequencesAreEncodedInTheNextRequest) {
  TempDir state;
  // Holds `&` and `#`, which unencoded would start a new parameter and cut the URL off.
  const std::string seq1 = R"({"x":"1&limit=999#f g"})";
  const std::string seq2 = R"([2,"?since=now"])";
  FakeCouch couch({FakeCouchDb{"db", {page(live_rows({"a"}), seq1), page(live_rows({"b"}), seq2), page("", seq2)}, {}}});
  const BatcherRun run = run_batcher(couch, "db", 1, state);

  // The encoded sequence stays one value, and `limit=1` remains the last parameter of each
  // request.
  EXPECT_EQ(couch.changes_targets(),
            (std::vector<std::string>{"/db/_changes?since=0&limit=1",
                                      "/db/_changes?since=%7B%22x%22%3A%221%26limit%3D999%23f%20g%22%7D&limit=1",
                                      "/db/_changes?since=%5B2%2C%22%3Fsince%3Dnow%22%5D&limit=1"}));
  ASSERT_EQ(run.batches.size(), 2u);
  // The batch carries the encoded text that was sent, not the JSON the server gave.
  EXPECT_EQ(run.batches[1].since_query_value, "%7B%22x%22%3A%221%26limit%3D999%23f%20g%22%7D");
}

TEST(ParseChangesPage, ReadsRowsAndRefusesBadShapes) {
  std::string body =
      R"({"results":[{"id":"a","changes":[{"rev":"2-x"},{"rev":"1-y"}]},{"id":"gone","deleted":true,"changes":[{"rev":"3-z"}]},)"
      R"({"id":"norev"},{"id":"empty","changes":[]}],"last_seq":"9-abc"})";
  auto page = parse_changes_page(body);
  ASSERT_TRUE(page) << page.error().message();
  // Counts the deleted row too, which `live` leaves out: four rows, three live.
  EXPECT_EQ(page->rows, 4u);
  {
    // Twenty distinct keys in a row are fine.
    std::string wide = R"({"results":[{"id":"w",)";
    // With `id` and `changes` around them, this row has 22 keys.
    for (int i = 0; i < 20; ++i) wide += "\"k" + std::to_string(i) + "\":1,";
    wide += R"("changes":[{"rev":"1-w"}]}],"last_seq":1})";
    auto wide_page = parse_changes_page(wide);
    ASSERT_TRUE(wide_page) << wide_page.error().message();
    EXPECT_EQ(wide_page->live, (std::vector<DocRev>{{"w", "1-w"}}));
  }
  // The first revision listed is taken, 2-x and not 1-y. A row with no changes, or an empty list
  // of them, stays live with an empty revision.
  EXPECT_EQ(page->live, (std::vector<DocRev>{{"a", "2-x"}, {"norev", ""}, {"empty", ""}}));
  EXPECT_EQ(page->last_seq.kind, SequenceValue::Kind::String);
  EXPECT_EQ(page->last_seq.text, "9-abc");

  struct Case {
    const char* name;
    std::string body;
  };
  // Keys past the first sixteen of an object are checked too.
  std::string many_keys;
  // Puts the second `id` of the case below at place 22 of its object, after `id` and the twenty
  // fillers.
  for (int i = 0; i < 20; ++i) many_keys += "\"k" + std::to_string(i) + "\":1,";
  {
    // Keys the reader does not use may repeat.
    std::string repeats =
        R"({"results":[{"seq":1,"seq":2,"id":"a","changes":[{"rev":"1-a","x":1,"x":2}]}],"pending":0,"pending":1,"last_seq":1})";
    // `seq`, `pending` and `x` are not used by the reader. The cases below refuse repeats of keys
    // that it does use.
    auto repeated = parse_changes_page(repeats);
    ASSERT_TRUE(repeated) << repeated.error().message();
    EXPECT_EQ(repeated->live, (std::vector<DocRev>{{"a", "1-a"}}));
  }
  // One bad row or key refuses the whole page. With `id` given twice, for instance, nothing would
  // say which document the row means.
  const Case bad[] = {
      {"repeated key in a row", R"({"results":[{"id":"a","changes":[],"id":"b"}],"last_seq":1})"},
      {"repeated deleted in a row", R"({"results":[{"id":"a","deleted":true,"deleted":false}],"last_seq":1})"},
      {"repeated results", R"({"results":[],"results":[{"id":"a"}],"last_seq":1})"},
      {"repeated key in a change", R"({"results":[{"id":"a","changes":[{"rev":"1-a","rev":"2-b"}]}],"last_seq":1})"},
      {"repeated key after sixteen others",
       R"({"results":[{"id":"a",)" + many_keys + R"("id":"b"}],"last_seq":1})"},
      {"not json", "{nope"},
      {"no last_seq", R"({"results":[]})"},
      {"no results", R"({"last_seq":1})"},
      {"results not a list", R"({"results":{},"last_seq":1})"},
      {"repeated key", R"({"results":[],"last_seq":1,"last_seq":2})"},
      {"row without id", R"({"results":[{"changes":[]}],"last_seq":1})"},
      {"deleted not boolean", R"({"results":[{"id":"a","deleted":"yes"}],"last_seq":1})"},
      {"change without rev", R"({"results":[{"id":"a","changes":[{}]}],"last_seq":1})"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    // The table is const, so the parser gets a string of its own.
    std::string text = c.body;
    EXPECT_FALSE(parse_changes_page(text));
  }
}

// The first page fills the limit of 2 and leaves as a batch at once. The second brings just `c`,
// which waits in the buffer until the empty page ends the feed.
TEST(Batcher, IntegerSequencesGiveBatchesAndALogRecordPerPage) {
  TempDir state;
  FakeCouch couch({FakeCouchDb{"orders", {page(live_rows({"a", "b"}), "3"), page(live_rows({"c"}), "5")}, {}}});
  const BatcherRun run = run_batcher(couch, "orders", 2, state);

  // A page shorter than the limit does not end the reading: a third request follows and finds
  // nothing.
  EXPECT_EQ(couch.changes_targets(), (std::vector<std::string>{"/orders/_changes?since=0&limit=2",
                                                               "/orders/_changes?since=3&limit=2",
                                                               "/orders/_changes?since=5&limit=2"}));
  ASSERT_EQ(run.batches.size(), 2u);
  EXPECT_EQ(ids_of(run.batches[0]), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(run.batches[0].since_query_value, "0");
  EXPECT_EQ(run.batches[0].last_seq, "3");
  EXPECT_EQ(run.batches[0].loop_id, 0u);
  EXPECT_EQ(run.batches[0].doc_ids[0].rev, "1-a");
  EXPECT_EQ(ids_of(run.batches[1]), (std::vector<std::string>{"c"}));
  // The batch keeps the `since` of the page that brought `c`, not the 5 of the closing request.
  EXPECT_EQ(run.batches[1].since_query_value, "3");
  EXPECT_EQ(run.batches[1].last_seq, "0");  // the empty page's last_seq
  EXPECT_EQ(run.batches[1].loop_id, 1u);
  EXPECT_TRUE(run.finished().feed_complete);

  const YAML::Node log = run.changes_log();
  ASSERT_TRUE(log.IsSequence());
  // One record per page read, the empty closing page included, so there is one more record than
  // there are batches.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["loop_id"].as<int>(), 0);
  EXPECT_EQ(log[0]["since"].as<int>(), 0);
  EXPECT_EQ(log[0]["limit"].as<int>(), 2);
  EXPECT_EQ(log[0]["docs_id"][1]["id"].as<std::string>(), "b");
  EXPECT_EQ(log[0]["docs_id"][1]["rev"].as<std::string>(), "1-b");
  EXPECT_EQ(log[1]["loop_id"].as<int>(), 1);
  EXPECT_EQ(log[1]["since"].as<int>(), 3);
  EXPECT_EQ(log[2]["since"].as<int>(), 5);
  EXPECT_EQ(log[2]["docs_id"].size(), 0u);
}

// The same sequence appears in two forms: percent-encoded in requests and batches, raw in the log.
// The slash in the database name is encoded as well, so the name stays one segment of both the URL
// and the log path.
TEST(Batcher, StringSequencesAreEncodedInRequestsAndBatches) {
  TempDir state;
  const std::string seq1 = R"("2-g1AAAA/x+y")";
  const std::string seq2 = R"("4-g1BB=z")";
  FakeCouch couch({FakeCouchDb{"a/b", {page(live_rows({"x"}), seq1), page(live_rows({"y"}), seq2),
                                       page("", seq2)}, {}}});
  const BatcherRun run = run_batcher(couch, "a/b", 1, state);

  EXPECT_EQ(couch.changes_targets(), (std::vector<std::string>{"/a%2Fb/_changes?since=0&limit=1",
                                                               "/a%2Fb/_changes?since=2-g1AAAA%2Fx%2By&limit=1",
                                                               "/a%2Fb/_changes?since=4-g1BB%3Dz&limit=1"}));
  ASSERT_EQ(run.batches.size(), 2u);
  EXPECT_EQ(run.batches[0].since_query_value, "0");
  EXPECT_EQ(run.batches[0].last_seq, "2-g1AAAA%2Fx%2By");
  EXPECT_EQ(run.batches[1].since_query_value, "2-g1AAAA%2Fx%2By");
  EXPECT_EQ(run.batches[1].last_seq, "4-g1BB%3Dz");
  // The log directory carries the encoded name; the since stays the raw string.
  EXPECT_NE(run.log_path.find("/a%2Fb/changes_log.yaml"), std::string::npos);
  const YAML::Node log = run.changes_log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1]["since"].as<std::string>(), "2-g1AAAA/x+y");
}

// "", "." and ".." would name the cluster root or an empty segment in the
// URL: such a database is never requested and has no log.
TEST(Batcher, ANameThatWouldActAsPathSyntaxIsNeverRequested) {
  for (const std::string db : {"", ".", ".."}) {
    SCOPED_TRACE(db);
    TempDir state;
    LogCapture capture;
    FakeCouch couch({FakeCouchDb{db, {page(live_rows({"a"}), "1")}, {}}});
    const BatcherRun run = run_batcher(couch, db, 1, state);
    // Only the reading is skipped. run_batcher has already checked that the router heard a start
    // and a finish.
    EXPECT_TRUE(couch.requests().empty());
    EXPECT_TRUE(run.batches.empty());
    EXPECT_FALSE(run.finished().feed_complete);
    // Not even a directory is made for the task.
    EXPECT_TRUE(std::filesystem::is_empty(state.path()));
  }
}

TEST(Batcher, DeletedRowsEmptyChangesAndDesignPrefix) {
  TempDir state;
  // Two deleted rows, one of them a design document: neither kind may reach a batch.
  const std::string deleted = R"({"id":"d1","deleted":true,"changes":[{"rev":"2-a"}]},)"
                              R"({"id":"_design/gone","deleted":true,"changes":[{"rev":"2-b"}]})";
  // The slash decides: `_design/` is a design document and `_design` is data.
  const std::string mixed = R"({"id":"_design/","changes":[{"rev":"1-d"}]},{"id":"_design","changes":[{"rev":"1-e"}]},)"
                            R"({"id":"norev","changes":[]},{"id":"bare"})";
  FakeCouch couch({FakeCouchDb{"db", {page(deleted, "2"), page(mixed, "6")}, {}}});
  const BatcherRun run = run_batcher(couch, "db", 10, state);

  // The limit of 10 is not reached, so both batches are what remained at the end, with data sent
  // before design.
  ASSERT_EQ(run.batches.size(), 2u);
  EXPECT_EQ(run.batches[0].doc_type, DocType::Data);
  EXPECT_EQ(run.batches[0].doc_ids, (std::vector<DocRev>{{"_design", "1-e"}, {"norev", ""}, {"bare", ""}}));
  EXPECT_EQ(run.batches[1].doc_type, DocType::Design);
  EXPECT_EQ(run.batches[1].doc_ids, (std::vector<DocRev>{{"_design/", "1-d"}}));

  const YAML::Node log = run.changes_log();
  // The page of deleted rows, the mixed page and the empty one that closes the feed.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["docs_id"].size(), 0u);  // a page of only deleted rows
  EXPECT_EQ(log[1]["docs_id"].size(), 4u);  // design and data alike, in feed order
  EXPECT_EQ(log[1]["docs_id"][0]["id"].as<std::string>(), "_design/");
  EXPECT_EQ(log[1]["docs_id"][2]["rev"].as<std::string>(), "");
}

TEST(Batcher, DesignDocumentsGoInSlicesOfTheLimitAsTheyReachIt) {
  TempDir state;
  // Seven rows although the limit is 2, so one page has to fill several batches. Its five design
  // documents make two batches of two and leave `_design/e` over.
  std::vector<std::string> first = {"d1", "_design/a", "_design/b", "d2", "_design/c", "_design/d", "_design/e"};
  FakeCouch couch({FakeCouchDb{"db", {page(live_rows(first), "7"), page(live_rows({"d3"}), "8")}, {}}});
  const BatcherRun run = run_batcher(couch, "db", 2, state);

  struct Expected {
    std::vector<std::string> ids;
    DocType type;
    const char* since;
    const char* last_seq;
  };
  // The design documents of the first page go as soon as they fill a batch;
  // the rest of each kind at the end. Data and design share the loop ids.
  const std::vector<Expected> expected = {
      {{"d1", "d2"}, DocType::Data, "0", "7"},
      {{"_design/a", "_design/b"}, DocType::Design, "0", "7"},
      {{"_design/c", "_design/d"}, DocType::Design, "0", "7"},
      // The feed ends with an empty page whose last_seq is "0".
      {{"d3"}, DocType::Data, "7", "0"},
      {{"_design/e"}, DocType::Design, "7", "0"},
  };
  ASSERT_EQ(run.batches.size(), expected.size());
  for (std::size_t i = 0; i < run.batches.size(); ++i) {
    SCOPED_TRACE(i);
    // Ids run from 0 in the order of sending, across both kinds.
    EXPECT_EQ(run.batches[i].loop_id, i);
    EXPECT_EQ(ids_of(run.batches[i]), expected[i].ids);
    EXPECT_EQ(run.batches[i].doc_type, expected[i].type);
    // For a remainder this is not where each document was read: `_design/e` came with the page
    // asked from 0 but leaves with `since` 7.
    EXPECT_EQ(run.batches[i].since_query_value, expected[i].since);
    EXPECT_EQ(run.batches[i].last_seq, expected[i].last_seq);
  }
  EXPECT_EQ(run.finished().batch_counter, expected.size());
}

// Each page brings exactly the limit of 2, so each fills one batch. Held to the end, they would
// carry the closing page's sequence instead of their own.
TEST(Batcher, AFeedOfDesignDocumentsIsNotHeldToItsEnd) {
  TempDir state;
  std::vector<HttpReply> pages;
  for (int i = 0; i < 30; ++i) {
    const std::string n = std::to_string(i);
    pages.push_back(page(live_rows({"_design/a" + n, "_design/b" + n}), std::to_string(i + 1)));
  }
  FakeCouch couch({FakeCouchDb{"db", pages, {}}});
  const BatcherRun run = run_batcher(couch, "db", 2, state);
  // Nothing is left over, so the closing empty page adds no batch.
  ASSERT_EQ(run.batches.size(), 30u);
  for (std::size_t i = 0; i < run.batches.size(); ++i) {
    SCOPED_TRACE(i);
    // Each batch left with the page that filled it, not at the feed's end.
    EXPECT_EQ(run.batches[i].last_seq, std::to_string(i + 1));
    EXPECT_EQ(run.batches[i].doc_ids.size(), 2u);
  }
}

// An empty first page is a complete feed, not a failure: the finish says so, with a counter of 0.
TEST(Batcher, EmptyFeedSendsNothingAndLogsOneRecord) {
  TempDir state;
  LogCapture capture;
  FakeCouch couch({FakeCouchDb{"empty", {page("", "0")}, {}}});
  const BatcherRun run = run_batcher(couch, "empty", 5, state);

  EXPECT_EQ(couch.changes_targets(), (std::vector<std::string>{"/empty/_changes?since=0&limit=5"}));
  EXPECT_TRUE(run.batches.empty());
  EXPECT_EQ(run.finished().batch_counter, 0u);
  EXPECT_TRUE(run.finished().feed_complete);
  const YAML::Node log = run.changes_log();
  ASSERT_EQ(log.size(), 1u);
  // The field is an empty list, not null, so a reader of the log can go through it without a
  // special case.
  EXPECT_TRUE(log[0]["docs_id"].IsSequence());
  EXPECT_EQ(log[0]["docs_id"].size(), 0u);
  EXPECT_TRUE(has_line_starting(capture, "INFO workers: changes thread finished by normal completion db=empty"));
}

TEST(Batcher, AnErrorEndsTheReadingButSendsWhatWasBuffered) {
  struct Case {
    const char* name;
    std::vector<HttpReply> failure;
    std::string event;
    // Includes the good first page, so one failed request makes 2.
    std::size_t requests;
  };
  // A reply that breaks off in its body is not sent for again, unlike a closed connection: the
  // second truncated reply stays unused and the count is 2.
  const Case cases[] = {
      {"status 500", {HttpReply::json(500, R"({"error":"internal"})")}, "ERROR workers: _changes HTTP error db=db", 2},
      {"invalid json", {HttpReply::json(200, "{\"results\":[,")}, "ERROR workers: _changes JSON parse failed db=db", 2},
      {"missing last_seq", {HttpReply::json(200, R"({"results":[]})")}, "ERROR workers: _changes JSON parse failed db=db",
       2},
      // The client sends once more on a fresh connection when a kept-alive one
      // closes; both attempts fail here.
      {"connection closed", {HttpReply::close(), HttpReply::close()}, "ERROR workers: _changes request failed db=db", 3},
      {"body cut short", {HttpReply::truncated(200, R"({"results":[)"), HttpReply::truncated(200, R"({"results":[)")},
       "ERROR workers: _changes body read failed db=db", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir state;
    LogCapture capture;
    // With a limit of 10 these three rows are still buffered when the next page fails, so the
    // batches below show that the failure did not lose them.
    std::vector<HttpReply> script = {page(live_rows({"a", "_design/x", "b"}), "3")};
    script.insert(script.end(), c.failure.begin(), c.failure.end());
    FakeCouch couch({FakeCouchDb{"db", script, {}}});
    const BatcherRun run = run_batcher(couch, "db", 10, state);

    EXPECT_TRUE(has_line_starting(capture, c.event));
    EXPECT_EQ(couch.changes_targets().size(), c.requests);  // the failed page is not asked for again
    ASSERT_EQ(run.batches.size(), 2u);
    EXPECT_EQ(ids_of(run.batches[0]), (std::vector<std::string>{"a", "b"}));
    // The last page that was read in full gives the sequence; the failed one has none to offer.
    EXPECT_EQ(run.batches[0].last_seq, "3");
    EXPECT_EQ(ids_of(run.batches[1]), (std::vector<std::string>{"_design/x"}));
    EXPECT_EQ(run.finished().batch_counter, 2u);
    // Tells the router that the batches, though sent, do not cover the feed to its end.
    EXPECT_FALSE(run.finished().feed_complete);
    // The failed page leaves no log record.
    EXPECT_EQ(run.changes_log().size(), 1u);
  }
}

TEST(Batcher, AStopRequestStillSendsBufferedDocuments) {
  // The stop arrives while the first page is being answered: the page is
  // used, and no second page is asked for.
  for (const bool close_channel : {true, false}) {
    SCOPED_TRACE(close_channel ? "stop channel closed" : "stop message");
    TempDir state;
    LogCapture capture;
    // The server's handler needs the sender before the channel exists. It therefore holds this
    // shared slot, which is filled once the channel is made and before the batcher sends its first
    // request.
    auto stop = std::make_shared<Sender<StopSignal>>();
    const std::string rows = live_rows({"a", "_design/x", "b"});
    // The server stops the batcher before it answers the first page.
    test::TestHttpServer front([stop, close_channel, rows](const test::HttpExchange&) {
      // Dropping the sender closes the channel, which has to work like a stop message.
      if (close_channel) {
        stop->reset();
      } else {
        (void)stop->try_send(StopSignal{});
      }
      return page(rows, "3");
    });
    // Set up by hand, not through run_batcher, because that helper keeps the stop sender to
    // itself.
    auto [router_tx, router_rx] = make_channel<RouterMessage>(kRoomy);
    auto [batch_tx, batch_rx] = make_channel<Batch>(kRoomy);
    auto [stop_tx, stop_rx] = make_channel<StopSignal>(1);
    *stop = std::move(stop_tx);
    OptionProfile options;
    options.retry_attempts = 0;
    auto request = RequestConfig::from_cluster(Cluster{"main", front.url()}, options, std::nullopt);
    ASSERT_TRUE(request);
    // The limit of 10 is above the three rows, so nothing is sent before the stop takes effect.
    BatcherInputs inputs{"db", Uuid::new_v4(), *request, fixed_limit(10), std::move(router_tx), std::move(batch_tx),
                         std::move(stop_rx), state.path(), {}};
    run_awaitable(run_changes(std::move(inputs)));

    EXPECT_EQ(front.request_count(), 1u);
    // The remainders leave in the same order as at a normal end, data first and then design.
    auto data = batch_rx.try_receive();
    auto design = batch_rx.try_receive();
    ASSERT_TRUE(data && design);
    EXPECT_EQ(ids_of(*data), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(ids_of(*design), (std::vector<std::string>{"_design/x"}));
    // Two batches and no more, which is also what the finish reports as its counter.
    EXPECT_FALSE(batch_rx.try_receive());
    auto started = router_rx.try_receive();
    auto finished = router_rx.try_receive();
    ASSERT_TRUE(started && finished);
    EXPECT_TRUE(std::holds_alternative<BatcherStarted>(*started));
    ASSERT_TRUE(std::holds_alternative<BatcherFinished>(*finished));
    EXPECT_EQ(std::get<BatcherFinished>(*finished).batch_counter, 2u);
    // The page was used in full, but the feed was not read to its end.
    EXPECT_FALSE(std::get<BatcherFinished>(*finished).feed_complete);
    EXPECT_TRUE(has_line_starting(capture, "INFO workers: changes thread finished by stop request db=db"));
    EXPECT_TRUE(has_line_starting(capture, "TRACE workers: requested to stop batcher threat db=db"));
  }
}

}  // namespace
}  // namespace dravik

namespace dravik {
namespace {

// An incremental layer reads from its base's sequence and keeps the
// deletions; an id that changes again while the feed is read is pending in
// one buffer only, so the batches' loop ids keep its changes in feed order.
TEST(Batcher, AnIncrementalLayerReadsFromItsBaseAndKeepsEachIdsNewestChange) {
  TempDir state;
  const std::string first = R"({"id":"a","changes":[{"rev":"2-a"}]},)"
                            R"({"id":"b","deleted":true,"changes":[{"rev":"3-b"}]},)"
                            R"({"id":"c","changes":[{"rev":"1-c"}]},)"
                            R"({"id":"_design/v","deleted":true,"changes":[{"rev":"4-v"}]})";
  const std::string second = R"({"id":"a","deleted":true,"changes":[{"rev":"3-a"}]},)"
                             R"({"id":"b","changes":[{"rev":"4-b"}]})";
  FakeCouch couch({FakeCouchDb{"db", {page(first, "11"), page(second, "13"), page("", "13")}, {}}});
  const BatcherRun run = run_batcher(couch, "db", 10, state, [](BatcherInputs& in) {
    in.since = SequenceValue{SequenceValue::Kind::Number, "7"};
    in.record_deletions = true;
  });
  ASSERT_FALSE(couch.changes_targets().empty());
  EXPECT_EQ(couch.changes_targets().front(), "/db/_changes?since=7&limit=10");
  ASSERT_EQ(run.batches.size(), 2u);
  EXPECT_EQ(run.batches[0].doc_type, DocType::Data);
  EXPECT_EQ(run.batches[0].doc_ids, (std::vector<DocRev>{{"c", "1-c"}, {"b", "4-b"}}));
  EXPECT_EQ(run.batches[0].since_query_value, "7");
  EXPECT_EQ(run.batches[1].doc_type, DocType::Deleted);
  EXPECT_EQ(run.batches[1].doc_ids, (std::vector<DocRev>{{"_design/v", "4-v"}, {"a", "3-a"}}));
  EXPECT_GT(run.batches[1].loop_id, run.batches[0].loop_id);
  EXPECT_TRUE(run.finished().feed_complete);
  EXPECT_EQ(run.finished().last_seq, "13");
}

// A live row after its deletion was already sent goes into a later batch;
// and a full backup (no deletions kept) sends no deletions batch at all.
TEST(Batcher, ChangesSplitOverSentBatchesStayInFeedOrder) {
  const std::string live = R"({"id":"d0","changes":[{"rev":"3-x"}]})";
  for (const bool record : {true, false}) {
    SCOPED_TRACE(record);
    TempDir state;
    std::vector<HttpReply> pages;
    // Ten deletions fill a deletions batch at a limit of one.
    for (int i = 0; i < 10; ++i) {
      const std::string row = R"({"id":"d)" + std::to_string(i) + R"(","deleted":true,"changes":[{"rev":"2-x"}]})";
      pages.push_back(page(row, std::to_string(i + 1)));
    }
    pages.push_back(page(live, "12"));
    pages.push_back(page("", "12"));
    FakeCouch couch({FakeCouchDb{"db", pages, {}}});
    const BatcherRun run = run_batcher(couch, "db", 1, state, [record](BatcherInputs& in) { in.record_deletions = record; });
    std::vector<DocType> types;
    for (const auto& b : run.batches) types.push_back(b.doc_type);
    EXPECT_EQ(types, record ? (std::vector<DocType>{DocType::Deleted, DocType::Data})
                            : (std::vector<DocType>{DocType::Data}));
    ASSERT_FALSE(run.batches.empty());
    EXPECT_EQ(run.batches.back().doc_ids, (std::vector<DocRev>{{"d0", "3-x"}}));
    if (record) {
      EXPECT_EQ(run.batches.front().doc_ids.size(), 10u);
    }
  }
}

}  // namespace
}  // namespace dravik

namespace dravik {
namespace {

// The documents left at the feed's end are cut for the workers to fetch
// side by side, in feed order, never into batches of fewer than the minimum.
TEST(Batcher, TheRestAtTheEndIsSplitForTheWorkers) {
  const struct {
    std::size_t docs;
    std::uint32_t split;
    std::vector<std::size_t> sizes;
  } cases[] = {
      {1000, 4, {250, 250, 250, 250}},
      {300, 4, {150, 150}},
      {200, 4, {200}},
      {1000, 1, {1000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.docs << " documents, " << c.split << " workers");
    TempDir state;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < c.docs; ++i) ids.push_back(fmt::format("d{:05}", i));
    FakeCouch couch({FakeCouchDb{"db", {page(live_rows(ids), "9")}, {}}});
    const BatcherRun run = run_batcher(couch, "db", 5000, state, [&](BatcherInputs& in) { in.split_the_rest = c.split; });
    std::vector<std::size_t> sizes;
    std::vector<std::string> all;
    for (const auto& b : run.batches) {
      sizes.push_back(b.doc_ids.size());
      for (const auto& d : b.doc_ids) all.push_back(d.id);
    }
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(all, ids);
    for (std::size_t i = 1; i < run.batches.size(); ++i) EXPECT_GT(run.batches[i].loop_id, run.batches[i - 1].loop_id);
  }
}

}  // namespace
}  // namespace dravik

namespace dravik {
namespace {

// A layer's mark is started with the first page: made once whatever the
// batches, waited for before the first batch, and before the reading ends
// even when no batch follows, so that the database's summary is never
// written while the mark still is. A refused mark sends nothing.
TEST(Batcher, AMarkStartedWithTheFirstPageEndsBeforeTheReading) {
  const struct {
    const char* name;
    bool rows;
    bool refused;
    std::size_t batches;
    bool complete;
  } cases[] = {
      {"rows, marked", true, false, 2, true},
      {"no rows, marked", false, false, 0, true},
      {"rows, refused", true, true, 0, false},
      {"no rows, refused", false, true, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir state;
    std::vector<HttpReply> pages;
    if (c.rows) {
      pages.push_back(page(live_rows({"d0", "d1", "d2"}), "3"));
      pages.push_back(page(live_rows({"d3", "d4", "d5"}), "6"));
    }
    pages.push_back(page("", "6"));
    FakeCouch couch({FakeCouchDb{"db", pages, {}}});
    auto events = std::make_shared<std::vector<std::string>>();
    auto [router_tx, router_rx] = make_channel<RouterMessage>(kRoomy);
    auto [batch_tx, batch_rx] = make_channel<Batch>(kRoomy);
    auto [stop_tx, stop_rx] = make_channel<StopSignal>(1);
    BatcherInputs inputs{"db", Uuid::new_v4(), request_for(couch), fixed_limit(2), std::move(router_tx),
                         std::move(batch_tx), std::move(stop_rx), state.path(), {}};
    inputs.mark_while_reading = true;
    // The mark takes longer than reading the fake's feed does: a reading
    // that did not wait for it would end first.
    inputs.before_first_batch = [events, refused = c.refused]() -> boost::asio::awaitable<Status> {
      events->push_back("mark started");
      boost::asio::steady_timer slow(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(50));
      co_await slow.async_wait(boost::asio::use_awaitable);
      events->push_back("mark ended");
      if (refused) co_return Error(ErrorKind::Io, "refused");
      co_return Status{};
    };
    run_awaitable([&]() -> boost::asio::awaitable<void> {
      co_await run_changes(std::move(inputs));
      events->push_back("reading ended");
    }());
    EXPECT_EQ(*events, (std::vector<std::string>{"mark started", "mark ended", "reading ended"}));
    std::size_t batches = 0;
    while (batch_rx.try_receive()) ++batches;
    EXPECT_EQ(batches, c.batches);
    std::optional<RouterMessage> last;
    while (auto m = router_rx.try_receive()) last = std::move(*m);
    ASSERT_TRUE(last && std::holds_alternative<BatcherFinished>(*last));
    EXPECT_EQ(std::get<BatcherFinished>(*last).feed_complete, c.complete);
  }
}

}  // namespace
}  // namespace dravik

namespace dravik {
namespace {

// A live row whose id is deleted while it waits leaves its buffer: it no
// longer counts towards the page limit, and the batch holds only the rows
// still live, in feed order; the id goes with the deletions. An id read
// live twice and then deleted leaves both rows.
TEST(Batcher, RowsDeletedWhilePendingLeaveTheirBatchAndItsCount) {
  TempDir state;
  const std::string first = R"({"id":"a","changes":[{"rev":"1-a"}]},)"
                            R"({"id":"b","changes":[{"rev":"1-b"}]})";
  const std::string second = R"({"id":"a","changes":[{"rev":"2-a"}]},)"
                             R"({"id":"a","deleted":true,"changes":[{"rev":"3-a"}]},)"
                             R"({"id":"c","changes":[{"rev":"1-c"}]})";
  const std::string third = R"({"id":"d","changes":[{"rev":"1-d"}]})";
  FakeCouch couch({FakeCouchDb{"db", {page(first, "2"), page(second, "5"), page(third, "6"), page("", "6")}, {}}});
  // Four rows were read live by the second page; with "a"'s two gone,
  // two are pending, below the limit of three until "d" comes.
  const BatcherRun run = run_batcher(couch, "db", 3, state, [](BatcherInputs& in) { in.record_deletions = true; });
  ASSERT_EQ(run.batches.size(), 2u);
  EXPECT_EQ(run.batches[0].doc_type, DocType::Data);
  EXPECT_EQ(run.batches[0].doc_ids, (std::vector<DocRev>{{"b", "1-b"}, {"c", "1-c"}, {"d", "1-d"}}));
  EXPECT_EQ(run.batches[0].last_seq, "6");
  EXPECT_EQ(run.batches[1].doc_type, DocType::Deleted);
  EXPECT_EQ(run.batches[1].doc_ids, (std::vector<DocRev>{{"a", "3-a"}}));
}

// Once most of a buffer's rows are emptied it is packed, and the rows left
// are found again where they moved: "a", read live twice, is deleted after
// the pack, and both its rows go.
TEST(Batcher, ABufferPackedAfterManyDeletionsStillFindsItsRows) {
  TempDir state;
  const auto row = [](const char* id, const char* rev, bool deleted) {
    return fmt::format(R"({{"id":"{}",{}"changes":[{{"rev":"{}"}}]}})", id, deleted ? R"("deleted":true,)" : "", rev);
  };
  const std::string first = row("a", "1-a", false) + "," + row("b", "1-b", false) + "," + row("c", "1-c", false) + "," +
                            row("d", "1-d", false);
  const std::string second = row("a", "2-a", false) + "," + row("b", "2-b", true) + "," + row("c", "2-c", true) + "," +
                             row("d", "2-d", true);
  const std::string third = row("a", "3-a", true) + "," + row("e", "1-e", false);
  FakeCouch couch({FakeCouchDb{"db", {page(first, "4"), page(second, "8"), page(third, "10"), page("", "10")}, {}}});
  const BatcherRun run = run_batcher(couch, "db", 10, state, [](BatcherInputs& in) { in.record_deletions = true; });
  ASSERT_EQ(run.batches.size(), 2u);
  EXPECT_EQ(run.batches[0].doc_ids, (std::vector<DocRev>{{"e", "1-e"}}));
  EXPECT_EQ(run.batches[1].doc_type, DocType::Deleted);
  EXPECT_EQ(run.batches[1].doc_ids, (std::vector<DocRev>{{"b", "2-b"}, {"c", "2-c"}, {"d", "2-d"}, {"a", "3-a"}}));
}

}  // namespace
}  // namespace dravik
