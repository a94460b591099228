// The operator's companion commands against a real CouchDB-compatible
// server: dravik-run runs one job now and says by its exit status how it
// went; dravik-check reads a configuration as a run would and, with
// --connect, asks the cluster.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include <nlohmann/json.hpp>

#include "support/peer_process.h"
#include "support/process.h"

namespace dravik {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSecrets =
    "- name: right\n  login: admin\n  pass: pw-right-1\n"
    "- name: wrong\n  login: admin\n  pass: pw-wrong-2\n";

class OperatorTools : public ::testing::Test {
 protected:
  void SetUp() override {
    couch_ = test::PouchdbServer::start();
    if (!couch_) GTEST_SKIP() << "pouchdb-server is not installed";
    ASSERT_TRUE(couch_->create_database("alpha").ok());
    ASSERT_TRUE(couch_->create_database("beta").ok());
    ASSERT_TRUE(couch_->put_document("alpha", "a1", R"({"n":1})").ok());
    ASSERT_TRUE(couch_->put_document("alpha", "a2", R"({"n":2})").ok());
    ASSERT_TRUE(couch_->put_document("beta", "b1", R"({"n":3})").ok());
    ASSERT_TRUE(couch_->create_admin("admin", "pw-right-1").ok());
  }

  // One job, "nightly", on a calendar timer that would not fire for hours.
  std::string write_config(const std::string& secret, const std::string& target_value) {
    const std::string config = R"(
clusters:
  - name: local
    url: )" + couch_->url() + R"(/
db_selectors:
  - name: all
    regex: ["^[a-z]"]
targets:
  - name: out
    type: local
    value: ')" + target_value + R"('
scheduler:
  - name: night
    type: OnCalendar
    value: "0 0 2 * * *"
options:
  - name: default
    retry_attempts: 0
jobs:
  - name: nightly
    cluster: local
    scheduler: night
    target: out
    secret: )" + secret + R"(
    db_selector:
      - name: all
)";
    secrets_ = dir_.write("secrets.yaml", kSecrets);
    return dir_.write("config.yaml", config);
  }

  test::CommandResult run_job(const std::string& config, const std::string& job = "nightly") {
    return test::run_command("env -u DRAVIK_LOG DRAVIK_LOG_STYLE=journal DRAVIK_STATE_DIR='" + dir_.path() +
                             "/state' timeout 120 '" DRAVIK_RUN_BINARY "' '" + config + "' '" + secrets_ + "' '" + job +
                             "'");
  }

  test::CommandResult check(const std::string& config, const std::string& extra = "") {
    return test::run_command("env -u DRAVIK_LOG timeout 120 '" DRAVIK_CHECK_BINARY "' '" + config + "' '" + secrets_ +
                             "' " + extra);
  }

  test::TempDir dir_;
  std::string secrets_;
  std::unique_ptr<test::PouchdbServer> couch_;
};

TEST_F(OperatorTools, RunBacksUpEveryDatabaseNowAndExitsZero) {
  const std::string backup = dir_.path() + "/backup";
  const auto r = run_job(write_config("right", "file://" + backup + "/{{ job.name }}"));
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "job nightly: complete\n");
  // The run's log lines go to standard error, in the journal's form.
  EXPECT_NE(r.err.find("<6>INFO app: "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  // What it wrote reads back whole.
  const auto verified = test::run_command("'" DRAVIK_VERIFY_BINARY "' '" + backup + "'");
  EXPECT_EQ(verified.exit_status, 0) << verified.out << verified.err;
  EXPECT_NE(verified.out.find("total: 2 databases"), std::string::npos) << verified.out;
  EXPECT_NE(verified.out.find(" 3 documents"), std::string::npos) << verified.out;
}

TEST_F(OperatorTools, RunWithAnIncompleteDatabaseExitsOne) {
  const std::string backup = dir_.path() + "/backup";
  // beta's folder is taken by a file: its objects cannot be written.
  fs::create_directories(backup);
  dir_.write("backup/beta", "in the way");
  const auto r = run_job(write_config("right", "file://" + backup + "/{{ database.name }}"));
  EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("incomplete databases"), std::string::npos) << r.out;
}

TEST_F(OperatorTools, RunThatCannotStartExitsTwo) {
  const std::string config = write_config("wrong", "file://" + dir_.path() + "/backup");
  const auto refused = run_job(config);
  EXPECT_EQ(refused.exit_status, 2) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("<3>ERROR app: task failed to prepare"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("dravik-run: job 'nightly' could not run: "), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find("pw-wrong-2"), std::string::npos) << "a password reached the output";
  EXPECT_FALSE(fs::exists(dir_.path() + "/backup/alpha"));

  const auto unknown = run_job(config, "weekly");
  EXPECT_EQ(unknown.exit_status, 2);
  EXPECT_NE(unknown.err.find("no job 'weekly'"), std::string::npos) << unknown.err;
  EXPECT_NE(unknown.err.find("its jobs: nightly"), std::string::npos) << unknown.err;
}

TEST_F(OperatorTools, CheckWithConnectListsTheSelectionAndNamesARefusedLogin) {
  const auto good = check(write_config("right", "file://" + dir_.path() + "/backup/{{ now() | date(format=\"%Y-%m-%d\") }}"),
                          "--connect");
  EXPECT_EQ(good.exit_status, 0) << good.out << good.err;
  EXPECT_NE(good.out.find("databases (2): alpha, beta"), std::string::npos) << good.out;
  EXPECT_TRUE(std::regex_search(good.out, std::regex("fires (Mon|Tue|Wed|Thu|Fri|Sat|Sun) [0-9-]+ 02:00:00 UTC")))
      << good.out;

  const auto offline = check(write_config("wrong", "file://" + dir_.path() + "/backup/{{ now() | date(format=\"%Y-%m-%d\") }}"));
  EXPECT_EQ(offline.exit_status, 0) << "without --connect the login is not tried\n" << offline.out;

  const auto refused = check(write_config("wrong", "file://" + dir_.path() + "/backup"), "--connect");
  EXPECT_EQ(refused.exit_status, 1) << refused.out << refused.err;
  EXPECT_NE(refused.out.find("error: clusters/local: job 'nightly': GET /_all_dbs as 'admin': "), std::string::npos)
      << refused.out;
  // A fixed folder under a nightly timer is worth a warning, not a failure.
  EXPECT_NE(refused.out.find("warning: targets/out/value: job 'nightly' runs on a schedule"), std::string::npos)
      << refused.out;
  EXPECT_EQ(refused.out.find("pw-wrong-2"), std::string::npos);
}

TEST(VerifyJson, ALocationThatCannotBeReadStillGivesOneJsonDocument) {
  test::TempDir home;
  const std::string port = std::to_string(test::free_loopback_port());
  const auto r = test::run_command("env -i PATH=\"$PATH\" HOME='" + home.path() +
                                   "' AWS_EC2_METADATA_DISABLED=true AWS_ENDPOINT_URL_S3=http://127.0.0.1:" + port +
                                   " timeout 120 '" DRAVIK_VERIFY_BINARY "' s3://no-such-bucket/x --json");
  EXPECT_EQ(r.exit_status, 2) << r.out << r.err;
  const auto doc = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << "standard output is not one JSON document:\n" << r.out;
  EXPECT_EQ(doc.value("location", ""), "s3://no-such-bucket/x");
  EXPECT_FALSE(doc.value("error", "").empty()) << r.out;
}

}  // namespace
}  // namespace dravik
