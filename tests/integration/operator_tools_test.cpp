// The operator's companion commands against a real CouchDB-compatible
// server and s3rver: dravik-run runs one job now and says by its exit status
// how it went; dravik-check reads a configuration as a run would and, with
// --connect, asks the cluster and the bucket; the interactive tools say at
// once that there are no AWS credentials.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include <nlohmann/json.hpp>

#include "support/peer_process.h"
#include "support/process.h"
#include "support/target/s3rver.h"

namespace dravik {
namespace {

namespace fs = std::filesystem;

// Both entries use the login admin and differ only in the password. SetUp creates the admin with
// pw-right-1, so a job with secret "right" gets in and one with "wrong" is refused. The passwords
// are distinctive, so a test can search the output for one that leaked.
constexpr const char* kSecrets =
    "- name: right\n  login: admin\n  pass: pw-right-1\n"
    "- name: wrong\n  login: admin\n  pass: pw-wrong-2\n";

// Only the local peer is reachable, with s3rver's own keys unless a case
// overrides them (a later assignment wins in env).
std::string s3_environment(const std::string& endpoint) {
  // The result ends in a space because callers put more assignments or the command itself right
  // behind it. Both AWS files are /dev/null so that no profile of the user running the tests can
  // supply other keys.
  return "AWS_ENDPOINT_URL_S3=" + endpoint +
         " AWS_EC2_METADATA_DISABLED=true AWS_ACCESS_KEY_ID=S3RVER AWS_SECRET_ACCESS_KEY=S3RVER AWS_REGION=us-east-1 "
         "AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null AWS_MAX_ATTEMPTS=1 ";
}

// The credential chain must find nothing: no variable, no file, no metadata.
std::string no_credentials_environment(const std::string& home, const std::string& endpoint) {
  // The calling shell expands "$PATH" before env -i empties the environment, so programs are still
  // found. HOME is replaced as well, because the default AWS files are looked up below it. The
  // closing space lets a caller append its own variables.
  return "env -i PATH=\"$PATH\" HOME='" + home + "' AWS_EC2_METADATA_DISABLED=true AWS_ENDPOINT_URL_S3=" + endpoint +
         " ";
}

// Every test gets a fresh server with alpha (two documents) and beta (one), and a directory of its
// own. A test calls write_config first and passes the path it returns to run_job or check; both
// also rely on secrets_, which write_config sets.
class OperatorTools : public ::testing::Test {
 protected:
  void SetUp() override {
    couch_ = test::PouchdbServer::start();
    // A skip in SetUp also keeps the test body from running, so no test dereferences the null
    // couch_.
    if (!couch_) GTEST_SKIP() << "pouchdb-server is not installed";
    ASSERT_TRUE(couch_->create_database("alpha").ok());
    ASSERT_TRUE(couch_->create_database("beta").ok());
    ASSERT_TRUE(couch_->put_document("alpha", "a1", R"({"n":1})").ok());
    ASSERT_TRUE(couch_->put_document("alpha", "a2", R"({"n":2})").ok());
    ASSERT_TRUE(couch_->put_document("beta", "b1", R"({"n":3})").ok());
    // The admin comes last because the calls above pass no login: a CouchDB-style server grants
    // everyone admin rights only until the first admin exists. From here on, the password decides
    // whether a job gets in.
    ASSERT_TRUE(couch_->create_admin("admin", "pw-right-1").ok());
  }

  // One job, "nightly", on a calendar timer that would not fire for hours.
  std::string write_config(const std::string& secret, const std::string& target_value,
                           const std::string& cluster_url = "") {
    const std::string config = R"(
clusters:
  - name: local
    url: )" + (cluster_url.empty() ? couch_->url() : cluster_url) + R"(/
db_selectors:
  - name: all
    regex: ["^[a-z]"]
targets:
  - name: out
    type: )" + (target_value.starts_with("s3:") ? "s3" : "local") + R"(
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
    // Each call uses the same two file names, so a test that needs several configurations runs the
    // tool on one before it writes the next.
    secrets_ = dir_.write("secrets.yaml", kSecrets);
    return dir_.write("config.yaml", config);
  }

  test::CommandResult run_job(const std::string& config, const std::string& job = "nightly",
                              const std::string& environment = "") {
    // DRAVIK_LOG is unset so that a level from the developer's shell cannot hide log lines the
    // tests look for. The environment argument is pasted in as it is and must end in a space. If
    // the run hangs, timeout ends it with status 124, which none of the tests expects.
    return test::run_command("env -u DRAVIK_LOG " + environment + "DRAVIK_LOG_STYLE=journal DRAVIK_STATE_DIR='" + dir_.path() +
                             "/state' timeout 120 '" DRAVIK_RUN_BINARY "' '" + config + "' '" + secrets_ + "' '" + job +
                             "'");
  }

