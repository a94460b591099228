// Faults on the CouchDB side that cost documents: bodies that are not JSON,
// errors that outlast the retries, a refusal that ends the run. The real
// program runs against pouchdb-server behind a fault-injecting proxy. What it
// could not back up must show: never counted as saved, listed as failed or
// missing or marked as cut short, the summary not complete, the run reported
// incomplete; and the process goes on to its next run.
#include <gtest/gtest.h>

#include "support/fault_run.h"

namespace dravik {
namespace {

using test::Fault;
using test::FaultRule;

struct LossyFault {
  const char* name;
  std::vector<FaultRule> rules;
  std::vector<std::string> logged;  ///< texts the first run must log
};

class CouchFaultLoss : public ::testing::TestWithParam<LossyFault> {
 protected:
  void SetUp() override {
    if (!couch_.skip.empty()) GTEST_SKIP() << couch_.skip;
    ASSERT_TRUE(couch_.server) << couch_.error;
  }
  test::SeededCouch& couch_ = test::seeded_couch();
};

TEST_P(CouchFaultLoss, LossIsReportedNeverCountedAsSaved) {
  const LossyFault& c = GetParam();
  test::FaultProxy proxy(couch_.server->url(), test::with_later_runs_held(c.rules));
  test::TempDir dir;
  test::ProgramSetup setup;
  setup.cluster_url = proxy.url();
  setup.target_value = "file://" + dir.path() + "/backup/{{ job.name }}";

  const test::ProgramRun run = test::run_until_second_start(dir, setup);
  const std::string context = run.output + "\n-- proxy --\n" + proxy.describe();
  ASSERT_TRUE(run.second_run_started) << context;
  EXPECT_TRUE(run.running_before_stop) << context;
  EXPECT_GE(test::faults_struck(proxy.log()), 1u) << "the fault never struck\n" << context;
  for (const auto& text : c.logged) EXPECT_NE(run.output.find(text), std::string::npos) << text << "\n" << context;

  const auto complete = test::expect_every_document_accounted(
      couch_.data, test::StoredObjects{dir.path() + "/backup/faulty", ""}, run);
  EXPECT_LT(complete.size(), couch_.data.live.size()) << context;
}

void PrintTo(const LossyFault& fault, std::ostream* os) { *os << fault.name; }

const std::string kBatchFailed = "WARN workers: batch processing error";

const LossyFault kLossy[] = {
    {"BulkGetTruncatedJsonSecond",
     {FaultRule::nth("POST", "/_bulk_get", 2, Fault::truncated_json())},
     {kBatchFailed + " batch_uuid=", "error decoding response body"}},
    {"BulkGetInvalidJsonSecond",
     {FaultRule::nth("POST", "/_bulk_get", 2, Fault::invalid_json())},
     {kBatchFailed + " batch_uuid=", "error decoding response body"}},
    {"ChangesTruncatedJsonSecond",
     {FaultRule::nth("GET", "/_changes", 2, Fault::truncated_json())},
     {"ERROR workers: _changes JSON parse failed db=db-"}},
    {"ChangesInvalidJsonThird",
     {FaultRule::nth("GET", "/_changes", 3, Fault::invalid_json())},
     {"ERROR workers: _changes JSON parse failed db=db-"}},
    // Every attempt of one database fails: the retries give up.
    {"BulkGet503BeyondRetries",
     {FaultRule::from("POST", "/db-2/_bulk_get", 1, Fault::answer(503))},
     {kBatchFailed, "failed doc ids detected while flushing summary task_uuid="}},
    {"Changes503BeyondRetries",
     {FaultRule::from("GET", "/db-3/_changes", 1, Fault::answer(503))},
     {"ERROR workers: _changes HTTP error db=db-3"}},
    // A refusal is fatal: the run is terminated, its summaries still written.
    {"BulkGetUnauthorizedThird",
     {FaultRule::nth("POST", "/_bulk_get", 3,
                     Fault::answer(401, R"({"error":"unauthorized"})", {{"Content-Type", "application/json"}}))},
     {"ERROR workers: fatal cloud error, sending Terminate via router batch_uuid=",
      "INFO app: task received TerminateTask from router", "task thread exiting (terminated)"}},
};

INSTANTIATE_TEST_SUITE_P(Faults, CouchFaultLoss, ::testing::ValuesIn(kLossy),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace dravik
