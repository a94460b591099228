// Faults on the CouchDB side that the client's retries absorb: error
// statuses, connections reset in the middle of a body, answers slower than
// the request time-out. The real program runs against pouchdb-server behind
// a fault-injecting proxy; every database must end completely backed up,
// with each document stored exactly once, and the process must go on to its
// next run.
#include <gtest/gtest.h>

#include "support/fault_run.h"

namespace dravik {
namespace {

using namespace std::chrono_literals;
using test::Fault;
using test::FaultRule;

struct RecoveredFault {
  const char* name;
  std::vector<FaultRule> rules;
};

class CouchFaultRecovery : public ::testing::TestWithParam<RecoveredFault> {
 protected:
  void SetUp() override {
    if (!couch_.skip.empty()) GTEST_SKIP() << couch_.skip;
    ASSERT_TRUE(couch_.server) << couch_.error;
  }
  test::SeededCouch& couch_ = test::seeded_couch();
};

TEST_P(CouchFaultRecovery, EveryDocumentLandsOnceAndTheNextRunStarts) {
  const RecoveredFault& c = GetParam();
  test::FaultProxy proxy(couch_.server->url(), test::with_later_runs_held(c.rules));
  test::TempDir dir;
  test::ProgramSetup setup;
  setup.cluster_url = proxy.url() + "/";
  setup.target_value = "file://" + dir.path() + "/backup/{{ job.name }}/";

  const test::ProgramRun run = test::run_until_second_start(dir, setup);
  const std::string context = run.output + "\n-- proxy --\n" + proxy.describe();
  ASSERT_TRUE(run.second_run_started) << context;
  EXPECT_TRUE(run.running_before_stop) << context;
  EXPECT_GE(test::faults_struck(proxy.log()), 1u) << "the fault never struck\n" << context;
  EXPECT_TRUE(test::faults_not_retried(proxy.log()).empty()) << "a request was not retried\n" << context;

  const auto complete = test::expect_every_document_accounted(
      couch_.data, test::StoredObjects{dir.path() + "/backup/faulty", ""}, run);
  EXPECT_EQ(complete.size(), couch_.data.live.size()) << context;
}

void PrintTo(const RecoveredFault& fault, std::ostream* os) { *os << fault.name; }

// Three attempts per request (two retries): a rule that strikes
// periodically is held to two hits, or with other requests in between one
// request's retries could be struck every time.
constexpr std::size_t kAbsorbable = 2;

const RecoveredFault kRecovered[] = {
    {"BulkGet503Every3rd", {FaultRule::every("POST", "/_bulk_get", 3, Fault::answer(503), kAbsorbable)}},
    {"BulkGet429Second",
     {FaultRule::nth("POST", "/_bulk_get", 2,
                     Fault::answer(429, R"({"error":"too_many_requests"})", {{"Content-Type", "application/json"}}))}},
    {"Changes503Second", {FaultRule::nth("GET", "/_changes", 2, Fault::answer(503))}},
    {"BulkGetResetMidBodyEvery4th", {FaultRule::every("POST", "/_bulk_get", 4, Fault::reset_mid_body(), kAbsorbable)}},
    {"ChangesResetMidBodyThird", {FaultRule::nth("GET", "/_changes", 3, Fault::reset_mid_body())}},
    // Slower than the configured request time-out of 1.5 s.
    {"BulkGetSlowerThanTimeoutSecond", {FaultRule::nth("POST", "/_bulk_get", 2, Fault::delayed(2500ms))}},
    {"ChangesSlowerThanTimeoutFirst", {FaultRule::nth("GET", "/_changes", 1, Fault::delayed(2500ms))}},
};

INSTANTIATE_TEST_SUITE_P(Faults, CouchFaultRecovery, ::testing::ValuesIn(kRecovered),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace dravik
