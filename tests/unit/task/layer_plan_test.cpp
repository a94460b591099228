#include "task/chain.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "format/backup_layout.h"
#include "support/fake_transport.h"
#include "support/run_awaitable.h"
#include "target/memory/memory_store.h"

namespace dravik {
namespace {

using namespace std::chrono_literals;
using testing::run_awaitable;

const Timestamp kDay0 = std::chrono::sys_days{std::chrono::year{2027} / 1 / 1} + 1h;
constexpr const char* kCluster = "http://127.0.0.1:5984";
constexpr const char* kHead = "nightly/incr-20270103T010000Z-00000003/orders";
constexpr const char* kFull = "nightly/full-20270101T010000Z-00000001/orders";

// A destination whose root is "root" in a memory store, a job's chain of one
// full and one incremental layer of "orders", and a cluster whose database
// information is scripted.
struct Chain {
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  ObjectStoreClient destination{store, "mem://b/root", "root"};
  std::string db_info = R"({"update_seq":"12-g1AAAA","instance_start_time":"0"})";
  std::shared_ptr<test::FakeTransport> couch = test::fake_transport([this](const http::Request& r) {
    if (r.url == std::string(kCluster) + "/orders") return Result<http::Response>(test::http_response(200, db_info));
    return Result<http::Response>(test::http_response(404, "{}"));
  });
  RequestConfig request{"main", std::string(kCluster) + "/", couch};

  void put(const std::string& key, const std::string& text) {
    ASSERT_TRUE(run_awaitable(store->async_put(*ObjectKey::parse(key), std::make_shared<const std::string>(text))).ok());
  }
  void put_layer(const std::string& folder, std::optional<std::string> base, std::string last_seq, bool complete) {
    BackupSummary s;
    s.database_name = "orders";
    s.job_name = "nightly";
    s.sent_batches = 0;
    s.feed_complete = complete;
    s.objects.emplace();
    s.layer = LayerInfo{base.has_value(), base, folder, "0", std::move(last_seq), 0};
    put("root/" + folder + "/summary.yaml", summary_to_yaml(s));
  }
  ChainRecord record() const {
    return ChainRecord{"nightly", "orders", kCluster, kHead, "12-g1AAAA", "2027-01-03T01:00:00Z",
                       "2027-01-01T01:00:00Z", std::nullopt};
  }
  void put_record(const ChainRecord& r) { put("root/dravik-chains/nightly/orders.yaml", chain_record_to_yaml(r)); }
  void put_whole_chain() {
    put_layer(kFull, std::nullopt, "5-g1AAAA", true);
    put_layer(kHead, kFull, "12-g1AAAA", true);
    put_record(record());
  }

