// The whole program against a real CouchDB-compatible server: every live
// document lands in exactly one stored object, deleted ones in none, design
// documents in design objects, and each database gets its summary and logs.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "support/peer_process.h"
#include "support/process.h"
#include "support/target/s3rver.h"
#include "support/test_http_server.h"

namespace dravik {
namespace {

namespace fs = std::filesystem;

// What one run of the program leaves for a test to check: its exit status and captured output, and
// where it kept its local files.
struct RunResult {
  test::CommandResult result;
  std::string backup;
  // Passed as DRAVIK_STATE_DIR; the local logs are read back from <state>/<task uuid>/<encoded
  // database name>/.
  std::string state;
};

// Writes a config and an empty secrets list into `dir`, then runs the binary on them through the
// shell. `extra_options` is pasted after `retry_attempts` in the default options entry, so it must
// bring its own four-space indent and final newline. `environment` goes in front of the DRAVIK_
// assignments and may be plain assignments or an `env -u ...` prefix, which then takes those
// assignments as its own arguments.
RunResult run_dravik(const test::PouchdbServer& couch, const test::TempDir& dir, const std::string& target_value,
                     const std::string& extra_options = "", const std::string& environment = "") {
  // The target value sits in double quotes because a plain `{{ job.name }}` could be read as YAML
  // flow syntax. The job selects every database by `.*` and then excludes names that start with an
  // underscore, so a system database such as `_users` stays out of the backup.
  const std::string config = R"(
clusters:
  - name: local
    url: )" + couch.url() + R"(/
db_selectors:
  - name: all
    regex: [".*"]
  - name: internal
    regex: ["^_"]
targets:
  - name: out
    type: local
    value: ")" + target_value + R"("
options:
  - name: default
    retry_attempts: 0
)" + extra_options + R"(
jobs:
  - name: nightly
    cluster: local
    target: out
    concurrency: 2
    workers: 3
    db_selector:
      - name: all
      - name: internal
        operation: exclude
)";
  const std::string config_path = dir.write("config.yaml", config);
  const std::string secrets_path = dir.write("secrets.yaml", "[]\n");
  RunResult run;
  run.state = dir.path() + "/state";
  // Single quotes keep paths with spaces whole, but a quote inside a path would end the argument.
  // DRAVIK_BINARY is a string literal macro, joined to its neighbours at compile time.
  run.result = test::run_command(environment + " DRAVIK_STATE_DIR='" + run.state + "' DRAVIK_LOG=info '" DRAVIK_BINARY "' '" +
                                 config_path + "' '" + secrets_path + "'");
  return run;
}

// Uses EXPECT because ASSERT can only return from a void function. After a failed gzip the caller
// still gets whatever was printed, and parsing an empty text as JSON then throws.
std::string gunzip(const fs::path& file) {
  auto r = test::run_command("gzip -dc '" + file.string() + "'");
  EXPECT_EQ(r.exit_status, 0) << file;
  return r.out;
}

// The paths of the objects s3rver holds, below its data directory.
std::set<std::string> stored_objects(const testing::S3rver& s3) {
  std::set<std::string> stored;
  for (const auto& entry : fs::recursive_directory_iterator(s3.data_dir())) {
    const std::string path = entry.path().string();
    // Only files with this suffix count as objects; others below the directory are passed over.
    // The suffix stays in the returned path, so the tests search for a key inside it rather than
    // compare for equality.
    if (path.ends_with("._S3rver_object")) stored.insert(path.substr(s3.data_dir().size()));
  }
  return stored;
}

// Fills a fresh server with three databases and records what a backup must hold. `orders` ends
// with 40 - 5 = 35 live documents and 2 design documents, `logs+2026` has 2 documents with
// non-ASCII text in one of them, and `empty` has none. Changing these numbers means changing the
// totals the tests expect.
class BackupRun : public ::testing::Test {
 protected:
  void SetUp() override {
    couch_ = test::PouchdbServer::start();
    // A skip in SetUp also keeps the test body from running, so the tests can dereference `couch_`
    // without a check.
    if (!couch_) GTEST_SKIP() << "pouchdb-server is not installed";
    ASSERT_TRUE(couch_->create_database("orders").ok());
    // The plus sign makes the name differ from its encoded form, `logs%2B2026`, which the tests
    // expect in object paths and log directories.
    ASSERT_TRUE(couch_->create_database("logs+2026").ok());
    ASSERT_TRUE(couch_->create_database("empty").ok());
    for (int i = 0; i < 40; ++i) {
      const std::string id = "order-" + std::to_string(1000 + i);
      // The keys are deliberately out of order ("z" before "a"), so the later check for sorted
      // output has something to prove.
      ASSERT_TRUE(couch_->put_document("orders", id, R"({"z":1,"a":{"y":2,"b":[1.5,2,"x"]},"n":)" +
                                                         std::to_string(i) + "}")
                      .ok());
      live_["orders"].insert(id);
    }
    // Updated twice: only the latest revision is live.
    for (int round = 0; round < 2; ++round) {
      // The fetched body carries `_rev`, which the server needs to accept the PUT as an update.
      // The create and two updates bring the document to a revision starting with "3-", with
      // `round` left at 1.
      auto doc = couch_->request("GET", "/orders/order-1000");
      ASSERT_TRUE(doc.ok());
      auto body = nlohmann::json::parse(doc->body);
      body["round"] = round;
      ASSERT_TRUE(couch_->request("PUT", "/orders/order-1000", body.dump()).ok());
    }
    // Deletes order-1010 to order-1014, clear of order-1000, which must stay live for the revision
    // check. A delete must name the current revision, hence the GET before each one.
    for (int i = 10; i < 15; ++i) {
      const std::string id = "order-" + std::to_string(1000 + i);
      auto doc = couch_->request("GET", "/orders/" + id);
      ASSERT_TRUE(doc.ok());
      const std::string rev = nlohmann::json::parse(doc->body)["_rev"];
      ASSERT_TRUE(couch_->request("DELETE", "/orders/" + id + "?rev=" + rev).ok());
      live_["orders"].erase(id);
      deleted_.insert(id);
    }
    ASSERT_TRUE(couch_->put_document("orders", "_design/reports", R"({"views":{}})").ok());
    ASSERT_TRUE(couch_->put_document("orders", "_design/more", R"({"views":{}})").ok());
    design_ = {"_design/reports", "_design/more"};
    ASSERT_TRUE(couch_->put_document("logs+2026", "zoë", R"({"msg":"ünïcode ✓"})").ok());
    ASSERT_TRUE(couch_->put_document("logs+2026", "plain", R"({"msg":"x"})").ok());
    live_["logs+2026"] = {"zoë", "plain"};
  }