  test::CommandResult check(const std::string& config, const std::string& extra = "",
                            const std::string& environment = "") {
    // Unlike the two paths, extra is not quoted: the shell splits it into words, and an empty
    // string adds no argument at all.
    return test::run_command("env -u DRAVIK_LOG " + environment + "timeout 120 '" DRAVIK_CHECK_BINARY "' '" + config +
                             "' '" + secrets_ + "' " + extra);
  }

  // Holds the configuration, the secrets, the run's state and the local backups of one test.
  test::TempDir dir_;
  std::string secrets_;
  // Stays null when the server is not installed, which is what SetUp tests for.
  std::unique_ptr<test::PouchdbServer> couch_;
};

TEST_F(OperatorTools, RunBacksUpEveryDatabaseNowAndExitsZero) {
  const std::string backup = dir_.path() + "/backup";
  // The job's timer fires at 02:00, so finishing within the timeout shows that the command did not
  // wait for it. The template expands to the job's name and puts the objects under backup/nightly;
  // the verifier below is given the parent folder.
  const auto r = run_job(write_config("right", "file://" + backup + "/{{ job.name }}"));
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  // Compared as a whole: standard output carries this one line and nothing else, so a script can
  // read it.
  EXPECT_EQ(r.out, "job nightly: complete\n");
  // The run's log lines go to standard error, in the journal's form.
  EXPECT_NE(r.err.find("<6>INFO app: "), std::string::npos) << r.err;
  // The escape character starts a terminal colour sequence, which has no place in journal lines.
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  // What it wrote reads back whole.
  const auto verified = test::run_command("'" DRAVIK_VERIFY_BINARY "' '" + backup + "'");
  EXPECT_EQ(verified.exit_status, 0) << verified.out << verified.err;
  // The totals follow from SetUp: alpha and beta make 2 databases, and 2 + 1 documents make 3.
  EXPECT_NE(verified.out.find("total: 2 databases"), std::string::npos) << verified.out;
  EXPECT_NE(verified.out.find(" 3 documents"), std::string::npos) << verified.out;
}

TEST_F(OperatorTools, RunWithAnIncompleteDatabaseExitsOne) {
  const std::string backup = dir_.path() + "/backup";
  // beta's folder is taken by a file: its objects cannot be written.
  fs::create_directories(backup);
  // A plain file named beta stands where the target template below needs a directory of that name.
  // Only beta is blocked; alpha's path stays free.
  dir_.write("backup/beta", "in the way");
  const auto r = run_job(write_config("right", "file://" + backup + "/{{ database.name }}"));
  // Status 1 means that the job ran but left a database incomplete. A job that could not run at
  // all gives 2, as the next test shows.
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
  // The refusal comes before anything is written, so not even the first database has a folder.
  EXPECT_FALSE(fs::exists(dir_.path() + "/backup/alpha"));

  // The same configuration with a job name it does not have: the message must list the names that
  // would have worked.
  const auto unknown = run_job(config, "weekly");
  EXPECT_EQ(unknown.exit_status, 2);
  EXPECT_NE(unknown.err.find("no job 'weekly'"), std::string::npos) << unknown.err;
  EXPECT_NE(unknown.err.find("its jobs: nightly"), std::string::npos) << unknown.err;
}

TEST_F(OperatorTools, CheckWithConnectListsTheSelectionAndNamesARefusedLogin) {
  // The dated folder changes from night to night, which avoids the warning about a fixed folder
  // that the last case expects.
  const auto good = check(write_config("right", "file://" + dir_.path() + "/backup/{{ now() | date(format=\"%Y-%m-%d\") }}"),
                          "--connect");
  EXPECT_EQ(good.exit_status, 0) << good.out << good.err;
  EXPECT_NE(good.out.find("databases (2): alpha, beta"), std::string::npos) << good.out;
  // The weekday and date depend on when the test runs, so only their form is checked. The time is
  // fixed by "0 0 2 * * *", which reads second, minute, hour: 02:00:00.
  EXPECT_TRUE(std::regex_search(good.out, std::regex("fires (Mon|Tue|Wed|Thu|Fri|Sat|Sun) [0-9-]+ 02:00:00 UTC")))
      << good.out;

  const auto offline = check(write_config("wrong", "file://" + dir_.path() + "/backup/{{ now() | date(format=\"%Y-%m-%d\") }}"));
  EXPECT_EQ(offline.exit_status, 0) << "without --connect the login is not tried\n" << offline.out;

  // This configuration has two faults, a refused login and an undated folder, and both must be
  // reported in one pass. The first is the error behind exit status 1.
  const auto refused = check(write_config("wrong", "file://" + dir_.path() + "/backup"), "--connect");
  EXPECT_EQ(refused.exit_status, 1) << refused.out << refused.err;
  // The finding gives the place in the configuration, the job, the request and the login, which is
  // enough to find the entry without showing its password.
  EXPECT_NE(refused.out.find("error: clusters/local: job 'nightly': GET /_all_dbs as 'admin': "), std::string::npos)
      << refused.out;
  // A fixed folder under a nightly timer is worth a warning, not a failure.
  EXPECT_NE(refused.out.find("warning: targets/out/value: job 'nightly' runs on a schedule"), std::string::npos)
      << refused.out;
  EXPECT_EQ(refused.out.find("pw-wrong-2"), std::string::npos);
}

TEST_F(OperatorTools, RunRefusedByTheBucketCouldNotRunAndExitsTwo) {
  testing::S3rver s3;
  // Port 0 is how the helper says that no server was started.
  if (s3.port() == 0) GTEST_SKIP() << "s3rver is not installed";
  const std::string config = write_config("right", "s3://backups/{{ job.name }}/");
  // The cluster login is right here, so only the bucket can refuse. The wrong key pair follows the
  // good one from s3_environment and replaces it.
  const auto refused =
      run_job(config, "nightly", s3_environment(s3.url()) + "AWS_SECRET_ACCESS_KEY=sk-wrong-3 AWS_ACCESS_KEY_ID=AKIAWRONG ");
  EXPECT_EQ(refused.exit_status, 2) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("dravik-run: job 'nightly' could not run: InvalidAccessKeyId: "), std::string::npos)
      << refused.err;
  // A refusal by the bucket concerns the whole job, so it must not be reported as databases that
  // happened to fail.
  EXPECT_EQ(refused.out.find("incomplete databases"), std::string::npos) << refused.out;
  EXPECT_EQ((refused.out + refused.err).find("sk-wrong-3"), std::string::npos) << "a secret reached the output";