  LayerDecision plan(Timestamp at = kDay0 + 72h) {
    ChainContext context;
    context.destination = &destination;
    context.base_resolver = [](const std::string&) { return std::string("mem://b/root/nightly"); };
    context.target_url = "mem://b/root";
    context.request = &request;
    context.job_name = "nightly";
    context.full_every_secs = 7 * 86400;
    context.run_started = at;
    context.task = *Uuid::parse("0badc0de-0000-4000-8000-000000000009");
    return run_awaitable(plan_layer(context, "orders"));
  }
};

TEST(PlanLayer, ContinuesTheChainFromItsHead) {
  Chain chain;
  chain.put_whole_chain();
  chain.db_info = R"({"update_seq":"13-g1AAAB","instance_start_time":"0"})";
  const LayerDecision d = chain.plan();
  ASSERT_FALSE(d.full_reason) << *d.full_reason;
  EXPECT_FALSE(d.unchanged);
  EXPECT_TRUE(d.write.info.incremental);
  EXPECT_EQ(d.write.info.base, kHead);
  EXPECT_EQ(d.write.info.since, "12-g1AAAA");
  EXPECT_EQ(d.since.text, "12-g1AAAA");
  EXPECT_EQ(d.segment, "incr-20270104T010000Z-0badc0de");
  EXPECT_EQ(d.write.info.folder, "nightly/incr-20270104T010000Z-0badc0de/orders");
  EXPECT_EQ(d.write.record_key, "root/dravik-chains/nightly/orders.yaml");
  // The chain keeps the time of its full backup.
  EXPECT_EQ(d.write.record.full_run_started, "2027-01-01T01:00:00Z");
  EXPECT_EQ(d.write.record.head_run_started, "2027-01-04T01:00:00Z");
  EXPECT_EQ(d.write.record.cluster_url, kCluster);
  // The cluster's sequence is the base's: nothing to read, and no layer to
  // write, so the decision describes none.
  chain.db_info = R"({"update_seq":"12-g1AAAA"})";
  const LayerDecision same = chain.plan();
  ASSERT_FALSE(same.full_reason) << *same.full_reason;
  EXPECT_TRUE(same.unchanged);
  EXPECT_EQ(same.segment, "");
  EXPECT_EQ(same.write.record_key, "");
  EXPECT_FALSE(same.write.info.incremental);
  // A full backup is never skipped, whatever the sequence says.
  const LayerDecision full = chain.plan(kDay0 + 8 * 24h);
  EXPECT_FALSE(full.unchanged);
  ASSERT_TRUE(full.full_reason);
  EXPECT_EQ(full.segment, "full-20270109T010000Z-0badc0de");
  EXPECT_EQ(full.write.record_key, "root/dravik-chains/nightly/orders.yaml");
  EXPECT_EQ(full.write.record.full_run_started, "2027-01-09T01:00:00Z");
}

TEST(PlanLayer, StartsAFullBackupAndSaysWhy) {
  const struct {
    const char* name;
    std::function<void(Chain&)> change;
    const char* reason;
  } cases[] = {
      {"first run", [](Chain& c) { c.store = std::make_shared<MemoryStore>(); c.destination = ObjectStoreClient{c.store, "mem://b/root", "root"}; },
       "no earlier backup of the database by this job"},
      {"record unreadable", [](Chain& c) { c.put("root/dravik-chains/nightly/orders.yaml", "job_name: [\n"); },
       "the chain record does not read"},
      {"another cluster",
       [](Chain& c) {
         ChainRecord r = c.record();
         r.cluster_url = "http://elsewhere:5984";
         c.put_record(r);
       },
       "the chain's backups are of another cluster"},
      {"head removed", [](Chain& c) { c.store->erase("root/" + std::string(kHead) + "/summary.yaml"); },
       "the base nightly/incr-20270103T010000Z-00000003/orders is missing"},
      {"head incomplete", [](Chain& c) { c.put_layer(kHead, kFull, "12-g1AAAA", false); }, "is not complete"},
      {"full removed below the head", [](Chain& c) { c.store->erase("root/" + std::string(kFull) + "/summary.yaml"); },
       "the chain's layer nightly/full-20270101T010000Z-00000001/orders is missing"},
      {"head of another sequence", [](Chain& c) { c.put_layer(kHead, kFull, "9-other", true); },
       "is not the layer the chain names"},
      {"database created again", [](Chain& c) { c.db_info = R"({"update_seq":"3-g1AAAA"})"; },
       "the database was created again since its base (its sequence went back from 12 to 3)"},
      {"another instance",
       [](Chain& c) {
         ChainRecord r = c.record();
         r.database_instance = "1700000000001";
         c.put_record(r);
         c.db_info = R"({"update_seq":40,"instance_start_time":"1700000000002"})";
       },
       "another instance"},
      {"database gone", [](Chain& c) { c.db_info = "not json"; }, "the database's information cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Chain chain;
    chain.put_whole_chain();
    c.change(chain);
    const LayerDecision d = chain.plan();
    ASSERT_TRUE(d.full_reason);
    EXPECT_NE(d.full_reason->find(c.reason), std::string::npos) << *d.full_reason;
    EXPECT_FALSE(d.write.info.incremental);
    EXPECT_FALSE(d.write.info.base);
    EXPECT_EQ(d.since.text, "0");
    EXPECT_EQ(d.segment.rfind("full-", 0), 0u) << d.segment;
    EXPECT_EQ(d.write.record.full_run_started, "2027-01-04T01:00:00Z");
  }
}

TEST(PlanLayer, AChainOlderThanFullEveryStartsAgain) {
  Chain chain;
  chain.put_whole_chain();
  EXPECT_FALSE(chain.plan(kDay0 + 7 * 24h - 1s).full_reason);
  const LayerDecision d = chain.plan(kDay0 + 7 * 24h);
  ASSERT_TRUE(d.full_reason);
  EXPECT_NE(d.full_reason->find("full_every"), std::string::npos) << *d.full_reason;
}

TEST(LayeredResolver, PutsEachDatabaseInItsLayersFolder) {
  auto segments = std::make_shared<std::unordered_map<std::string, std::string>>();
  segments->emplace("orders", "incr-x");
  segments->emplace("unchanged", "");
  std::string rendered = "file:///srv/b/nightly";
  const TargetBaseResolver layered =
      layered_resolver([&](const std::string&) { return rendered; }, "file:///srv/b", segments);
  EXPECT_EQ(layered("orders"), "file:///srv/b/nightly/incr-x");
  EXPECT_EQ(layered("users"), "file:///srv/b/nightly");  // no layer: as the target renders it
  EXPECT_EQ(layered("unchanged"), "file:///srv/b/nightly");
  rendered = ".";
  EXPECT_EQ(layered("orders"), "file:///srv/b/incr-x");
  EXPECT_EQ(layered("unchanged"), ".");
}

TEST(SequenceNumber, ReadsTheLeadingNumber) {
  EXPECT_EQ(sequence_number("57-g1AAAA"), 57u);
  EXPECT_EQ(sequence_number("57"), 57u);
  EXPECT_EQ(sequence_number("g1AAAA"), std::nullopt);
  EXPECT_EQ(sequence_number(""), std::nullopt);
}

}  // namespace
}  // namespace dravik