  std::unique_ptr<test::PouchdbServer> couch_;
  // Expected ids by plain database name, without design documents; those are kept in `design_`,
  // since they go to objects of their own.
  std::map<std::string, std::set<std::string>> live_;
  std::set<std::string> deleted_;
  std::set<std::string> design_;
};

TEST_F(BackupRun, EveryLiveDocumentLandsExactlyOnce) {
  test::TempDir dir;
  RunResult run = run_dravik(*couch_, dir, "file://" + dir.path() + "/backup/{{ job.name }}/");
  ASSERT_EQ(run.result.exit_status, 0) << run.result.out << run.result.err;
  EXPECT_NE(run.result.out.find("task thread exiting"), std::string::npos) << run.result.out;
  EXPECT_EQ(run.result.out.find("backup incomplete"), std::string::npos) << run.result.out;

  const fs::path root = fs::path(dir.path()) / "backup" / "nightly";
  // A multiset keeps repeats, so an id stored twice, in one object or in two, makes the sizes
  // differ below. A plain set would hide it.
  std::map<std::string, std::multiset<std::string>> stored;
  std::set<std::string> design_stored;
  // Maps each database name to its directory name. `empty` is left out because it must have no
  // directory at all, which is checked after the loop.
  for (const auto& [db, encoded] : std::map<std::string, std::string>{{"orders", "orders"}, {"logs+2026", "logs%2B2026"}}) {
    SCOPED_TRACE(db);
    const fs::path dbdir = root / encoded;
    ASSERT_TRUE(fs::exists(dbdir / "data-000000.json.gz")) << run.result.out;
    for (const auto& entry : fs::directory_iterator(dbdir)) {
      const std::string name = entry.path().filename().string();
      if (name == "summary.yaml") continue;
      ASSERT_TRUE(name.ends_with(".json.gz")) << name;
      const std::string text = gunzip(entry.path());
      const auto value = nlohmann::json::parse(text);
      // Compact and sorted: writing the parsed value back gives the same bytes.
      EXPECT_EQ(value.dump(), text) << name;
      for (const auto& result : value["results"]) {
        // Each result lists its documents under `docs`, and a document that was fetched is wrapped
        // in `ok`; any other entry fails here.
        for (const auto& doc : result["docs"]) {
          ASSERT_TRUE(doc.contains("ok")) << doc.dump();
          const std::string id = doc["ok"]["_id"];
          if (name.starts_with("design-")) {
            design_stored.insert(id);
          } else {
            EXPECT_TRUE(name.starts_with("data-")) << name;
            stored[db].insert(id);
          }
        }
      }
    }
    std::set<std::string> unique(stored[db].begin(), stored[db].end());
    EXPECT_EQ(unique.size(), stored[db].size()) << "a document was stored twice";
    // Equality works both ways: a missing live document fails, and so does a stray one, such as a
    // deleted or design document in a data object.
    EXPECT_EQ(unique, live_[db]);
  }
  EXPECT_EQ(design_stored, design_);
  for (const auto& id : deleted_) EXPECT_EQ(stored["orders"].count(id), 0u) << id;
  EXPECT_FALSE(fs::exists(root / "empty")) << "an empty database read to its end writes nothing";

  // The latest revision of the updated document was stored.
  const auto orders = nlohmann::json::parse(gunzip(root / "orders" / "data-000000.json.gz"));
  // Without this flag the loop would pass when order-1000 is not in the first object at all.
  bool found = false;
  for (const auto& result : orders["results"]) {
    if (result["id"] == "order-1000") {
      found = true;
      EXPECT_EQ(result["docs"][0]["ok"]["round"], 1);
      EXPECT_TRUE(std::string(result["docs"][0]["ok"]["_rev"]).starts_with("3-"));
    }
  }
  EXPECT_TRUE(found);

  const std::string summary_text = test::read_file((root / "orders" / "summary.yaml").string());
  // The order matters here as well as the presence: the loop below looks for each key only from
  // the place where the last one was found.
  const std::vector<std::string> keys = {
      "task_uuid",     "job_name",         "cluster_name",       "database_name",  "received_batches",
      "successful_batches", "partial_batches", "failed_batches", "total_docs",     "saved_docs",
      "missing_docs",  "missing_doc_ids",  "failed_docs",        "failed_doc_ids", "conflicting_docs",
      "conflicting_doc_ids", "sent_batches", "feed_complete",    "complete",       "attachments",
      "attachment_bytes", "attachment_stubs", "attachment_mode", "failed_doc_reasons"};
  size_t pos = 0;
  for (const auto& key : keys) {
    // The leading newline and the colon make this match a whole top-level key, so `complete` is
    // not found inside `feed_complete`. After a hit at offset n, `pos` is n + 1 and the next
    // search starts again at n, so a key written too early gives npos.
    const size_t at = summary_text.find("\n" + key + ":", pos == 0 ? 0 : pos - 1);
    // The first key has no newline before it. `rfind` with position 0 can only match at the very
    // start, so it serves as a prefix test, and then `at_start` is 0.
    const size_t at_start = summary_text.rfind(key + ":", 0) == 0 ? 0 : at;
    ASSERT_NE(at_start, std::string::npos) << key << "\n" << summary_text;
    pos = at_start + 1;
  }
  YAML::Node summary = YAML::Load(summary_text);
  EXPECT_EQ(summary["job_name"].as<std::string>(), "nightly");
  EXPECT_EQ(summary["database_name"].as<std::string>(), "orders");
  // 35 live documents plus the 2 design documents; the deleted ones are not counted.
  EXPECT_EQ(summary["total_docs"].as<int>(), 37);
  EXPECT_EQ(summary["saved_docs"].as<int>(), 37);
  EXPECT_EQ(summary["missing_docs"].as<int>(), 0);
  EXPECT_EQ(summary["received_batches"].as<int>(), summary["sent_batches"].as<int>());
  EXPECT_TRUE(summary["feed_complete"].as<bool>());
  EXPECT_TRUE(summary["complete"].as<bool>());

  // Local logs read back as YAML sequences.
  const std::string task_uuid = summary["task_uuid"].as<std::string>();
  // The uuid came from the summary of `orders` but also names the directory for the other
  // databases, so one task covers the whole run.
  for (const char* file : {"changes_log.yaml", "batches_log.yaml"}) {
    const fs::path log = fs::path(run.state) / task_uuid / "logs%2B2026" / file;
    ASSERT_TRUE(fs::exists(log)) << log;
    YAML::Node node = YAML::LoadFile(log.string());
    EXPECT_TRUE(node.IsSequence()) << log;
    EXPECT_GE(node.size(), 1u) << log;
  }
  // The empty database stores no object, yet its changes log still holds one record, with no ids
  // in it.
  YAML::Node changes = YAML::LoadFile((fs::path(run.state) / task_uuid / "empty" / "changes_log.yaml").string());
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0]["docs_id"].size(), 0u);
}

