// A run over more databases than the open-file limit allows at once: run
// logs are open only while their database is backed up, so the files open at
// once follow the run's concurrency, never the size of the cluster. The
// program also claims the hard limit, for its connections and object files.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/fake_couch.h"
#include "support/process.h"

namespace dravik {
namespace {

namespace fs = std::filesystem;

class OpenFiles : public ::testing::TestWithParam<const char*> {};

TEST_P(OpenFiles, RunOverMoreDatabasesThanTheLimitLosesNothing) {
  if (test::run_command("command -v prlimit").exit_status != 0) GTEST_SKIP() << "prlimit is not installed";
  const std::string limits = GetParam();
  constexpr int kDatabases = 150;
  std::vector<test::FakeCouchDb> dbs;
  for (int i = 0; i < kDatabases; ++i) {
    const std::string name = "db-" + std::to_string(i);
    dbs.push_back({name, {test::HttpReply::json(200, test::changes_page(test::live_rows({"a", "b"}), "\"2-x\""))}, {}});
  }
  test::FakeCouch couch(std::move(dbs));
  test::TempDir dir;
  const std::string config = R"(
clusters:
  - name: local
    url: )" + couch.url() + R"(/
db_selectors:
  - name: all
    regex: [".*"]
targets:
  - name: out
    type: local
    value: "file://)" + dir.path() + R"(/backup/"
options:
  - name: default
    retry_attempts: 0
jobs:
  - name: many
    cluster: local
    target: out
    concurrency: 8
    workers: 4
    db_selector:
      - name: all
)";
  const std::string config_path = dir.write("config.yaml", config);
  const std::string secrets_path = dir.write("secrets.yaml", "[]\n");
  // 64 descriptors are far fewer than one batches log per database needs.
  const auto run = test::run_command("DRAVIK_STATE_DIR='" + dir.path() + "/state' DRAVIK_LOG=info prlimit --nofile=" +
                                     limits + " '" + DRAVIK_BINARY "' '" + config_path + "' '" + secrets_path + "' 2>&1");
  ASSERT_EQ(run.exit_status, 0) << run.out;
  EXPECT_EQ(run.out.find("failed to create batches log file"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("backup incomplete"), std::string::npos) << run.out;
  // One run: its logs are the one directory under the state root.
  const fs::path run_dir = fs::directory_iterator(fs::path(dir.path()) / "state")->path();
  for (int i = 0; i < kDatabases; ++i) {
    SCOPED_TRACE(i);
    const fs::path summary = fs::path(dir.path()) / "backup" / ("db-" + std::to_string(i)) / "summary.yaml";
    ASSERT_TRUE(fs::exists(summary));
    const std::string text = test::read_file(summary.string());
    EXPECT_NE(text.find("saved_docs: 2"), std::string::npos) << text;
    EXPECT_NE(text.find("complete: true"), std::string::npos) << text;
    const fs::path log = run_dir / ("db-" + std::to_string(i)) / "batches_log.yaml";
    ASSERT_TRUE(fs::exists(log));
    EXPECT_GT(fs::file_size(log), 0u);
  }
}

// Soft limit below the hard one (raised at start), and a hard limit as low.
INSTANTIATE_TEST_SUITE_P(Limits, OpenFiles, ::testing::Values("64:4096", "64:64"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                           return std::string(param.param).find(":4096") != std::string::npos ? "SoftLimit" : "HardLimit";
                         });

}  // namespace
}  // namespace dravik
