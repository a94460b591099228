// Incremental chains with the real programs: dravik-run backs a
// CouchDB-compatible server up night after night with `incremental: true`,
// dravik-verify checks every layer and chain, and dravik-restore writes the
// newest state, or the state at a time between runs, into fresh databases
// that must equal the source as it was. Every case runs with every run into
// one folder and again with a folder per run.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/couch_rows.h"
#include "support/peer_process.h"
#include "support/process.h"
#include "util/time.h"

namespace dravik {
namespace {

namespace fs = std::filesystem;
using test::expect_same_rows;
using test::must;
using test::without_conflicts;

constexpr const char* kLogin = "admin";
constexpr const char* kPass = "Pw-never-shown-9Z";
constexpr int kBatchDocs = 1000;


// Live documents with their attachments' digests and their conflicts, as
// the server shows them; revisions compared as the server gives them.
nlohmann::json state_of(const test::PouchdbServer& couch, const std::string& db) {
  auto r = couch.request("GET", "/" + db + "/_all_docs?include_docs=true&conflicts=true");
  EXPECT_TRUE(r.ok() && r->status == 200) << db << (r.ok() ? r->body : r.error().message());
  if (!r.ok()) return nlohmann::json::array();
  auto rows = nlohmann::json::parse(r->body)["rows"];
  for (auto& row : rows) {
    auto& doc = row["doc"];
    if (doc.contains("_attachments")) {
      for (auto& [name, a] : doc["_attachments"].items()) a.erase("revpos");
    }
  }
  return rows;
}


std::set<std::string> conflicts_of(const nlohmann::json& rows) {
  std::set<std::string> out;
  for (const auto& row : rows) {
    for (const auto& rev : row["doc"].value("_conflicts", nlohmann::json::array())) {
      out.insert(row["id"].get<std::string>() + "@" + rev.get<std::string>());
    }
  }
  return out;
}


struct Layout {
  const char* name;
  const char* target;  // below the backup folder
};

class IncrementalChain : public ::testing::TestWithParam<Layout> {
 protected:
  void SetUp() override {
    source_ = test::PouchdbServer::start();
    if (!source_) GTEST_SKIP() << "pouchdb-server is not installed";
    target_ = test::PouchdbServer::start();
    ASSERT_TRUE(target_);
    ASSERT_TRUE(source_->create_admin(kLogin, kPass).ok());
    ASSERT_TRUE(target_->create_admin(kLogin, kPass).ok());
    backup_ = dir_.path() + "/backup";
    secrets_ = dir_.write("secrets.yaml", std::string("- name: couch\n  login: ") + kLogin + "\n  pass: " + kPass + "\n");
    const std::string config =
        "clusters:\n  - name: local\n    url: " + source_->url() + "/\n" +
        "db_selectors:\n  - name: all\n    regex: [\".*\"]\n  - name: internal\n    regex: [\"^_\"]\n" +
        "targets:\n  - name: out\n    type: local\n    value: \"file://" + backup_ + "/" + GetParam().target + "\"\n" +
        "options:\n  - name: layered\n    retry_attempts: 0\n    incremental: true\n" +
        "predictors:\n  - name: small\n    target_non_deleted: " + std::to_string(kBatchDocs) +
        "\n    min_limit: " + std::to_string(kBatchDocs) + "\n    max_limit: " + std::to_string(kBatchDocs) + "\n" +
        "jobs:\n  - name: nightly\n    cluster: local\n    target: out\n    secret: couch\n    options: layered\n"
        "    predictor: small\n    workers: 2\n    db_selector:\n      - name: all\n"
        "      - name: internal\n        operation: exclude\n";
    config_ = dir_.write("config.yaml", config);
  }

  test::CommandResult backup(const std::string& prefix = "") {
    auto result = test::run_command(prefix + " env DRAVIK_STATE_DIR=" + test::shell_quoted(dir_.path() + "/state") + " " +
                                    test::shell_quoted(DRAVIK_RUN_BINARY) + " " + test::shell_quoted(config_) + " " + test::shell_quoted(secrets_) +
                                    " nightly");
    EXPECT_EQ(result.out.find(kPass), std::string::npos);
    EXPECT_EQ(result.err.find(kPass), std::string::npos);
    return result;
  }
  test::CommandResult verify(const std::string& extra = "") {
    return test::run_command(test::shell_quoted(DRAVIK_VERIFY_BINARY) + " " + test::shell_quoted(backup_) + " " + extra);
  }
  test::CommandResult restore(const std::string& extra) {
    auto result = test::run_command(test::shell_quoted(DRAVIK_RESTORE_BINARY) + " " + test::shell_quoted(backup_) + " --to " +
                                    test::shell_quoted(target_->url()) + " --secrets " + test::shell_quoted(secrets_) + " --secret couch " +
                                    extra + " </dev/null");
    EXPECT_EQ(result.out.find(kPass), std::string::npos);
    return result;
  }