TEST_F(BackupRun, CompressionNoneWritesPlainJson) {
  test::TempDir dir;
  RunResult run = run_dravik(*couch_, dir, "file://" + dir.path() + "/plain",
                       "    compression: none\n");
  ASSERT_EQ(run.result.exit_status, 0) << run.result.out << run.result.err;
  // This target has no job name in it, so the database directories sit directly below `plain`, and
  // the object name loses its `.gz`.
  const fs::path object = fs::path(dir.path()) / "plain" / "orders" / "data-000000.json";
  ASSERT_TRUE(fs::exists(object)) << run.result.out;
  const auto value = nlohmann::json::parse(test::read_file(object.string()));
  // All 35 live documents fit in the first data object; the 2 design documents are not among them.
  EXPECT_EQ(value["results"].size(), 35u);
}

TEST_F(BackupRun, SameRunToAnS3Bucket) {
  testing::S3rver s3;
  if (s3.port() == 0) GTEST_SKIP() << "s3rver is not installed";
  test::TempDir dir;
  // Only the local server is reachable: the endpoint override points there and
  // instance metadata is off.
  const std::string env = "AWS_ENDPOINT_URL_S3='" + s3.url() + "' AWS_EC2_METADATA_DISABLED=true " +
                          "AWS_ACCESS_KEY_ID=S3RVER AWS_SECRET_ACCESS_KEY=S3RVER AWS_REGION=us-east-1 " +
                          "AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null";
  RunResult run = run_dravik(*couch_, dir, "s3://backups/{{ job.name }}/", "", env);
  ASSERT_EQ(run.result.exit_status, 0) << run.result.out << run.result.err;
  EXPECT_EQ(run.result.out.find("backup incomplete"), std::string::npos) << run.result.out;
  const std::set<std::string> stored = stored_objects(s3);
  std::string all;
  // Joined only to show in the failure message what was stored instead.
  for (const auto& p : stored) all += p + "\n";
  // The design object is expected as number 000001, following data object 000000, rather than
  // starting again from zero.
  for (const char* key : {"nightly/orders/data-000000.json.gz", "nightly/orders/design-000001.json.gz",
                          "nightly/orders/summary.yaml", "nightly/logs%2B2026/summary.yaml"}) {
    bool found = false;
    for (const auto& p : stored) found = found || p.find(key) != std::string::npos;
    EXPECT_TRUE(found) << key << " not among:\n" << all << run.result.out;
  }
}

