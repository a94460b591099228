// Faults at the backup destination, end to end with the real program and
// pouchdb-server: an S3 endpoint (s3rver behind a fault-injecting proxy) that
// answers 500 or 503 for a while, refuses with 403, or is not there at all;
// a local directory on a full disk or a read-only mount; run logs that cannot
// be written; a target directory that cannot be made. Nothing may count as
// saved that was not written, and the process must go on to its next run.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "support/fault_run.h"
#include "support/target/s3rver.h"

namespace dravik {
namespace {

namespace fs = std::filesystem;
using test::Fault;
using test::FaultRule;

std::string s3_error(const std::string& code, const std::string& message) {
  return fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>{}</Code><Message>{}</Message>"
                     "<Resource>/backups/faulty</Resource><RequestId>4442587FB7D0A2F9</RequestId></Error>",
                     code, message);
}

Fault s3_answer(long status, const std::string& code, const std::string& message) {
  return Fault::answer(status, s3_error(code, message), {{"Content-Type", "application/xml"}});
}

// Only the local peer is reachable: the endpoint override points at it,
// instance metadata is off and the keys are s3rver's own.
std::vector<std::string> s3_environment(const std::string& endpoint) {
  return {"AWS_ENDPOINT_URL_S3=" + endpoint, "AWS_EC2_METADATA_DISABLED=true", "AWS_ACCESS_KEY_ID=S3RVER",
          "AWS_SECRET_ACCESS_KEY=S3RVER", "AWS_REGION=us-east-1", "AWS_CONFIG_FILE=/dev/null",
          "AWS_SHARED_CREDENTIALS_FILE=/dev/null", "AWS_MAX_ATTEMPTS=3"};
}

// A run of the seeded cluster into the bucket at `s3_url`, with its keys.
test::ProgramSetup s3_setup(const std::string& couch_url, const std::string& s3_url) {
  test::ProgramSetup setup;
  setup.cluster_url = couch_url;
  setup.target_type = "s3";
  setup.target_value = "s3://backups/{{ job.name }}/";
  setup.environment = s3_environment(s3_url);
  return setup;
}

class SeededCouchTest {
 protected:
  bool ready(std::string& why) {
    if (!couch_.skip.empty()) {
      why = couch_.skip;
      return false;
    }
    if (!couch_.server) {
      why = "seeding failed: " + couch_.error;
      return false;
    }
    return true;
  }
  test::SeededCouch& couch_ = test::seeded_couch();
};

struct S3Fault {
  const char* name;
  std::vector<FaultRule> rules;  ///< on the way to s3rver
  bool complete;                 ///< every database completely backed up
  std::vector<std::string> logged;
};

class S3TargetFault : public ::testing::TestWithParam<S3Fault>, public SeededCouchTest {};

TEST_P(S3TargetFault, ObjectsAndSummariesMatchWhatWasWritten) {
  std::string why;
  if (!ready(why)) GTEST_SKIP() << why;
  testing::S3rver s3;
  if (s3.port() == 0) GTEST_SKIP() << "s3rver is not installed";
  const S3Fault& c = GetParam();
  test::FaultProxy couch_proxy(couch_.server->url(), test::with_later_runs_held({}));
  test::FaultProxy s3_proxy(s3.url(), c.rules);
  test::TempDir dir;
  const test::ProgramSetup setup = s3_setup(couch_proxy.url(), s3_proxy.url());

  const test::ProgramRun run = test::run_until_second_start(dir, setup);
  const std::string context = run.output + "\n-- s3 proxy --\n" + s3_proxy.describe();
  ASSERT_TRUE(run.second_run_started) << context;
  EXPECT_TRUE(run.running_before_stop) << context;
  EXPECT_GE(test::faults_struck(s3_proxy.log()), 1u) << "the fault never struck\n" << context;
  for (const auto& text : c.logged) EXPECT_NE(run.output.find(text), std::string::npos) << text << "\n" << context;
  if (c.complete) {
    EXPECT_TRUE(test::faults_not_retried(s3_proxy.log()).empty()) << "a write was not retried\n" << context;
  }

  const auto complete = test::expect_every_document_accounted(
      couch_.data, test::StoredObjects{s3.data_dir() + "/backups/faulty", "._S3rver_object"}, run);
  if (c.complete) {
    EXPECT_EQ(complete.size(), couch_.data.live.size()) << context;
  } else {
    EXPECT_LT(complete.size(), couch_.data.live.size()) << context;
  }
}

void PrintTo(const S3Fault& fault, std::ostream* os) { *os << fault.name; }

// Three attempts per write (AWS_MAX_ATTEMPTS): transient rules strike twice
// at most, so no write can be struck on every attempt.
constexpr std::size_t kAbsorbable = 2;

const S3Fault kS3Faults[] = {
    {"InternalErrorEvery3rdPut",
     {FaultRule::every("PUT", "", 3, s3_answer(500, "InternalError", "We encountered an internal error."),
                       kAbsorbable)},
     true,
     {}},
    {"SlowDownTwice",
     {FaultRule::every("PUT", ".json", 2, s3_answer(503, "SlowDown", "Please reduce your request rate."),
                       kAbsorbable)},
     true,
     {}},
    // One object keeps failing until the store gives up: its batch is
    // failed, the database's summary still written.
    {"InternalErrorBeyondRetriesForOneObject",
     {FaultRule::from("PUT", "/db-2/data-", 1, s3_answer(500, "InternalError", "We encountered an internal error."))},
     false,
     {"WARN workers: batch processing error batch_uuid=", "InternalError: We encountered an internal error.",
      "WARN app: failed doc ids detected while flushing summary task_uuid="}},
    // A refusal of one batch object ends the run, and nothing more is
    // written: the summaries stay the placeholders that call the backups
    // unfinished.
    {"AccessDeniedFourthObject",
     {FaultRule::nth("PUT", ".json", 4, s3_answer(403, "AccessDenied", "Access Denied"))},
     false,
     {"ERROR workers: fatal cloud error, sending Terminate via router batch_uuid=",
      "error=\"AccessDenied: Access Denied\"", "INFO app: task received TerminateTask from router",
      "task thread exiting (terminated)"}},
};

INSTANTIATE_TEST_SUITE_P(Faults, S3TargetFault, ::testing::ValuesIn(kS3Faults),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A destination that refuses the run's very first write, the mark that a
// database's backup is unfinished: the run ends there, exactly as a worker's
// refusal ends it, with the cleaned text and nothing written.
struct RefusedDestination {
  const char* name;
  std::vector<std::string> environment;  ///< on top of s3rver's own keys
  std::vector<std::string> logged;       ///< in this order
};

class S3DestinationRefused : public ::testing::TestWithParam<RefusedDestination>, public SeededCouchTest {};

TEST_P(S3DestinationRefused, FirstWriteEndsTheRunAsAWorkersRefusalWould) {
  std::string why;
  if (!ready(why)) GTEST_SKIP() << why;
  testing::S3rver s3;
  if (s3.port() == 0) GTEST_SKIP() << "s3rver is not installed";
  const RefusedDestination& c = GetParam();
  test::FaultProxy couch_proxy(couch_.server->url(), test::with_later_runs_held({}));
  test::TempDir dir;
  test::ProgramSetup setup = s3_setup(couch_proxy.url(), s3.url());
  setup.environment.insert(setup.environment.end(), c.environment.begin(), c.environment.end());

  const test::ProgramRun run = test::run_until_second_start(dir, setup);
  ASSERT_TRUE(run.second_run_started) << run.output;
  std::size_t at = 0;
  for (const auto& text : c.logged) {
    const std::size_t found = run.output.find(text, at);
    ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << text << "\n" << run.output;
    at = found + text.size();
  }
  EXPECT_GE(test::occurrences(run.output, "ERROR workers: fatal cloud error, sending Terminate via router"), 1u);
  for (const char* text : {"<?xml", "<Code>", "failed to mark the backup unfinished", "status and workers finished"}) {
    EXPECT_EQ(run.output.find(text), std::string::npos) << text << "\n" << run.output;
  }
  // Nothing reached the bucket.
  std::error_code ec;
  for (fs::recursive_directory_iterator it(s3.data_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    EXPECT_EQ(it->path().string().find("._S3rver_object"), std::string::npos) << it->path();
  }
}

void PrintTo(const RefusedDestination& c, std::ostream* os) { *os << c.name; }

const RefusedDestination kRefusedDestinations[] = {
    {"WrongKey",
     {"AWS_ACCESS_KEY_ID=AKIAWRONGKEY000000000"},
     {"ERROR workers: fatal cloud error, sending Terminate via router db=db-", "error=\"InvalidAccessKeyId: ",
      "INFO app: task received TerminateTask from router", "INFO workers: task thread exiting (terminated)"}},
    // Empty variables count as unset: the chain finds nothing, waits four
    // times and gives up, and that failure ends the run.
    {"NoCredentials",
     {"AWS_ACCESS_KEY_ID=", "AWS_SECRET_ACCESS_KEY="},
     {"WARN auth: credentials not available, retrying after delay attempt=1 max=5 delay_secs=2",
      "WARN auth: credentials not available, retrying after delay attempt=2 max=5 delay_secs=2",
      "WARN auth: credentials not available, retrying after delay attempt=3 max=5 delay_secs=2",
      "WARN auth: credentials not available, retrying after delay attempt=4 max=5 delay_secs=2",
      "credentials not available after all attempts attempt=5",
      "ERROR workers: fatal cloud error, sending Terminate via router db=db-",
      "credentials not available (use AWS env or config)", "INFO app: task received TerminateTask from router",
      "INFO workers: task thread exiting (terminated)"}},
};

INSTANTIATE_TEST_SUITE_P(Refusals, S3DestinationRefused, ::testing::ValuesIn(kRefusedDestinations),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

class TargetFault : public ::testing::Test, public SeededCouchTest {
 protected:
  void SetUp() override {
    std::string why;
    if (!ready(why)) GTEST_SKIP() << why;
  }
  // Runs into `target_value` with the later runs held and checks that the
  // process went on to its next run.
  test::ProgramRun run(test::ProgramSetup setup) {
    setup.cluster_url = proxy_.url();
    test::ProgramRun r = test::run_until_second_start(dir_, setup);
    EXPECT_TRUE(r.second_run_started) << r.output;
    EXPECT_TRUE(r.running_before_stop) << r.output;
    return r;
  }
  test::FaultProxy proxy_{couch_.server ? couch_.server->url() : "http://127.0.0.1:9",
                          test::with_later_runs_held({})};
  test::TempDir dir_;
};

TEST_F(TargetFault, UnreachableS3EndpointFailsEveryBatchWithoutSavingAny) {
  test::ProgramSetup setup;
  setup.target_type = "s3";
  setup.target_value = "s3://backups/{{ job.name }}/";
  setup.environment = s3_environment(fmt::format("http://127.0.0.1:{}", test::closed_loopback_port()));
  const test::ProgramRun r = run(setup);
  // The first write of each database, its unfinished marker, fails: none of
  // its batches is fetched. An unreachable store is no refusal: the run goes on.
  for (const char* text : {"ERROR workers: failed to mark the backup unfinished before its first object db=db-0",
                           "Failed to connect to 127.0.0.1 port",
                           "WARN workers: failed to write summary yaml database_name=db-0",
                           "WARN app: backup incomplete"}) {
    EXPECT_NE(r.output.find(text), std::string::npos) << text << "\n" << r.output;
  }
  EXPECT_EQ(r.output.find("fatal cloud error"), std::string::npos) << r.output;
  // Nothing was stored: no batch is logged as anything but failed.
  const auto complete = test::expect_every_document_accounted(
      couch_.data, test::StoredObjects{dir_.path() + "/nowhere", ""}, r);
  EXPECT_TRUE(complete.empty());
  for (const auto& [db, live] : couch_.data.live) {
    const auto out = test::read_outputs(test::StoredObjects{dir_.path() + "/nowhere", ""}, r, db);
    ASSERT_TRUE(out.batches_log) << db;
    std::size_t failed = 0;
    for (const auto& batch : *out.batches_log) failed += batch["status"].as<std::string>() == "Failed" ? 1 : 0;
    EXPECT_EQ(failed, out.batches_log->size()) << db;
  }
}

struct LocalMount {
  const char* name;
  const char* options;  ///< tmpfs mount options
  const char* error;    ///< the system's text in the failed writes
};

TEST_F(TargetFault, FullOrReadOnlyLocalDiskCountsOnlyWhatWasWritten) {
  if (!test::private_tmpfs_available()) GTEST_SKIP() << "cannot mount a tmpfs in a private mount namespace here";
  // Each database's data object is about 25 KB: a 64 KB disk takes two.
  const LocalMount mounts[] = {
      {"full disk", "size=64k", "No space left on device"},
      {"read-only", "ro,size=64k", "Read-only file system"},
  };
  for (const auto& m : mounts) {
    SCOPED_TRACE(m.name);
    test::TempDir dir;
    test::ProgramSetup setup;
    setup.tmpfs_options = m.options;
    setup.tmpfs_dir = dir.path() + "/disk";
    fs::create_directories(setup.tmpfs_dir);
    setup.target_value = "file://" + setup.tmpfs_dir + "/{{ job.name }}/";
    // A proxy of its own: the first run of each mount gets its database list.
    test::FaultProxy proxy(couch_.server->url(), test::with_later_runs_held({}));
    setup.cluster_url = proxy.url();
    const test::ProgramRun r = test::run_until_second_start(dir, setup);
    ASSERT_TRUE(r.second_run_started) << r.output;
    EXPECT_TRUE(r.running_before_stop) << r.output;
    EXPECT_NE(r.output.find(m.error), std::string::npos) << r.output;
    // A write fails: an object's, or a database's unfinished marker before it.
    EXPECT_TRUE(r.output.find("WARN workers: batch processing error") != std::string::npos ||
                r.output.find("ERROR workers: failed to mark the backup unfinished") != std::string::npos)
        << r.output;
    const auto complete = test::expect_every_document_accounted(
        couch_.data, test::StoredObjects{setup.tmpfs_dir + "/faulty", ""}, r);
    EXPECT_LT(complete.size(), couch_.data.live.size());
  }
}

TEST_F(TargetFault, UnwritableRunLogDirectoryLeavesTheBackupWhole) {
  // Root ignores permission bits: a regular file where a directory should be
  // stops everyone.
  const std::string blocker = dir_.write("not-a-directory", "x");
  test::ProgramSetup setup;
  setup.target_value = "file://" + dir_.path() + "/backup/{{ job.name }}/";
  setup.environment = {"DRAVIK_STATE_DIR=" + blocker + "/state"};
  const test::ProgramRun r = run(setup);
  for (const char* text : {"WARN workers: failed to create changes log file db=db-0",
                           "WARN app: failed to create batches log file task_uuid="}) {
    EXPECT_NE(r.output.find(text), std::string::npos) << text << "\n" << r.output;
  }
  const auto complete = test::expect_every_document_accounted(
      couch_.data, test::StoredObjects{dir_.path() + "/backup/faulty", ""}, r);
  EXPECT_EQ(complete.size(), couch_.data.live.size()) << r.output;
}

TEST_F(TargetFault, TargetDirectoryThatCannotBeMadeFailsOnlyThePreparation) {
  const std::string blocker = dir_.write("not-a-directory", "x");
  test::ProgramSetup setup;
  setup.target_value = "file://" + blocker + "/backup/{{ job.name }}/";
  const test::ProgramRun r = run(setup);
  EXPECT_NE(r.output.find("ERROR app: task failed to prepare task_id="), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(" job_name=faulty error=\"file target: local store: create_dir_all: "), std::string::npos)
      << r.output;
  EXPECT_EQ(r.output.find("batchers limit"), std::string::npos) << "nothing may start\n" << r.output;
  EXPECT_FALSE(fs::exists(blocker + "/backup"));
}

}  // namespace
}  // namespace dravik
