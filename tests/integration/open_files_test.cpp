// A run over more databases than the soft open-file limit allows at once: the
// program keeps a batches log open per database for the whole run, so it must
// claim the hard limit rather than lose logs and objects to "too many open
// files".
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/fake_couch.h"
#include "support/process.h"

namespace dravik {
namespace {

namespace fs = std::filesystem;

TEST(OpenFiles, RunOverMoreDatabasesThanTheSoftLimitLosesNothing) {
  if (test::run_command("command -v prlimit").exit_status != 0) GTEST_SKIP() << "prlimit is not installed";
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
  const auto run = test::run_command("DRAVIK_STATE_DIR='" + dir.path() + "/state' DRAVIK_LOG=info prlimit --nofile=64:4096 '" +
                                     DRAVIK_BINARY "' '" + config_path + "' '" + secrets_path + "' 2>&1");
  ASSERT_EQ(run.exit_status, 0) << run.out;
  EXPECT_EQ(run.out.find("failed to create batches log file"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("backup incomplete"), std::string::npos) << run.out;
  for (int i = 0; i < kDatabases; ++i) {
    SCOPED_TRACE(i);
    const fs::path summary = fs::path(dir.path()) / "backup" / ("db-" + std::to_string(i)) / "summary.yaml";
    ASSERT_TRUE(fs::exists(summary));
    const std::string text = test::read_file(summary.string());
    EXPECT_NE(text.find("saved_docs: 2"), std::string::npos) << text;
    EXPECT_NE(text.find("complete: true"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace dravik