  // The same job with the right key runs through: the status above is the refusal's.
  const auto good = run_job(config, "nightly", s3_environment(s3.url()));
  EXPECT_EQ(good.exit_status, 0) << good.out << good.err;
}

// Each with --connect, against loopback peers: the finding names where the
// mistake is, the value and the fix.
TEST_F(OperatorTools, CheckWithConnectNamesAWrongPortAKeyAndAMissingBucket) {
  testing::S3rver s3;
  if (s3.port() == 0) GTEST_SKIP() << "s3rver is not installed";
  // A port that was free a moment ago has no listener, so the connection is refused at once
  // instead of running into a timeout.
  const std::string closed = "http://127.0.0.1:" + std::to_string(test::free_loopback_port());
  const std::string dated = "/{{ now() | date(format=\"%Y-%m-%d\") }}";
  const struct {
    const char* what;
    std::string cluster_url;  // "" for the running server
    std::string target;
    std::string environment;
    std::string where;
    std::vector<std::string> message;  // each in the finding's line
  } mistakes[] = {
      {"wrong port", closed, "file://" + dir_.path() + "/backup" + dated, "", "clusters/local",
       {"GET /_all_dbs as 'admin'", closed.substr(7), "check the host and port of clusters/local/url"}},
      {"missing bucket", "", "s3://no-such-bucket" + dated, s3_environment(s3.url()), "targets/out/value",
       {"listing s3://no-such-bucket/dravik-check-probe/: NoSuchBucket: ", "create it, or correct its name"}},
      {"wrong key", "", "s3://backups" + dated,
       s3_environment(s3.url()) + "AWS_ACCESS_KEY_ID=AKIAWRONG AWS_SECRET_ACCESS_KEY=sk-wrong-3 ",
       "targets/out/value", {"InvalidAccessKeyId: ", "correct the key of that source"}},
  };
  for (const auto& m : mistakes) {
    SCOPED_TRACE(m.what);
    const auto r = check(write_config("right", m.target, m.cluster_url), "--connect", m.environment);
    EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
    const std::size_t at = r.out.find("error: " + m.where + ": ");
    ASSERT_NE(at, std::string::npos) << r.out;
    // Cuts out the one line of the finding, so that parts spread over several findings do not
    // count as a match. Without a newline after it, substr simply runs to the end of the output.
    const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
    for (const auto& part : m.message) EXPECT_NE(line.find(part), std::string::npos) << part << "\n" << line;
    EXPECT_EQ(r.out.find("sk-wrong-3"), std::string::npos) << "a secret reached the output";
    // S3 answers errors with an XML body; the operator should see its code and message, not the
    // raw document.
    EXPECT_EQ(r.out.find("<?xml"), std::string::npos) << r.out;
  }

  // The bucket that is there passes, with the source of its credentials.
  const auto good = check(write_config("right", "s3://backups" + dated), "--connect", s3_environment(s3.url()));
  EXPECT_EQ(good.exit_status, 0) << good.out << good.err;
  EXPECT_NE(good.out.find("  AWS credentials: environment (AWS_ACCESS_KEY_ID)\n"), std::string::npos) << good.out;
  // S3RVER is both the key id and the secret here, so this one search shows that neither value is
  // printed, only the variable's name.
  EXPECT_EQ(good.out.find("S3RVER"), std::string::npos) << good.out;
}

// The operator's tools give up at once, without the worker's five waits, and
// say what they tried, a profile named by AWS_PROFILE that no file has among
// it.
TEST(NoAwsCredentials, InteractiveToolsSayWhatTheyTriedAtOnce) {
  test::TempDir home;
  // Nothing listens here, so a tool that went on to send a request would fail with a different
  // message from the one expected below.
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(test::free_loopback_port());
  const std::string config = home.write("config.yaml", R"(
clusters:
  - name: local
    url: http://127.0.0.1:9/
db_selectors:
  - name: all
    regex: ["^[a-z]"]
targets:
  - name: out
    type: s3
    value: "s3://backups/{{ now() | date(format=\"%Y-%m-%d\") }}"
scheduler:
  - name: night
    type: OnCalendar
    value: "0 0 2 * * *"
jobs:
  - name: nightly
    cluster: local
    scheduler: night
    target: out
    db_selector:
      - name: all
)");
  const std::string secrets = home.write("secrets.yaml", "[]\n");
  // The verify and restore tools cannot begin without credentials and exit with 2. The check
  // reports the lack as a finding and exits with 1, even though it is not given --connect.
  const struct {
    const char* tool;
    std::string arguments;
    int exit_status;
  } tools[] = {
      {DRAVIK_VERIFY_BINARY, "s3://backups/nightly", 2},
      {DRAVIK_RESTORE_BINARY, "s3://backups/nightly --to http://127.0.0.1:9/", 2},
      {DRAVIK_CHECK_BINARY, test::shell_quoted(config) + " " + test::shell_quoted(secrets), 1},
  };
  for (const auto& t : tools) {
    SCOPED_TRACE(t.tool);
    const auto r = test::run_command(no_credentials_environment(home.path(), endpoint) +
                                     "AWS_PROFILE=nightly-backup timeout 120 '" + t.tool + "' " + t.arguments);
    EXPECT_EQ(r.exit_status, t.exit_status) << r.out << r.err;
    const std::string output = r.out + r.err;
    // One part for each source tried: the environment, the profile files and the instance
    // metadata. Each must say why it gave nothing.
    for (const char* part : {"no AWS credentials: tried environment (AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY not set)",
                             "AWS_PROFILE names profile nightly-backup, which neither",
                             "instance metadata (turned off by AWS_EC2_METADATA_DISABLED)"}) {
      EXPECT_NE(output.find(part), std::string::npos) << part << "\n" << output;
    }
    // These three texts belong to the retry path; finding any of them would mean that the tool had
    // waited before giving up.
    EXPECT_EQ(output.find("retrying after delay"), std::string::npos) << output;
    EXPECT_EQ(output.find("retrying S3 request"), std::string::npos) << output;
    EXPECT_EQ(output.find("after all attempts"), std::string::npos) << output;
  }
}

TEST(VerifyJson, ALocationThatCannotBeReadStillGivesOneJsonDocument) {
  test::TempDir home;
  const std::string port = std::to_string(test::free_loopback_port());
  const auto r = test::run_command("env -i PATH=\"$PATH\" HOME='" + home.path() +
                                   "' AWS_EC2_METADATA_DISABLED=true AWS_ENDPOINT_URL_S3=http://127.0.0.1:" + port +
                                   " timeout 120 '" DRAVIK_VERIFY_BINARY "' s3://no-such-bucket/x --json");
  EXPECT_EQ(r.exit_status, 2) << r.out << r.err;
  // With false as the last argument, parse returns a discarded value instead of throwing. Text
  // before or after the document also makes it fail, so a stray log line on standard output is
  // caught.
  const auto doc = nlohmann::json::parse(r.out, nullptr, false);
  // This has to be an ASSERT, because value() below throws on anything that is not a JSON object.
  ASSERT_FALSE(doc.is_discarded()) << "standard output is not one JSON document:\n" << r.out;
  EXPECT_EQ(doc.value("location", ""), "s3://no-such-bucket/x");
  // The default is an empty string, so a missing error field fails here just like an empty one.
  EXPECT_FALSE(doc.value("error", "").empty()) << r.out;
}

}  // namespace
}  // namespace dravik