// The everyday company set-up: a role assumed from a profile whose keys come
// from a vault helper behind credential_process. STS is a loopback fake that
// hands out s3rver's keys to requests signed with the helper's keys.
TEST_F(BackupRun, AssumedRoleFromACredentialProcessToAnS3Bucket) {
  testing::S3rver s3;
  if (s3.port() == 0) GTEST_SKIP() << "s3rver is not installed";
  test::TempDir dir;
  // The helper adds one line to this file each time it starts, even when its arguments are wrong,
  // so the content counts its runs.
  const std::string runs = dir.path() + "/helper-runs";
  // The spaces in the script's name and in its second argument test how the command line is split:
  // if either argument arrives differently, the script exits with 2 and prints no keys.
  const std::string helper = dir.write("vault helper.sh", "#!/bin/sh\necho run >> '" + runs + "'\n" + R"(
[ "$1" = "--profile" ] && [ "$2" = "backups team" ] || exit 2
echo '{"Version": 1, "AccessKeyId": "AKIDFROMVAULT", "SecretAccessKey": "VAULT-SECRET-KEY",
       "Expiration": "2099-01-01T00:00:00Z"}'
)");
  // The script is started by its path, so it needs the execute permission.
  std::filesystem::permissions(helper, std::filesystem::perms::owner_all);
  // Answers 403 unless the request is a POST for AssumeRole with the configured session name and
  // the helper's key id in its authorization header. The `&` after the action keeps longer names
  // such as AssumeRoleWithWebIdentity from matching.
  test::TestHttpServer sts([](const test::HttpExchange& ex) {
    test::HttpReply reply = test::HttpReply::status_only(403);
    if (ex.method == "POST" && ex.body.find("Action=AssumeRole&") == 0 &&
        ex.body.find("RoleSessionName=nightly-backup") != std::string::npos &&
        ex.header("authorization").find("Credential=AKIDFROMVAULT/") != std::string::npos) {
      reply.status = 200;
      // The expiry lies far ahead, so the credentials do not run out during the test, which
      // expects a single request here.
      reply.body = "<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>S3RVER</AccessKeyId>"
                   "<SecretAccessKey>S3RVER</SecretAccessKey><SessionToken>ROLE-SESSION-TOKEN</SessionToken>"
                   "<Expiration>2099-01-01T00:00:00Z</Expiration></Credentials></AssumeRoleResult>"
                   "</AssumeRoleResponse>";
    }
    return reply;
  });
  // The chain under test: profile `backup` assumes the role with keys from profile `vault`, which
  // gets them from the helper. The helper's path is in double quotes and its argument in single
  // quotes, so both styles are covered.
  const std::string config = dir.write(
      "aws-config", "[profile backup]\nrole_arn = arn:aws:iam::123456789012:role/backup\nsource_profile = vault\n"
                    "role_session_name = nightly-backup\n"
                    "[profile vault]\ncredential_process = \"" + helper + "\" --profile 'backups team'\n");
  // Removes credential variables of the surrounding shell, which could otherwise be used in place
  // of the profile, and moves HOME to the test directory so that no personal AWS files are picked
  // up.
  const std::string env = "env -u AWS_ACCESS_KEY_ID -u AWS_SECRET_ACCESS_KEY -u AWS_SESSION_TOKEN -u AWS_ROLE_ARN "
                          "-u AWS_WEB_IDENTITY_TOKEN_FILE -u AWS_CONTAINER_CREDENTIALS_RELATIVE_URI "
                          "-u AWS_CONTAINER_CREDENTIALS_FULL_URI HOME='" + dir.path() + "' AWS_ENDPOINT_URL_S3='" +
                          s3.url() + "' AWS_ENDPOINT_URL_STS='" + sts.url() + "' AWS_EC2_METADATA_DISABLED=true " +
                          "AWS_REGION=us-east-1 AWS_PROFILE=backup AWS_CONFIG_FILE='" + config +
                          "' AWS_SHARED_CREDENTIALS_FILE=/dev/null";
  RunResult run = run_dravik(*couch_, dir, "s3://backups/{{ job.name }}/", "", env);
  ASSERT_EQ(run.result.exit_status, 0) << run.result.out << run.result.err;
  EXPECT_EQ(run.result.out.find("backup incomplete"), std::string::npos) << run.result.out;
  const std::set<std::string> stored = stored_objects(s3);
  for (const char* key : {"nightly/orders/data-000000.json.gz", "nightly/orders/summary.yaml"}) {
    bool found = false;
    for (const auto& p : stored) found = found || p.find(key) != std::string::npos;
    EXPECT_TRUE(found) << key << "\n" << run.result.out;
  }
  // Every object of the run was signed with one assumed role, from one run of the helper.
  EXPECT_EQ(sts.request_count(), 1u);
  // A second run of the helper would make this "run\nrun\n".
  EXPECT_EQ(test::read_file(runs), "run\n");
  // Neither output stream may show the helper's key id and secret or the role's session token,
  // even with logging at info level.
  for (const std::string secret : {"VAULT-SECRET-KEY", "ROLE-SESSION-TOKEN", "AKIDFROMVAULT"}) {
    EXPECT_EQ(run.result.out.find(secret), std::string::npos) << secret;
    EXPECT_EQ(run.result.err.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace dravik