  // Files below the backup folder whose name starts with `prefix`.
  std::size_t files_named(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(backup_)) {
      if (e.is_regular_file() && e.path().filename().string().rfind(prefix, 0) == 0) ++n;
    }
    return n;
  }

  std::string rev_of(const std::string& db, const std::string& id) const {
    auto doc = source_->request("GET", "/" + db + "/" + id);
    if (!doc.ok() || doc->status != 200) return "";
    return nlohmann::json::parse(doc->body)["_rev"].get<std::string>();
  }
  void update(const std::string& db, const std::string& id, nlohmann::json body) {
    body["_rev"] = rev_of(db, id);
    must(source_->request("PUT", "/" + db + "/" + id, body.dump()), "update " + id);
  }
  void remove(const std::string& db, const std::string& id) {
    must(source_->request("DELETE", "/" + db + "/" + id + "?rev=" + rev_of(db, id)), "delete " + id);
  }
  void add_plain(const std::string& db, const std::string& prefix, int count) {
    std::string body = R"({"docs":[)";
    for (int i = 0; i < count; ++i) body += fmt::format(R"({}{{"_id":"{}{:05}","n":{}}})", i > 0 ? "," : "", prefix, i, i);
    must(source_->request("POST", "/" + db + "/_bulk_docs", body + "]}"), "plain documents");
  }

  void fill(const std::string& db) {
    ASSERT_TRUE(source_->create_database(db).ok());
    add_plain(db, "plain-", 2 * kBatchDocs + 10);
    must(source_->request("PUT", "/" + db + "/_design/reports", R"({"views":{"a":{"map":"function(d){emit(1)}"}}})"),
         "design");
    must(source_->request("PUT", "/" + db + "/pic",
                          R"({"_attachments":{"a.txt":{"content_type":"text/plain","data":"Zmlyc3Q="}}})"),
         "attachment");
    for (const char* id : {"updated", "deleted", "reborn"}) {
      must(source_->request("PUT", "/" + db + "/" + id, R"({"round":0})"), id);
    }
  }

  // Updates, a deletion, a deleted id created again, a design document and
  // an attachment changed, a conflict, and new documents.
  void change(const std::string& db) {
    update(db, "updated", {{"round", 1}});
    remove(db, "deleted");
    remove(db, "reborn");
    must(source_->request("PUT", "/" + db + "/reborn", R"({"round":"again"})"), "reborn");
    update(db, "_design/reports", {{"views", {{"b", {{"map", "function(d){emit(2)}"}}}}}});
    update(db, "pic", {{"_attachments", {{"a.txt", {{"content_type", "text/plain"}, {"data", "c2Vjb25k"}}}}}});
    must(source_->request("POST", "/" + db + "/_bulk_docs",
                          R"({"new_edits":false,"docs":[{"_id":"plain-00003","_rev":"9-ffff","side":"b"}]})"),
         "conflict");
    add_plain(db, "later-", 50);
  }

