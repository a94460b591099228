// What a run counts is what it stored, end to end with the real program
// against a loopback fake CouchDB: answers with error-only entries, repeated
// keys and deep documents; databases whose names or object
// numbers look like fatal errors; answers over the body limit; a destination
// without credentials for many databases; and a run killed between two
// object writes.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include "support/fake_couch.h"
#include "support/process.h"

namespace dravik {
namespace {

namespace fs = std::filesystem;
using test::FakeCouchDb;
using test::HttpReply;

struct RunSetup {
  std::string cluster_url;
  std::string target_type = "local";
  std::string target_value;  // "" for the directory's backup/
  std::string option_lines;  // "    key: value\n" each
  std::uint32_t workers = 2;
};

std::string config_text(const test::TempDir& dir, const RunSetup& s) {
  const std::string target = s.target_value.empty() ? "file://" + dir.path() + "/backup/" : s.target_value;
  return R"(
clusters:
  - name: local
    url: )" + s.cluster_url + R"(/
db_selectors:
  - name: all
    regex: [".*"]
targets:
  - name: out
    type: )" + s.target_type + R"(
    value: ")" + target + R"("
options:
  - name: default
    retry_attempts: 0
    compression: none
)" + s.option_lines + R"(jobs:
  - name: truth
    cluster: local
    target: out
    workers: )" + std::to_string(s.workers) + R"(
    db_selector:
      - name: all
)";
}

// The command that runs the program once over `dir`'s configuration.
std::string program_command(const test::TempDir& dir, const RunSetup& setup, const std::string& environment = "") {
  const std::string config = dir.write("config.yaml", config_text(dir, setup));
  const std::string secrets = dir.write("secrets.yaml", "[]\n");
  return "env " + environment + " DRAVIK_STATE_DIR='" + dir.path() + "/state' DRAVIK_LOG=info '" DRAVIK_BINARY "' '" +
         config + "' '" + secrets + "' 2>&1";
}

// dravik-verify over the run's backup folder.
std::string verify_command(const test::TempDir& dir) {
  return "'" DRAVIK_VERIFY_BINARY "' '" + dir.path() + "/backup' 2>&1";
}

YAML::Node summary_of(const test::TempDir& dir, const std::string& encoded_db) {
  const std::string text = test::read_file(dir.path() + "/backup/" + encoded_db + "/summary.yaml");
  return text.empty() ? YAML::Node() : YAML::Load(text);
}

std::string object(const test::TempDir& dir, const std::string& relative) {
  return test::read_file(dir.path() + "/backup/" + relative);
}

HttpReply page_of(const std::vector<std::string>& ids) {
  return HttpReply::json(200, test::changes_page(test::live_rows(ids), "\"9-x\""));
}

TEST(TruthfulSummary, CountsOnlyWhatIsStored) {
  const std::string too_deep = std::string(5000, '[') + std::string(5000, ']');
  std::vector<FakeCouchDb> dbs;
  dbs.push_back({"orders",
                 {page_of({"a", "b"})},
                 HttpReply::json(200, R"({"results":[{"id":"a","docs":[{"ok":{"_id":"a","_rev":"1-a"}}]},)"
                                      R"({"id":"b","docs":[{"error":{"id":"b","rev":"1-b","error":"not_found"}}]}]})")});
  // A name holding a fatal fragment, answering a transient 500: one failed
  // batch, never the end of the run.
  dbs.push_back({"token-store", {page_of({"a"})}, HttpReply::json(500, R"({"error":"internal"})")});
  dbs.push_back({"dup",
                 {page_of({"a"})},
                 HttpReply::json(200, R"({"results":[{"id":"a","docs":[{"ok":{"_id":"a"}}]}],"results":[]})")});
  dbs.push_back({"deep",
                 {page_of({"a", "b"})},
                 HttpReply::json(200, R"({"results":[{"id":"a","docs":[{"ok":{"_id":"a","d":)" + too_deep +
                                          R"(}}]},{"id":"b","docs":[{"ok":{"_id":"b","n":1}}]}]})")});
  dbs.push_back({"huge",
                 {page_of({"a"})},
                 HttpReply::json(200, R"({"results":[{"id":"a","docs":[{"ok":{"_id":"a","_rev":"1-a","x":1e400,"y":[-1E+999]}}]}]})")});
  test::FakeCouch couch(std::move(dbs));
  test::TempDir dir;
  RunSetup setup;
  setup.cluster_url = couch.url();
  const auto run = test::run_command(program_command(dir, setup));
  ASSERT_EQ(run.exit_status, 0) << run.out;
  EXPECT_EQ(run.out.find("fatal cloud error"), std::string::npos) << run.out;

  const YAML::Node orders = summary_of(dir, "orders");
  ASSERT_TRUE(orders.IsMap()) << run.out;
  EXPECT_EQ(orders["total_docs"].as<int>(), 2);
  EXPECT_EQ(orders["saved_docs"].as<int>(), 1);
  EXPECT_EQ(orders["missing_docs"].as<int>(), 1);
  EXPECT_TRUE(orders["complete"].as<bool>()) << "a missing document leaves the backup whole";

  const YAML::Node token = summary_of(dir, "token-store");
  ASSERT_TRUE(token.IsMap()) << run.out;
  EXPECT_EQ(token["failed_batches"].as<int>(), 1);
  EXPECT_EQ(token["saved_docs"].as<int>(), 0);
  EXPECT_FALSE(token["complete"].as<bool>());

  const YAML::Node dup = summary_of(dir, "dup");
  ASSERT_TRUE(dup.IsMap()) << run.out;
  EXPECT_EQ(dup["failed_batches"].as<int>(), 1);
  EXPECT_EQ(dup["saved_docs"].as<int>(), 0);
  EXPECT_FALSE(dup["complete"].as<bool>());
  EXPECT_FALSE(fs::exists(dir.path() + "/backup/dup/data-000000.json"));
  EXPECT_NE(run.out.find("duplicate field in _bulk_get response"), std::string::npos) << run.out;

  const YAML::Node deep = summary_of(dir, "deep");
  ASSERT_TRUE(deep.IsMap()) << run.out;
  EXPECT_EQ(deep["saved_docs"].as<int>(), 1);
  EXPECT_EQ(deep["failed_docs"].as<int>(), 1);
  EXPECT_EQ(deep["failed_doc_ids"][0].as<std::string>(), "a");
  EXPECT_FALSE(deep["complete"].as<bool>());
  EXPECT_EQ(object(dir, "deep/data-000000.json"), R"({"results":[{"docs":[{"ok":{"_id":"b","n":1}}],"id":"b"}]})");

  // Numbers beyond a double's range are valid JSON: stored as their text,
  // and the stored object reads back.
  const YAML::Node huge = summary_of(dir, "huge");
  ASSERT_TRUE(huge.IsMap()) << run.out;
  EXPECT_EQ(huge["saved_docs"].as<int>(), 1);
  EXPECT_TRUE(huge["complete"].as<bool>());
  EXPECT_EQ(object(dir, "huge/data-000000.json"), R"({"results":[{"docs":[{"ok":{"_id":"a","_rev":"1-a","x":1e400,"y":[-1E+999]}}],"id":"a"}]})");
  const auto verify = test::run_command(verify_command(dir));
  const std::size_t huge_line = verify.out.find("\nhuge ");
  ASSERT_NE(huge_line, std::string::npos) << verify.out;
  const std::string line = verify.out.substr(huge_line + 1, verify.out.find('\n', huge_line + 1) - huge_line - 1);
  EXPECT_NE(line.find(" ok"), std::string::npos) << verify.out;

  for (const char* db : {"orders", "token-store", "dup", "deep", "huge"}) {
    SCOPED_TRACE(db);
    const YAML::Node s = summary_of(dir, db);
    EXPECT_LE(s["saved_docs"].as<int>() + s["missing_docs"].as<int>() + s["failed_docs"].as<int>(),
              s["total_docs"].as<int>());
  }
}

TEST(TruthfulSummary, AnswerOverTheBodyLimitIsStoredInParts) {
  // Documents of about 150 bytes in the answer: two fit the limit, four do
  // not; the `_changes` page of four rows fits.
  test::TestHttpServer couch([](const test::HttpExchange& e) {
    if (e.target == "/_all_dbs") return HttpReply::json(200, R"(["big"])");
    if (e.target.rfind("/big/_changes?since=0&", 0) == 0) {
      return HttpReply::json(200, test::changes_page(test::live_rows({"a", "b", "c", "d"}), "4"));
    }
    if (e.target.rfind("/big/_changes?", 0) == 0) return HttpReply::json(200, test::changes_page("", "4"));
    const nlohmann::json request = nlohmann::json::parse(e.body, nullptr, false);
    nlohmann::json results = nlohmann::json::array();
    for (const auto& doc : request["docs"]) {
      nlohmann::json ok = {{"_id", doc["id"]}, {"_rev", "1-a"}, {"pad", std::string(88, 'x')}};
      results.push_back({{"id", doc["id"]}, {"docs", nlohmann::json::array({{{"ok", ok}}})}});
    }
    return HttpReply::json(200, nlohmann::json{{"results", results}}.dump());
  });
  test::TempDir dir;
  RunSetup setup;
  setup.cluster_url = couch.url();
  setup.option_lines = "    max_response_bytes: 400\n";
  const auto run = test::run_command(program_command(dir, setup));
  ASSERT_EQ(run.exit_status, 0) << run.out;
  const YAML::Node s = summary_of(dir, "big");
  ASSERT_TRUE(s.IsMap()) << run.out;
  EXPECT_EQ(s["saved_docs"].as<int>(), 4);
  EXPECT_EQ(s["received_batches"].as<int>(), 1);
  EXPECT_EQ(s["successful_batches"].as<int>(), 1);
  EXPECT_EQ(s["sent_batches"].as<int>(), 1);
  EXPECT_TRUE(s["complete"].as<bool>());
  EXPECT_FALSE(fs::exists(dir.path() + "/backup/big/data-000000.json"));
  const std::string first = object(dir, "big/data-000000-part001.json");
  const std::string second = object(dir, "big/data-000000-part002.json");
  EXPECT_NE(first.find(R"("id":"a")"), std::string::npos) << first;
  EXPECT_NE(first.find(R"("id":"b")"), std::string::npos) << first;
  EXPECT_NE(second.find(R"("id":"c")"), std::string::npos) << second;
  EXPECT_NE(second.find(R"("id":"d")"), std::string::npos) << second;

  // The parts make one whole batch for the reader too.
  const auto verify = test::run_command(verify_command(dir));
  EXPECT_EQ(verify.exit_status, 0) << verify.out;
}

TEST(TruthfulSummary, FatalDestinationErrorEndsTheRunWithoutAWritePerDatabase) {
  constexpr int kDatabases = 200;
  std::vector<FakeCouchDb> dbs;
  for (int i = 0; i < kDatabases; ++i) dbs.push_back({"db-" + std::to_string(i), {page_of({"a", "b"})}, std::nullopt});
  test::FakeCouch couch(std::move(dbs));
  // An S3 endpoint that answers everything; without credentials no write
  // may ever reach it.
  test::TestHttpServer s3([](const test::HttpExchange&) { return HttpReply::status_only(200); });
  test::TempDir dir;
  RunSetup setup;
  setup.cluster_url = couch.url();
  setup.target_type = "s3";
  setup.target_value = "s3://backups/truth/";
  const std::string environment =
      "-u AWS_ACCESS_KEY_ID -u AWS_SECRET_ACCESS_KEY -u AWS_SESSION_TOKEN -u AWS_PROFILE "
      "-u AWS_WEB_IDENTITY_TOKEN_FILE -u AWS_ROLE_ARN -u AWS_CONTAINER_CREDENTIALS_RELATIVE_URI "
      "-u AWS_CONTAINER_CREDENTIALS_FULL_URI -u AWS_ENDPOINT_URL AWS_ENDPOINT_URL_S3=" +
      s3.url() +
      " AWS_EC2_METADATA_DISABLED=true AWS_REGION=us-east-1 AWS_CONFIG_FILE=/dev/null "
      "AWS_SHARED_CREDENTIALS_FILE=/dev/null";
  // Each credential lookup cycle takes seconds: one per database would
  // outlast this bound many times over.
  const auto run = test::run_command("timeout 300 " + program_command(dir, setup, environment));
  ASSERT_EQ(run.exit_status, 0) << run.out.substr(run.out.size() > 20000 ? run.out.size() - 20000 : 0);
  std::size_t lookups = 0;
  for (std::size_t at = run.out.find("credentials not available after all attempts"); at != std::string::npos;
       at = run.out.find("credentials not available after all attempts", at + 1)) {
    ++lookups;
  }
  // Writers that were already waiting for credentials when the first
  // lookup failed: the job's batchers and workers at most.
  EXPECT_GE(lookups, 1u);
  EXPECT_LE(lookups, 8u) << "credential lookups: " << lookups;
  EXPECT_NE(run.out.find("summaries not written: the destination failed fatally"), std::string::npos);
  for (const auto& request : s3.requests()) EXPECT_NE(request.method, "PUT") << request.target;
}

// A `_changes` feed of two batches (a full page of 1000, then one document)
// whose `_bulk_get` can be told to hang from a given request on.
class TwoBatchCouch {
 public:
  TwoBatchCouch()
      : server_([this](const test::HttpExchange& e) { return answer(e); }) {}
  std::string url() const { return server_.url(); }
  void hang_from_bulk_get(int n) { hang_from_ = n; }
  int bulk_gets() const { return bulk_gets_.load(); }

