// Runs the real binary: a configuration whose timers are one-shot boot timers
// ends the process with status 0 once they have fired; one where no job can
// be scheduled fails at startup with status 1.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "support/process.h"

namespace dravik {
namespace {

// The process must end on its own well before this; a hang fails the test
// instead of holding the suite up (timeout exits with 124).
constexpr int kDeadlineSecs = 30;

constexpr const char* kSecrets = R"(- name: reader
  login: backup_reader
  pass: not-a-real-password
)";

// Clusters, selectors and a local target shared by every document below. The
// cluster does not exist: each run fails its preparation at once (no retries),
// which is all these tests need.
std::string document(const std::string& backup_dir, const std::string& rest) {
  return "clusters:\n"
         "  - name: main\n"
         "    url: http://127.0.0.1:9/\n"
         "db_selectors:\n"
         "  - name: all\n"
         "    regex: [\".*\"]\n"
         "targets:\n"
         "  - name: local\n"
         "    type: local\n"
         "    value: file://" + backup_dir + "/\n"
         "options:\n"
         "  - name: default\n"
         "    retry_attempts: 0\n" + rest;
}

// Runs the binary on `config`; standard output comes back without the
// colour escapes of the log lines.
test::CommandResult run_dravik(const test::TempDir& dir, const std::string& config) {
  const std::string config_path = dir.write("config.yaml", config);
  const std::string secrets_path = dir.write("secrets.yaml", kSecrets);
  auto result = test::run_command("env -u DRAVIK_LOG DRAVIK_STATE_DIR='" + dir.path() + "/state' timeout " + std::to_string(kDeadlineSecs) + " '" DRAVIK_BINARY "' '" +
                           config_path + "' '" + secrets_path + "'");
  result.out = std::regex_replace(result.out, std::regex("\x1b\\[[0-9;]*m"), "");
  return result;
}

TEST(SchedulerExit, BuiltInBootTimerFiresOnceAndTheProcessExitsZero) {
  test::TempDir dir;
  const auto result = run_dravik(dir, document(dir.path() + "/backup", ""));
  ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
  // The run itself fails (no cluster there); that is logged as an error of
  // the run and the process still ends normally.
  EXPECT_NE(result.out.find(" ERROR app: task failed to prepare task_id="), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(" job_name=default error="), std::string::npos) << result.out;
  EXPECT_EQ(result.err.find("Error:"), std::string::npos) << result.err;
  for (const char* text : {" INFO app: scheduler started, waiting for upcoming events count=1\n",
                           " INFO app: OnBootSec next fire job=default next=\"", " INFO app: scheduler firing job=default next=\"",
                           " INFO app: scheduler finishing: no OnCalendar or OnUnitActiveSec timers and all OnBootSec "
                           "completed\n"}) {
    EXPECT_NE(result.out.find(text), std::string::npos) << text << "\n" << result.out;
  }
  EXPECT_EQ(result.out.find("not-a-real-password"), std::string::npos);
  EXPECT_EQ(result.err.find("not-a-real-password"), std::string::npos);
}

TEST(SchedulerExit, ExitsAfterTheLastBootTimerHasFired) {
  test::TempDir dir;
  const std::string rest =
      "scheduler:\n"
      "  - name: soon\n"
      "    type: OnBootSec\n"
      "    value: 1s\n"
      "  - name: broken\n"
      "    type: OnCalendar\n"
      "    value: daily\n"
      "jobs:\n"
      "  - name: first\n"
      "    cluster: main\n"
      "    scheduler: soon\n"
      "    db_selector: [{name: all}]\n"
      "  - name: second\n"
      "    cluster: main\n"
      "    scheduler: broken\n"
      "    db_selector: [{name: all}]\n";
  const auto started = std::chrono::steady_clock::now();
  const auto result = run_dravik(dir, document(dir.path() + "/backup", rest));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
  EXPECT_GE(elapsed, std::chrono::seconds(1));
  EXPECT_NE(result.out.find(" WARN app: skipping invalid cron expression job=second scheduler=broken value=daily"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("scheduler firing job=first"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("scheduler firing job=second"), std::string::npos) << result.out;
}

TEST(SchedulerExit, NoSchedulableJobIsAStartupFailure) {
  test::TempDir dir;
  const std::string rest =
      "scheduler:\n"
      "  - name: broken\n"
      "    type: OnCalendar\n"
      "    value: \"* * * * *\"\n"
      "jobs:\n"
      "  - name: only\n"
      "    cluster: main\n"
      "    scheduler: broken\n"
      "    db_selector: [{name: all}]\n";
  const auto result = run_dravik(dir, document(dir.path() + "/backup", rest));
  EXPECT_EQ(result.exit_status, 1) << result.out << result.err;
  EXPECT_EQ(result.err,
            "Error: no enabled jobs with valid scheduler (OnCalendar, OnBootSec, or OnUnitActiveSec) in config\n");
  EXPECT_EQ(result.out.find("scheduler started"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace dravik