  test::TempDir dir_;
  std::string backup_;
  std::string secrets_;
  std::string config_;
  std::unique_ptr<test::PouchdbServer> source_;
  std::unique_ptr<test::PouchdbServer> target_;
};

TEST_P(IncrementalChain, RestoresTheNewestStateAndEveryPointBetweenRuns) {
  fill("shop");
  auto full = backup();
  ASSERT_EQ(full.exit_status, 0) << full.out << full.err;
  EXPECT_NE(full.err.find("no earlier backup of the database by this job"), std::string::npos) << full.err;
  const nlohmann::json first = state_of(*source_, "shop");
  // --at between the runs: after the first ended, before the second ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const std::string between = format_rfc3339(std::chrono::floor<std::chrono::seconds>(now_utc()));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));

  change("shop");
  auto layer = backup();
  ASSERT_EQ(layer.exit_status, 0) << layer.out << layer.err;
  EXPECT_EQ(layer.err.find("full backup of the database"), std::string::npos) << layer.err;
  EXPECT_EQ(files_named("deleted-"), 1u);
  const nlohmann::json second = state_of(*source_, "shop");

  // A run with no change stores no document.
  const std::size_t data_objects = files_named("data-");
  auto unchanged = backup();
  ASSERT_EQ(unchanged.exit_status, 0) << unchanged.out << unchanged.err;
  EXPECT_EQ(files_named("data-"), data_objects);
  EXPECT_EQ(files_named("summary.yaml"), 2u);
  // The cluster's sequence is the base's: not even its feed is read.
  EXPECT_NE(unchanged.err.find("databases unchanged since their base"), std::string::npos) << unchanged.err;
  EXPECT_EQ(unchanged.err.find("changes thread"), std::string::npos) << unchanged.err;

  auto verified = verify();
  EXPECT_EQ(verified.exit_status, 0) << verified.out << verified.err;

  auto newest = restore("--db shop --as now --create");
  ASSERT_EQ(newest.exit_status, 0) << newest.out << newest.err;
  const nlohmann::json now = state_of(*target_, "now");
  expect_same_rows(without_conflicts(now), without_conflicts(second));
  // No conflict the source did not have.
  for (const auto& c : conflicts_of(now)) EXPECT_EQ(conflicts_of(second).count(c), 1u) << c;

  auto then = restore("--db shop --as then --create --at " + between);
  ASSERT_EQ(then.exit_status, 0) << then.out << then.err;
  expect_same_rows(without_conflicts(state_of(*target_, "then")), without_conflicts(first));

  // Run again into the same database: nothing changes.
  auto again = restore("--db shop --as now --into-existing");
  ASSERT_EQ(again.exit_status, 0) << again.out << again.err;
  expect_same_rows(state_of(*target_, "now"), now);
}

TEST_P(IncrementalChain, AKilledLayerLeavesTheChainValid) {
  fill("shop");
  auto full = backup();
  ASSERT_EQ(full.exit_status, 0) << full.out << full.err;
  change("shop");
  add_plain("shop", "bulk-", 20 * kBatchDocs);
  // Killed part-way (or, on a fast machine, just after the end).
  (void)backup("timeout -s KILL 0.4");
  update("shop", "updated", {{"round", 2}});
  auto next = backup();
  ASSERT_EQ(next.exit_status, 0) << next.out << next.err;
  EXPECT_EQ(next.err.find("full backup of the database"), std::string::npos) << next.err;
  // Every layer of the chain the last run continued is whole; a layer the
  // kill left behind is at most incomplete, never part of the chain.
  auto verified = verify("--json");
  const auto report = nlohmann::json::parse(verified.out);
  std::size_t ok = 0;
  for (const auto& db : report["databases"]) {
    EXPECT_NE(db["verdict"], "damaged") << db.dump() << "\n" << verify().out;
    ok += db["verdict"] == "ok" ? 1 : 0;
  }
  EXPECT_GE(ok, 2u) << verified.out;

  auto newest = restore("--db shop --as now --create");
  ASSERT_EQ(newest.exit_status, 0) << newest.out << newest.err;
  expect_same_rows(without_conflicts(state_of(*target_, "now")), without_conflicts(state_of(*source_, "shop")));
}

TEST_P(IncrementalChain, ABrokenChainIsNamedAndTheNextRunIsFull) {
  fill("shop");
  ASSERT_EQ(backup().exit_status, 0);
  change("shop");
  ASSERT_EQ(backup().exit_status, 0);
  // The full backup removed by hand.
  std::size_t removed = 0;
  for (const auto& e : fs::recursive_directory_iterator(backup_)) {
    if (e.is_directory() && e.path().filename().string().rfind("full-", 0) == 0) {
      removed += fs::remove_all(e.path());
      break;
    }
  }
  ASSERT_GT(removed, 0u);
  auto verified = verify();
  EXPECT_NE(verified.exit_status, 0) << verified.out;
  EXPECT_NE(verified.out.find("full-"), std::string::npos) << verified.out;  // the missing link is named

  update("shop", "updated", {{"round", 5}});
  auto next = backup();
  ASSERT_EQ(next.exit_status, 0) << next.out << next.err;
  EXPECT_NE(next.err.find("full backup of the database"), std::string::npos) << next.err;
  auto newest = restore("--db shop --as now --create");
  ASSERT_EQ(newest.exit_status, 0) << newest.out << newest.err;
  expect_same_rows(without_conflicts(state_of(*target_, "now")), without_conflicts(state_of(*source_, "shop")));
}

TEST_P(IncrementalChain, ADatabaseCreatedAgainGetsAFullBackup) {
  fill("shop");
  ASSERT_EQ(backup().exit_status, 0);
  must(source_->request("DELETE", "/shop"), "drop");
  ASSERT_TRUE(source_->create_database("shop").ok());
  add_plain("shop", "new-", 20);
  auto next = backup();
  ASSERT_EQ(next.exit_status, 0) << next.out << next.err;
  EXPECT_NE(next.err.find("created again"), std::string::npos) << next.err;
  auto newest = restore("--db shop --as now --create");
  ASSERT_EQ(newest.exit_status, 0) << newest.out << newest.err;
  expect_same_rows(without_conflicts(state_of(*target_, "now")), without_conflicts(state_of(*source_, "shop")));
}

INSTANTIATE_TEST_SUITE_P(Layouts, IncrementalChain,
                         ::testing::Values(Layout{"OneFolder", ""},
                                           Layout{"FolderPerRun", "{{ now() | date(format=\\\"%Y%m%dT%H%M%S\\\") }}/"}),
                         [](const ::testing::TestParamInfo<Layout>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace dravik