 private:
  HttpReply answer(const test::HttpExchange& e) {
    if (e.target == "/_all_dbs") return HttpReply::json(200, R"(["shop"])");
    if (e.target.rfind("/shop/_changes?since=0&", 0) == 0) {
      std::vector<std::string> ids;
      for (int i = 0; i < 1000; ++i) ids.push_back("d" + std::to_string(1000 + i));
      return HttpReply::json(200, test::changes_page(test::live_rows(ids), "1"));
    }
    if (e.target.rfind("/shop/_changes?since=1&", 0) == 0) {
      return HttpReply::json(200, test::changes_page(test::live_rows({"z"}), "2"));
    }
    if (e.target.rfind("/shop/_changes?", 0) == 0) return HttpReply::json(200, test::changes_page("", "2"));
    if (e.method == "POST" && e.target == "/shop/_bulk_get") {
      const int n = ++bulk_gets_;
      if (hang_from_ > 0 && n >= hang_from_) return HttpReply::hang();
      return test::bulk_get_all_ok(e.body);
    }
    return HttpReply::json(404, R"({"error":"not_found"})");
  }
  std::atomic<int> hang_from_{0};
  std::atomic<int> bulk_gets_{0};
  test::TestHttpServer server_;
};

TEST(TruthfulSummary, RunKilledBetweenTwoObjectWritesLeavesNoEarlierVerdict) {
  TwoBatchCouch couch;
  test::TempDir dir;
  RunSetup setup;
  setup.cluster_url = couch.url();
  setup.workers = 1;  // one object at a time
  const auto first = test::run_command(program_command(dir, setup));
  ASSERT_EQ(first.exit_status, 0) << first.out;
  const YAML::Node before = summary_of(dir, "shop");
  ASSERT_TRUE(before.IsMap()) << first.out;
  ASSERT_TRUE(before["complete"].as<bool>()) << first.out;
  ASSERT_EQ(before["sent_batches"].as<int>(), 2);

  // The second run writes its first object, then hangs on its second
  // `_bulk_get` and is killed there, as a reboot would.
  couch.hang_from_bulk_get(couch.bulk_gets() + 2);
  const std::string pid_file = dir.path() + "/pid";
  test::CommandResult second;
  std::thread runner([&] {
    second = test::run_command("sh -c 'echo $$ > \"" + pid_file + "\"; exec " + program_command(dir, setup) + "'");
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (couch.bulk_gets() < before["sent_batches"].as<int>() + 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string pid_text = test::read_file(pid_file);
  ASSERT_FALSE(pid_text.empty());
  ::kill(static_cast<pid_t>(std::stol(pid_text)), SIGKILL);
  runner.join();
  ASSERT_EQ(couch.bulk_gets(), 4) << second.out;

  const YAML::Node after = summary_of(dir, "shop");
  ASSERT_TRUE(after.IsMap()) << second.out;
  EXPECT_NE(after["task_uuid"].as<std::string>(), before["task_uuid"].as<std::string>())
      << "the first run's summary still vouches for objects the second run replaced";
  EXPECT_FALSE(after["complete"].as<bool>());
  EXPECT_TRUE(after["sent_batches"].IsNull());

  // The reader agrees: the backup is reported unfinished, not whole.
  const auto verify = test::run_command(verify_command(dir));
  EXPECT_EQ(verify.exit_status, 1) << verify.out;
  EXPECT_NE(verify.out.find("incomplete"), std::string::npos) << verify.out;
}

// Two processes backing up one database into one local target: the second
// finds the database's folder taken and skips it with a warning, writing
// nothing there. The lock dies with the process that held it, so the next
// run backs the database up.
TEST(TruthfulSummary, SecondProcessSkipsADatabaseAnotherIsBackingUp) {
  TwoBatchCouch couch;
  couch.hang_from_bulk_get(1);  // the first process stays on its first batch
  test::TempDir dir;
  RunSetup setup;
  setup.cluster_url = couch.url();
  // Only a hang that no slowness reaches keeps the first run going; with
  // one worker it fetches nothing more.
  setup.option_lines = "    request_timeout: 3600000\n";
  setup.workers = 1;
  const std::string pid_file = dir.path() + "/pid";
  test::CommandResult first;
  std::thread runner([&] {
    first = test::run_command("sh -c 'echo $$ > \"" + pid_file + "\"; exec " + program_command(dir, setup) + "'");
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (couch.bulk_gets() < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string pid_text = test::read_file(pid_file);
  // Its batches are out, and their answers never come.
  const int fetched_by_first = couch.bulk_gets();
  const bool first_waits = fetched_by_first >= 1;

  const auto second = test::run_command(program_command(dir, setup));
  const YAML::Node during = summary_of(dir, "shop");
  if (!pid_text.empty()) ::kill(static_cast<pid_t>(std::stol(pid_text)), SIGKILL);
  runner.join();
  ASSERT_TRUE(first_waits) << first.out;

  EXPECT_EQ(second.exit_status, 0) << second.out;
  // Log lines carry colour escapes around the level and target.
  const std::size_t skipped = second.out.find("database skipped: another run is backing it up task_id=");
  ASSERT_NE(skipped, std::string::npos) << second.out;
  const std::size_t line = second.out.rfind('\n', skipped);
  EXPECT_NE(second.out.substr(line + 1, skipped - line - 1).find("WARN"), std::string::npos) << second.out;
  EXPECT_NE(second.out.find("database_name=shop", skipped), std::string::npos) << second.out;
  EXPECT_NE(second.out.find("backup incomplete task_id="), std::string::npos) << second.out;
  EXPECT_EQ(couch.bulk_gets(), fetched_by_first)
      << "the second process fetched documents of a database it did not hold";
  // The folder still holds the first run's mark, and nothing of the second.
  ASSERT_TRUE(during.IsMap()) << second.out;
  EXPECT_FALSE(during["complete"].as<bool>());
  EXPECT_EQ(second.out.find(during["task_uuid"].as<std::string>()), std::string::npos) << second.out;

  couch.hang_from_bulk_get(0);
  const auto third = test::run_command(program_command(dir, setup));
  ASSERT_EQ(third.exit_status, 0) << third.out;
  EXPECT_EQ(third.out.find("database skipped"), std::string::npos) << third.out;
  const YAML::Node after = summary_of(dir, "shop");
  ASSERT_TRUE(after.IsMap()) << third.out;
  EXPECT_TRUE(after["complete"].as<bool>()) << third.out;
  const auto verify = test::run_command(verify_command(dir));
  EXPECT_EQ(verify.exit_status, 0) << verify.out;
}

}  // namespace
}  // namespace dravik
