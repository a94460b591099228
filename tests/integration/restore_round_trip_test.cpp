// Backups read back with the real programs: dravik backs up a
// CouchDB-compatible server, dravik-verify checks the objects, and
// dravik-restore writes them into fresh databases whose documents must equal
// the source's, revisions and conflicts included. Damaged backups are named
// by the checker and write nothing of a bad object.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <map>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/fake_couch.h"
#include "support/gunzip.h"
#include "support/couch_rows.h"
#include "support/peer_process.h"
#include "support/process.h"
#include "support/target/s3rver.h"
#include "support/test_http_server.h"
#include "util/base64.h"

namespace dravik {
namespace {

namespace fs = std::filesystem;
using test::expect_same_rows;
using test::must;
using test::without_conflicts;

constexpr const char* kLogin = "admin";
constexpr const char* kPass = "Pw-never-shown-7Q";
// The smallest batch a predictor allows: a few thousand documents make
// several objects.
constexpr int kBatchDocs = 1000;
// The documents fill_source writes: seven kinds, one of them deleted, one
// id with a conflict, and the plain ones.
constexpr std::size_t kSourceIds = 7 - 1 + 1 + 3 * kBatchDocs;

// The secrets file both the worker and the restore read.
std::string write_secrets(const test::TempDir& dir) {
  return dir.write("secrets.yaml", std::string("- name: couch\n  login: ") + kLogin + "\n  pass: " + kPass + "\n");
}

test::CommandResult run_backup(const std::string& couch_url, const test::TempDir& dir, const std::string& target,
                               const std::string& environment = "", const std::string& options = "") {
  const std::string config = "clusters:\n  - name: local\n    url: " + couch_url + "/\n" +
                             "db_selectors:\n  - name: all\n    regex: [\".*\"]\n  - name: internal\n"
                             "    regex: [\"^_\"]\n" +
                             "targets:\n  - name: out\n    type: local\n    value: \"" + target + "\"\n" +
                             "options:\n  - name: default\n    retry_attempts: 0\n" + options +
                             "predictors:\n  - name: small\n    target_non_deleted: " + std::to_string(kBatchDocs) +
                             "\n    min_limit: " + std::to_string(kBatchDocs) + "\n    max_limit: " +
                             std::to_string(kBatchDocs) + "\n" +
                             "jobs:\n  - name: nightly\n    cluster: local\n    target: out\n    secret: couch\n"
                             "    predictor: small\n    workers: 2\n    db_selector:\n      - name: all\n"
                             "      - name: internal\n        operation: exclude\n";
  const std::string config_path = dir.write("config.yaml", config);
  return test::run_command(environment + " DRAVIK_STATE_DIR=" + test::shell_quoted(dir.path() + "/state") + " " +
                           test::shell_quoted(DRAVIK_BINARY) + " " + test::shell_quoted(config_path) + " " + test::shell_quoted(write_secrets(dir)));
}

test::CommandResult run_verify(const std::string& location, const std::string& extra = "",
                               const std::string& environment = "") {
  return test::run_command(environment + " " + test::shell_quoted(DRAVIK_VERIFY_BINARY) + " " + test::shell_quoted(location) + " " + extra);
}

test::CommandResult run_restore(const std::string& location, const std::string& couch_url, const test::TempDir& dir,
                                const std::string& extra, const std::string& environment = "") {
  return test::run_command(environment + " " + test::shell_quoted(DRAVIK_RESTORE_BINARY) + " " + test::shell_quoted(location) + " --to " +
                           test::shell_quoted(couch_url) + " --secrets " + test::shell_quoted(write_secrets(dir)) + " --secret couch " + extra +
                           " </dev/null");
}

// Every live document with its conflicts, as the server shows them.
nlohmann::json all_docs(const test::PouchdbServer& couch, const std::string& db) {
  auto r = couch.request("GET", "/" + db + "/_all_docs?include_docs=true&conflicts=true");
  EXPECT_TRUE(r.ok() && r->status == 200) << db;
  if (!r.ok()) return nlohmann::json::array();
  auto rows = nlohmann::json::parse(r->body)["rows"];
  for (auto& row : rows) {
    // The ordering of _conflicts is the server's; compare it as a set.
    auto& doc = row["doc"];
    if (doc.contains("_conflicts")) std::sort(doc["_conflicts"].begin(), doc["_conflicts"].end());
  }
  return rows;
}


std::size_t conflict_count(const nlohmann::json& rows) {
  std::size_t n = 0;
  for (const auto& row : rows) n += row["doc"].value("_conflicts", nlohmann::json::array()).size();
  return n;
}


std::string percent_path(const std::string& id) {
  std::string out;
  for (unsigned char c : id) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}


// `count` small documents "<prefix><n>" in one request.
void add_plain_documents(const test::PouchdbServer& couch, const std::string& db, const std::string& prefix,
                         int count) {
  std::string body = R"({"docs":[)";
  for (int i = 0; i < count; ++i) {
    body += fmt::format(R"({}{{"_id":"{}{:05}","n":{}}})", i > 0 ? "," : "", prefix, i, i);
  }
  must(couch.request("POST", "/" + db + "/_bulk_docs", body + "]}"), "plain documents");
}

class RestoreRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    source_ = test::PouchdbServer::start();
    if (!source_) GTEST_SKIP() << "pouchdb-server is not installed";
    target_ = test::PouchdbServer::start();
    ASSERT_TRUE(target_);
    ASSERT_TRUE(source_->create_admin(kLogin, kPass).ok());
    ASSERT_TRUE(target_->create_admin(kLogin, kPass).ok());
  }

  // The content kinds a restore must bring back, all in one database.
  void fill_source(const std::string& db) {
    ASSERT_TRUE(source_->create_database(db).ok());
    const struct {
      const char* kind;
      std::string id;
      std::string body;
    } kinds[] = {
        {"reserved characters in ids", "a/b+c%d e", R"({"v":1})"},
        {"unicode bodies", "zo\xC3\xAB-\xE2\x9C\x93", R"({"msg":"\u00fcn\u00efcode \u2713 \ud83d\ude00 ✓"})"},
        {"updated, restored at its latest revision", "updated", R"({"round":0})"},
        {"deleted, absent", "deleted", R"({"gone":false})"},
        {"design documents", "_design/reports", R"({"views":{"by":{"map":"function(d){emit(d._id)}"}}})"},
        {"about 1 MB", "large", R"({"blob":")" + std::string(1 << 20, 'x') + R"("})"},
        {"numbers beyond 64 bits", "numbers",
         R"({"big":123456789012345678901234567890,"e":1e300,"neg":-0.0,"i":-9223372036854775808})"},
    };
    for (const auto& k : kinds) {
      must(source_->request("PUT", "/" + db + "/" + percent_path(k.id), k.body), k.kind);
    }
    for (int round = 1; round <= 2; ++round) {
      auto doc = source_->request("GET", "/" + db + "/updated");
      ASSERT_TRUE(doc.ok());
      auto body = nlohmann::json::parse(doc->body);
      body["round"] = round;
      must(source_->request("PUT", "/" + db + "/updated", body.dump()), "update");
    }
    auto deleted = source_->request("GET", "/" + db + "/deleted");
    ASSERT_TRUE(deleted.ok());
    must(source_->request("DELETE", "/" + db + "/deleted?rev=" +
                                        nlohmann::json::parse(deleted->body)["_rev"].get<std::string>()),
         "delete");
    // Conflicting revisions, as replication leaves them.
    must(source_->request("POST", "/" + db + "/_bulk_docs",
                          R"({"new_edits":false,"docs":[{"_id":"conflicted","_rev":"1-aaaa","side":"a"},)"
                          R"({"_id":"conflicted","_rev":"1-bbbb","side":"b"}]})"),
         "conflicts");
    // Enough plain documents for several batch objects.
    add_plain_documents(*source_, db, "plain-", 3 * kBatchDocs);
  }

  std::unique_ptr<test::PouchdbServer> source_;
  std::unique_ptr<test::PouchdbServer> target_;
};

TEST_F(RestoreRoundTrip, EveryContentKindComesBackAsItWas) {
  fill_source("shop");
  test::TempDir dir;
  const std::string backup = dir.path() + "/backup";
  auto backed_up = run_backup(source_->url(), dir, "file://" + backup + "/{{ job.name }}/");
  ASSERT_EQ(backed_up.exit_status, 0) << backed_up.out << backed_up.err;

  auto verified = run_verify(backup);
  EXPECT_EQ(verified.exit_status, 0) << verified.out << verified.err;
  EXPECT_NE(verified.out.find("shop"), std::string::npos) << verified.out;
  auto as_json = run_verify("file://" + backup + "/nightly", "--json");
  ASSERT_EQ(as_json.exit_status, 0) << as_json.out << as_json.err;
  const auto report = nlohmann::json::parse(as_json.out);
  ASSERT_EQ(report["databases"].size(), 1u);
  EXPECT_EQ(report["databases"][0]["verdict"], "ok");
  EXPECT_EQ(report["databases"][0]["documents"], kSourceIds);
  EXPECT_GE(report["databases"][0]["objects"], 4);

  auto restored = run_restore(backup, target_->url(), dir, "--db shop --as shop-copy --create");
  ASSERT_EQ(restored.exit_status, 0) << restored.out << restored.err;
  EXPECT_NE(restored.out.find("shop -> shop-copy"), std::string::npos) << restored.out;
  for (const auto& text : {restored.out, restored.err, verified.out, backed_up.out}) {
    EXPECT_EQ(text.find(kPass), std::string::npos) << "the password was shown";
  }

  const auto source = all_docs(*source_, "shop");
  const auto copy = all_docs(*target_, "shop-copy");
  ASSERT_EQ(source.size(), kSourceIds);
  expect_same_rows(without_conflicts(copy), without_conflicts(source));
  // Conflicting revisions come back as stored: every stored revision beyond
  // one per id is a conflict in the copy.
  const std::size_t stored_revisions = report["databases"][0]["revisions"];
  EXPECT_EQ(conflict_count(copy), stored_revisions - kSourceIds);
  // The checks the comparison implies, spelled out for the kinds that matter.
  for (const auto& row : copy) {
    EXPECT_NE(row["id"], "deleted");
    if (row["id"] == "updated") {
      EXPECT_TRUE(row["value"]["rev"].get<std::string>().starts_with("3-"));
    }
  }

  // Again, into the same database: nothing changes and nothing doubles.
  auto again = run_restore(backup, target_->url(), dir, "--db shop --as shop-copy --into-existing");
  ASSERT_EQ(again.exit_status, 0) << again.out << again.err;
  expect_same_rows(all_docs(*target_, "shop-copy"), copy);
  // Without --into-existing a database that holds documents is refused.
  auto refused = run_restore(backup, target_->url(), dir, "--db shop --as shop-copy");
  EXPECT_EQ(refused.exit_status, 1) << refused.out << refused.err;
  EXPECT_NE(refused.out.find("--into-existing"), std::string::npos) << refused.out;
}

TEST_F(RestoreRoundTrip, AnInterruptedRestoreRunAgainCompletesWithoutDuplicates) {
  fill_source("shop");
  test::TempDir dir;
  const std::string backup = dir.path() + "/backup";
  auto backed_up = run_backup(source_->url(), dir, "file://" + backup + "/");
  ASSERT_EQ(backed_up.exit_status, 0) << backed_up.out << backed_up.err;

  // A crash after the first objects were written: the cluster holds part of
  // the backup. A copy holding only those objects restores exactly that part.
  const std::string partial = dir.path() + "/partial";
  fs::copy(backup, partial, fs::copy_options::recursive);
  int kept = 0;
  std::vector<fs::path> objects;
  for (const auto& e : fs::directory_iterator(partial + "/shop")) {
    if (e.path().filename() != "summary.yaml") objects.push_back(e.path());
  }
  std::sort(objects.begin(), objects.end());
  ASSERT_GE(objects.size(), 4u);
  for (std::size_t i = 0; i < objects.size(); ++i) {
    if (i % 2 == 1) {
      fs::remove(objects[i]);
    } else {
      ++kept;
    }
  }
  auto first = run_restore(partial, target_->url(), dir, "--create");
  EXPECT_NE(first.exit_status, 2) << first.out << first.err;
  const auto part = all_docs(*target_, "shop");
  ASSERT_GT(part.size(), 0u);
  ASSERT_LT(part.size(), kSourceIds);

  // And a real kill -9 in the middle of a second attempt.
  auto killed = test::run_command("timeout -s KILL 0.3 " + test::shell_quoted(DRAVIK_RESTORE_BINARY) + " " + test::shell_quoted(backup) +
                                  " --to " + test::shell_quoted(target_->url()) + " --secrets " + test::shell_quoted(write_secrets(dir)) +
                                  " --secret couch --into-existing");
  (void)killed;

  auto finished = run_restore(backup, target_->url(), dir, "--into-existing --jobs 2");
  ASSERT_EQ(finished.exit_status, 0) << finished.out << finished.err;
  expect_same_rows(without_conflicts(all_docs(*target_, "shop")), without_conflicts(all_docs(*source_, "shop")));
  auto info = target_->request("GET", "/shop");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(nlohmann::json::parse(info->body)["doc_count"], kSourceIds) << info->body;
  EXPECT_GT(kept, 0);
}

TEST_F(RestoreRoundTrip, DamagedBackupsAreNamedAndWriteNothingOfABadObject) {
  const std::vector<std::string> dbs = {"truncated", "invalid", "missing", "disagrees"};
  for (const auto& db : dbs) {
    ASSERT_TRUE(source_->create_database(db).ok());
    add_plain_documents(*source_, db, "doc-", 2 * kBatchDocs);
  }
  test::TempDir dir;
  const std::string backup = dir.path() + "/backup";
  auto backed_up = run_backup(source_->url(), dir, "file://" + backup + "/");
  ASSERT_EQ(backed_up.exit_status, 0) << backed_up.out << backed_up.err;
  const auto object = [&](const std::string& db) { return backup + "/" + db + "/data-000001.json.gz"; };
  ASSERT_TRUE(fs::exists(object("truncated"))) << backed_up.out;
  // What the first, undamaged object of each database holds.
  std::map<std::string, std::size_t> first_object;
  for (const auto& db : dbs) {
    auto text = test::gunzip(test::read_file(backup + "/" + db + "/data-000000.json.gz"));
    ASSERT_TRUE(text.has_value()) << db;
    first_object[db] = nlohmann::json::parse(*text)["results"].size();
    ASSERT_GT(first_object[db], 0u);
    ASSERT_LT(first_object[db], static_cast<std::size_t>(2 * kBatchDocs));
  }

  fs::resize_file(object("truncated"), fs::file_size(object("truncated")) / 2);
  {
    std::ofstream bad(backup + "/invalid/data-000001.json");
    bad << R"({"results":[{"id":"doc-01100","docs":[{"ok":{"_id":"doc-01100","_rev":"1-a")";
  }
  fs::remove(object("invalid"));
  fs::remove(object("missing"));
  {
    const std::string path = backup + "/disagrees/summary.yaml";
    std::string text = test::read_file(path);
    const std::size_t at = text.find("saved_docs: 2000");
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, 16, "saved_docs: 2500");
    std::ofstream(path) << text;
  }

  auto verified = run_verify(backup);
  EXPECT_EQ(verified.exit_status, 1) << verified.out << verified.err;
  const auto line = [&](const std::string& db) {
    const std::size_t at = verified.out.find("\n" + db + " ");
    return at == std::string::npos ? std::string() : verified.out.substr(at + 1, verified.out.find('\n', at + 1) - at);
  };
  // The summary lists each object with its size and SHA-256: a changed,
  // replaced or missing object is named before its content is read.
  EXPECT_NE(line("truncated").find("data-000001.json.gz: "), std::string::npos) << verified.out;
  EXPECT_NE(line("truncated").find("bytes, summary.yaml lists"), std::string::npos) << verified.out;
  EXPECT_NE(line("invalid").find("data-000001.json.gz: listed in summary.yaml but missing"), std::string::npos)
      << verified.out;
  EXPECT_NE(line("missing").find("data-000001.json.gz: listed in summary.yaml but missing"), std::string::npos)
      << verified.out;
  EXPECT_NE(line("disagrees").find("hold 2000 documents, summary.yaml counts 2500 saved"), std::string::npos)
      << verified.out;
  for (const auto& db : dbs) EXPECT_NE(line(db).find("damaged"), std::string::npos) << verified.out;

  auto restored = run_restore(backup, target_->url(), dir, "--create --jobs 3");
  EXPECT_EQ(restored.exit_status, 1) << restored.out << restored.err;
  EXPECT_NE(restored.out.find("bytes, summary.yaml lists"), std::string::npos) << restored.out;
  EXPECT_NE(restored.out.find("data-000001.json.gz: listed in summary.yaml but missing"), std::string::npos)
      << restored.out;
  // Only the good first object of each damaged database was written.
  for (const std::string db : {"truncated", "invalid", "missing"}) {
    EXPECT_EQ(all_docs(*target_, db).size(), first_object[db]) << db;
  }
  EXPECT_EQ(all_docs(*target_, "disagrees").size(), static_cast<std::size_t>(2 * kBatchDocs));
}

// Operators run the same job night after night into one folder (a target
// without a date): each backup is exactly what its last run listed, whatever
// earlier runs left beside it.
TEST_F(RestoreRoundTrip, RunsIntoOneFolderRestoreTheLastRunsState) {
  ASSERT_TRUE(source_->create_database("shop").ok());
  add_plain_documents(*source_, "shop", "a-", 900);
  must(source_->request("PUT", "/shop/_design/v", R"({"views":{}})"), "design");
  test::TempDir dir;
  const std::string backup = dir.path() + "/backup";
  auto first = run_backup(source_->url(), dir, "file://" + backup + "/");
  ASSERT_EQ(first.exit_status, 0) << first.out << first.err;
  // More documents: the design batch moves to another number.
  add_plain_documents(*source_, "shop", "b-", 400);
  auto second = run_backup(source_->url(), dir, "file://" + backup + "/");
  ASSERT_EQ(second.exit_status, 0) << second.out << second.err;
  // The first run's design object is still there, and no part of the backup.
  ASSERT_TRUE(fs::exists(backup + "/shop/design-000001.json.gz"));
  ASSERT_TRUE(fs::exists(backup + "/shop/design-000002.json.gz"));

  auto verified = run_verify(backup, "--json");
  ASSERT_EQ(verified.exit_status, 0) << verified.out << verified.err;
  const auto report = nlohmann::json::parse(verified.out);
  ASSERT_EQ(report["databases"].size(), 1u);
  EXPECT_EQ(report["databases"][0]["verdict"], "ok");
  EXPECT_EQ(report["databases"][0]["leftovers"], nlohmann::json::array({"design-000001.json.gz"}));
  auto text = run_verify(backup);
  EXPECT_NE(text.out.find("not part of the backup: design-000001.json.gz"), std::string::npos) << text.out;

  auto restored = run_restore(backup, target_->url(), dir, "--create");
  ASSERT_EQ(restored.exit_status, 0) << restored.out << restored.err;
  expect_same_rows(all_docs(*target_, "shop"), all_docs(*source_, "shop"));

  // A leftover under a listed name with other bytes is named and not written.
  const std::string listed = backup + "/shop/data-000001.json.gz";
  const std::string swapped = test::read_file(backup + "/shop/design-000001.json.gz");
  std::ofstream(listed, std::ios::binary | std::ios::trunc) << swapped;
  auto damaged = run_verify(backup);
  EXPECT_EQ(damaged.exit_status, 1) << damaged.out;
  EXPECT_NE(damaged.out.find("data-000001.json.gz: "), std::string::npos) << damaged.out;
  auto refused = run_restore(backup, target_->url(), dir, "--db shop --as shop-2 --create");
  EXPECT_EQ(refused.exit_status, 1) << refused.out << refused.err;
  EXPECT_NE(refused.out.find("data-000001.json.gz"), std::string::npos) << refused.out;
  // Only the sound objects are written.
  const std::size_t written = all_docs(*target_, "shop-2").size();
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, all_docs(*source_, "shop").size());
}

// `count` documents "<prefix><n>" padded to about 600 bytes each: few enough
// for a small `_changes` page, large enough for a `_bulk_get` in parts.
void add_padded_documents(const test::PouchdbServer& couch, const std::string& db, int count) {
  std::string body = R"({"docs":[)";
  for (int i = 0; i < count; ++i) {
    body += fmt::format(R"({}{{"_id":"p-{:03}","pad":"{}"}})", i > 0 ? "," : "", i, std::string(500, 'x'));
  }
  must(couch.request("POST", "/" + db + "/_bulk_docs", body + "]}"), "padded documents");
}

// A first run in four parts, one update and one delete, then a second run in
// two parts: the first run's third and fourth parts stay in the folder and
// must not bring the deleted document back.
TEST_F(RestoreRoundTrip, PartsOfAnEarlierRunDoNotComeBack) {
  ASSERT_TRUE(source_->create_database("parts").ok());
  add_padded_documents(*source_, "parts", 40);
  test::TempDir dir;
  const std::string backup = dir.path() + "/backup";
  auto first = run_backup(source_->url(), dir, "file://" + backup + "/", "", "    max_response_bytes: 8000\n");
  ASSERT_EQ(first.exit_status, 0) << first.out << first.err;
  ASSERT_TRUE(fs::exists(backup + "/parts/data-000000-part004.json.gz")) << first.out;

  auto doc = source_->request("GET", "/parts/p-001");
  ASSERT_TRUE(doc.ok());
  auto body = nlohmann::json::parse(doc->body);
  body["n"] = "changed";
  must(source_->request("PUT", "/parts/p-001", body.dump()), "update");
  doc = source_->request("GET", "/parts/p-039");
  ASSERT_TRUE(doc.ok());
  must(source_->request("DELETE", "/parts/p-039?rev=" + nlohmann::json::parse(doc->body)["_rev"].get<std::string>()),
       "delete");
  auto second = run_backup(source_->url(), dir, "file://" + backup + "/", "", "    max_response_bytes: 16000\n");
  ASSERT_EQ(second.exit_status, 0) << second.out << second.err;
  // The first run's last parts are still there, and are no part of the backup.
  ASSERT_TRUE(fs::exists(backup + "/parts/data-000000-part004.json.gz"));

  auto verified = run_verify(backup);
  EXPECT_EQ(verified.exit_status, 0) << verified.out << verified.err;
  auto as_json = run_verify(backup, "--json");
  const auto report = nlohmann::json::parse(as_json.out);
  ASSERT_EQ(report["databases"].size(), 1u);
  EXPECT_EQ(report["databases"][0]["verdict"], "ok");
  const auto& leftovers = report["databases"][0]["leftovers"];
  EXPECT_NE(std::find(leftovers.begin(), leftovers.end(), "data-000000-part004.json.gz"), leftovers.end())
      << as_json.out;
  auto restored = run_restore(backup, target_->url(), dir, "--create");
  ASSERT_EQ(restored.exit_status, 0) << restored.out << restored.err;
  expect_same_rows(all_docs(*target_, "parts"), all_docs(*source_, "parts"));
  EXPECT_EQ(all_docs(*target_, "parts").size(), 39u);
}

// Documents nested as deep as the worker stores them come back, beside
// plain ones.
TEST_F(RestoreRoundTrip, DeepDocumentsComeBack) {
  ASSERT_TRUE(source_->create_database("deep").ok());
  add_plain_documents(*source_, "deep", "plain-", 20);
  const std::string nested = std::string(1500, '[') + std::string(1500, ']');
  must(source_->request("PUT", "/deep/nested", R"({"n":)" + nested + "}"), "deep document");
  test::TempDir dir;
  const std::string backup = dir.path() + "/backup";
  auto backed_up = run_backup(source_->url(), dir, "file://" + backup + "/");
  ASSERT_EQ(backed_up.exit_status, 0) << backed_up.out << backed_up.err;
  auto verified = run_verify(backup);
  EXPECT_EQ(verified.exit_status, 0) << verified.out << verified.err;
  auto restored = run_restore(backup, target_->url(), dir, "--create");
  ASSERT_EQ(restored.exit_status, 0) << restored.out << restored.err;
  expect_same_rows(all_docs(*target_, "deep"), all_docs(*source_, "deep"));
  EXPECT_EQ(all_docs(*target_, "deep").size(), 21u);
}

TEST_F(RestoreRoundTrip, FromAnS3Bucket) {
  testing::S3rver s3;
  if (s3.port() == 0) GTEST_SKIP() << "s3rver is not installed";
  fill_source("shop");
  test::TempDir dir;
  // Only the local server is reachable: the endpoint override points there
  // and instance metadata is off.
  const std::string env = "AWS_ENDPOINT_URL_S3=" + test::shell_quoted(s3.url()) + " AWS_EC2_METADATA_DISABLED=true " +
                          "AWS_ACCESS_KEY_ID=S3RVER AWS_SECRET_ACCESS_KEY=S3RVER AWS_REGION=us-east-1 " +
                          "AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null";
  auto backed_up = run_backup(source_->url(), dir, "s3://backups/{{ job.name }}/", env);
  ASSERT_EQ(backed_up.exit_status, 0) << backed_up.out << backed_up.err;

  auto verified = run_verify("s3://backups/nightly", "", env);
  EXPECT_EQ(verified.exit_status, 0) << verified.out << verified.err;
  EXPECT_NE(verified.out.find("shop"), std::string::npos) << verified.out;

  auto restored = run_restore("s3://backups/nightly/", target_->url(), dir, "--create", env);
  ASSERT_EQ(restored.exit_status, 0) << restored.out << restored.err;
  expect_same_rows(without_conflicts(all_docs(*target_, "shop")), without_conflicts(all_docs(*source_, "shop")));

  auto unreachable = run_verify("s3://backups/nightly", "",
                                "AWS_ENDPOINT_URL_S3=http://127.0.0.1:9 AWS_EC2_METADATA_DISABLED=true "
                                "AWS_ACCESS_KEY_ID=S3RVER AWS_SECRET_ACCESS_KEY=S3RVER AWS_REGION=us-east-1 "
                                "AWS_MAX_ATTEMPTS=1 AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null");
  EXPECT_EQ(unreachable.exit_status, 2) << unreachable.out << unreachable.err;
}

// Every attachment of every live document, by document and name: content
// type, digest and the content itself (Base64), as the server shows them.
std::map<std::string, nlohmann::json> attachments_of(const test::PouchdbServer& couch, const std::string& db) {
  std::map<std::string, nlohmann::json> out;
  for (const auto& row : all_docs(couch, db)) {
    const std::string id = row["id"];
    auto r = couch.request("GET", "/" + db + "/" + percent_path(id) + "?attachments=true");
    EXPECT_TRUE(r.ok() && r->status == 200) << id;
    if (!r.ok()) continue;
    const auto doc = nlohmann::json::parse(r->body);
    if (!doc.contains("_attachments")) continue;
    for (const auto& [name, att] : doc["_attachments"].items()) {
      out[id + " / " + name] = {{"content_type", att["content_type"]}, {"digest", att["digest"]}, {"data", att["data"]}};
    }
  }
  return out;
}

std::string summary_value(const std::string& summary, const std::string& key) {
  const std::size_t at = summary.find("\n" + key + ": ");
  if (at == std::string::npos) return "<absent>";
  const std::size_t start = at + key.size() + 3;
  return summary.substr(start, summary.find('\n', start) - start);
}

TEST_F(RestoreRoundTrip, AttachmentsComeBackByteEqualWithTheirContentType) {
  ASSERT_TRUE(source_->create_database("media").ok());
  std::string every_byte;
  for (int i = 0; i < 256; ++i) every_byte.push_back(static_cast<char>(i));
  std::string five_mb(5u << 20, '\0');
  for (std::size_t i = 0; i < five_mb.size(); ++i) five_mb[i] = static_cast<char>((i * 7919u + i / 4096u) & 0xFF);
  const auto att = [](const std::string& type, const std::string& bytes) {
    return nlohmann::json{{"content_type", type}, {"data", base64_encode(bytes)}};
  };
  const struct {
    const char* kind;
    std::string id;
    nlohmann::json attachments;
  } docs[] = {
      {"one attachment", "one", {{"note.txt", att("text/plain", "hello")}}},
      {"several attachments", "several",
       {{"a.json", att("application/json", R"({"k":1})")}, {"b.csv", att("text/csv", "x,y\n1,2\n")},
        {"c.png", att("image/png", "\x89PNG\r\n\x1a\n")}}},
      {"a 5 MB attachment", "big", {{"blob.bin", att("application/octet-stream", five_mb)}}},
      {"a zero-byte attachment", "empty", {{"nothing", att("application/octet-stream", "")}}},
      {"every byte value", "bytes", {{"all.bin", att("application/octet-stream", every_byte)}}},
      {"on a design document", "_design/app", {{"index.html", att("text/html", "<p>app</p>")}}},
  };
  std::uint64_t attachments = 0;
  std::uint64_t bytes = 0;
  for (const auto& d : docs) {
    nlohmann::json body = {{"kind", d.kind}, {"_attachments", d.attachments}};
    must(source_->request("PUT", "/media/" + percent_path(d.id), body.dump()), d.kind);
    for (const auto& [name, a] : d.attachments.items()) {
      ++attachments;
      bytes += base64_decoded_size(a["data"].get<std::string>());
    }
  }
  // Changed in a later revision: the backup holds the latest content.
  must(source_->request("PUT", "/media/changed",
                        nlohmann::json{{"_attachments", {{"v.txt", att("text/plain", "first")}}}}.dump()),
       "changed, first revision");
  auto first = source_->request("GET", "/media/changed");
  ASSERT_TRUE(first.ok());
  must(source_->request("PUT", "/media/changed",
                        nlohmann::json{{"_rev", nlohmann::json::parse(first->body)["_rev"]},
                                       {"_attachments", {{"v.txt", att("text/markdown", "second, longer")}}}}
                            .dump()),
       "changed, second revision");
  attachments += 1;
  bytes += std::string("second, longer").size();
  add_plain_documents(*source_, "media", "plain-", 20);

  test::TempDir dir;
  const std::string backup = dir.path() + "/backup";
  auto backed_up = run_backup(source_->url(), dir, "file://" + backup + "/");
  ASSERT_EQ(backed_up.exit_status, 0) << backed_up.out << backed_up.err;
  const std::string summary = test::read_file(backup + "/media/summary.yaml");
  EXPECT_EQ(summary_value(summary, "complete"), "true") << summary;
  EXPECT_EQ(summary_value(summary, "attachments"), std::to_string(attachments)) << summary;
  EXPECT_EQ(summary_value(summary, "attachment_bytes"), std::to_string(bytes)) << summary;
  EXPECT_EQ(summary_value(summary, "attachment_stubs"), "0") << summary;
  EXPECT_EQ(summary_value(summary, "attachment_mode"), "content") << summary;

  auto verified = run_verify(backup, "--json");
  ASSERT_EQ(verified.exit_status, 0) << verified.out << verified.err;
  const auto report = nlohmann::json::parse(verified.out)["databases"][0];
  EXPECT_EQ(report["verdict"], "ok") << verified.out;
  EXPECT_EQ(report["attachments"], attachments);
  EXPECT_EQ(report["attachment_bytes"], bytes);
  EXPECT_EQ(report["stub_documents"], 0);

  auto restored = run_restore(backup, target_->url(), dir, "--db media --as media-copy --create");
  ASSERT_EQ(restored.exit_status, 0) << restored.out << restored.err;
  const auto source = attachments_of(*source_, "media");
  const auto copy = attachments_of(*target_, "media-copy");
  ASSERT_EQ(source.size(), attachments);
  ASSERT_EQ(copy.size(), source.size());
  for (const auto& [where, expected] : source) {
    auto it = copy.find(where);
    ASSERT_NE(it, copy.end()) << where;
    // Compared field by field: a 5 MB mismatch is not printed whole.
    EXPECT_EQ(it->second["content_type"], expected["content_type"]) << where;
    EXPECT_EQ(it->second["digest"], expected["digest"]) << where;
    EXPECT_TRUE(it->second["data"] == expected["data"]) << where;
  }
  // The raw bytes as a client reads them.
  for (const auto& [id, name, content] :
       {std::tuple<std::string, std::string, std::string>{"bytes", "all.bin", every_byte},
        {"big", "blob.bin", five_mb},
        {"empty", "nothing", ""}}) {
    auto raw = target_->request("GET", "/media-copy/" + id + "/" + name);
    ASSERT_TRUE(raw.ok());
    EXPECT_EQ(raw->status, 200);
    EXPECT_TRUE(raw->body == content) << id << ": " << raw->body.size() << " bytes";
  }
  expect_same_rows(without_conflicts(all_docs(*target_, "media-copy")), without_conflicts(all_docs(*source_, "media")));

  // Under a limit the 5 MB attachment does not fit in: that document alone
  // is failed, with the reason, and no object holds it, not even as a stub.
  const std::string limited = dir.path() + "/limited";
  auto under_limit = run_backup(source_->url(), dir, "file://" + limited + "/", "", "    max_response_bytes: 4000000\n");
  ASSERT_EQ(under_limit.exit_status, 0) << under_limit.out << under_limit.err;
  const std::string limited_summary = test::read_file(limited + "/media/summary.yaml");
  EXPECT_EQ(summary_value(limited_summary, "complete"), "false") << limited_summary;
  EXPECT_EQ(summary_value(limited_summary, "failed_docs"), "1") << limited_summary;
  EXPECT_NE(limited_summary.find("failed_doc_ids:\n- big\n"), std::string::npos) << limited_summary;
  EXPECT_NE(limited_summary.find("- id: big\n  reason: attachment content larger than the response limit"),
            std::string::npos)
      << limited_summary;
  EXPECT_EQ(summary_value(limited_summary, "attachments"), std::to_string(attachments - 1)) << limited_summary;
  for (const auto& e : fs::directory_iterator(limited + "/media")) {
    if (e.path().filename() == "summary.yaml") continue;
    auto text = test::gunzip(test::read_file(e.path().string()));
    ASSERT_TRUE(text.has_value()) << e.path();
    EXPECT_EQ(text->find(R"("id":"big")"), std::string::npos) << e.path();
  }
  auto limited_check = run_verify(limited);
  EXPECT_EQ(limited_check.exit_status, 1) << limited_check.out;
  EXPECT_NE(limited_check.out.find("incomplete"), std::string::npos) << limited_check.out;
}

TEST_F(RestoreRoundTrip, StubsByChoiceAreSaidSoAndListedOrDroppedOnRequest) {
  ASSERT_TRUE(source_->create_database("files").ok());
  must(source_->request("PUT", "/files/with-file",
                        R"({"title":"x","_attachments":{"a.txt":{"content_type":"text/plain","data":"aGVsbG8="}}})"),
       "attachment");
  must(source_->request("PUT", "/files/plain", R"({"title":"y"})"), "plain");
  test::TempDir dir;
  const std::string backup = dir.path() + "/backup";
  auto backed_up = run_backup(source_->url(), dir, "file://" + backup + "/", "", "    attachments: stubs\n");
  ASSERT_EQ(backed_up.exit_status, 0) << backed_up.out << backed_up.err;
  const std::string summary = test::read_file(backup + "/files/summary.yaml");
  EXPECT_EQ(summary_value(summary, "attachment_mode"), "stubs") << summary;
  EXPECT_EQ(summary_value(summary, "attachment_stubs"), "1") << summary;
  EXPECT_EQ(summary_value(summary, "attachments"), "0") << summary;

  // Chosen stubs are not damage, but the check says what the backup lacks.
  auto verified = run_verify(backup);
  EXPECT_EQ(verified.exit_status, 0) << verified.out << verified.err;
  EXPECT_NE(verified.out.find("1 documents hold attachment stubs only, their content is not in the backup "
                              "(attachments: stubs): \"with-file\""),
            std::string::npos)
      << verified.out;
  auto as_json = run_verify(backup, "--json");
  const auto report = nlohmann::json::parse(as_json.out)["databases"][0];
  EXPECT_EQ(report["stub_documents"], 1);
  EXPECT_EQ(report["stub_ids"], nlohmann::json::array({"with-file"}));
  EXPECT_EQ(report["attachment_mode"], "stubs");

  auto listed = run_restore(backup, target_->url(), dir, "--create");
  EXPECT_EQ(listed.exit_status, 1) << listed.out << listed.err;
  EXPECT_NE(listed.out.find("1 documents not written: their attachments are stubs"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("\"with-file\""), std::string::npos) << listed.out;
  auto rows = all_docs(*target_, "files");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["id"], "plain");

  auto dropped = run_restore(backup, target_->url(), dir, "--into-existing --drop-attachment-stubs");
  EXPECT_EQ(dropped.exit_status, 0) << dropped.out << dropped.err;
  auto doc = target_->request("GET", "/files/with-file");
  ASSERT_TRUE(doc.ok());
  ASSERT_EQ(doc->status, 200) << doc->body;
  const auto body = nlohmann::json::parse(doc->body);
  EXPECT_EQ(body["title"], "x");
  EXPECT_FALSE(body.contains("_attachments"));
}

// CouchDB allows "/" in a database name (pouchdb-server drops it, so a fake
// cluster lists one): the worker stores it under its encoded folder name,
// verify reads it there, and restore writes it back under its encoded path
// (pouchdb-server keeps what it receives as "a%2Fb" under "ab").
TEST_F(RestoreRoundTrip, ADatabaseNamedWithASlashComesBack) {
  const auto row = [](const std::string& seq, const std::string& id, const std::string& rev) {
    return nlohmann::json{{"seq", seq}, {"id", id}, {"changes", nlohmann::json::array({{{"rev", rev}}})}}.dump();
  };
  // The fake answers each id with its bare revision.
  const nlohmann::json docs = nlohmann::json::array({
      {{"_id", "x"}, {"_rev", "1-aaaa"}},
      {{"_id", "y/z"}, {"_rev", "2-bbbb"}},
      {{"_id", "_design/v"}, {"_rev", "1-cccc"}},
  });
  std::string rows;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    rows += (i > 0 ? "," : "") + row(std::to_string(i + 1), docs[i]["_id"], docs[i]["_rev"]);
  }
  test::FakeCouch couch({test::FakeCouchDb{
      "a/b",
      {test::HttpReply::json(200, test::changes_page(rows, "\"3\"")),
       test::HttpReply::json(200, test::changes_page("", "\"3\""))},
      std::nullopt}});
  test::TempDir dir;
  const std::string backup = dir.path() + "/backup";
  auto backed_up = run_backup(couch.url(), dir, "file://" + backup + "/");
  ASSERT_EQ(backed_up.exit_status, 0) << backed_up.out << backed_up.err;
  ASSERT_TRUE(fs::exists(backup + "/a%2Fb/summary.yaml")) << backed_up.out;

  auto verified = run_verify(backup, "--json");
  ASSERT_EQ(verified.exit_status, 0) << verified.out << verified.err;
  const auto report = nlohmann::json::parse(verified.out);
  ASSERT_EQ(report["databases"].size(), 1u) << verified.out;
  EXPECT_EQ(report["databases"][0]["verdict"], "ok") << verified.out;
  EXPECT_NE(verified.out.find("a/b"), std::string::npos) << verified.out;

  auto restored = run_restore(backup, target_->url(), dir, "--create");
  ASSERT_EQ(restored.exit_status, 0) << restored.out << restored.err;
  EXPECT_NE(restored.out.find("1 of 1 databases restored"), std::string::npos) << restored.out;
  const auto written = all_docs(*target_, "ab");
  ASSERT_EQ(written.size(), docs.size()) << written.dump();
  std::map<std::string, nlohmann::json> by_id;
  for (const auto& r : written) by_id[r["id"]] = r["doc"];
  for (const auto& doc : docs) EXPECT_EQ(by_id[doc["_id"]], doc) << doc.dump();
}

// A document changed while the run reads the feed is listed in two pages,
// each fetched by its own batch at the revision that page names: only the
// later is written, so the target has no conflict the source never had.
TEST_F(RestoreRoundTrip, ADocumentInTwoPagesOfTheFeedComesBackWithoutAConflict) {
  const auto row = [](const std::string& seq, const std::string& id, const std::string& rev) {
    return nlohmann::json{{"seq", seq}, {"id", id}, {"changes", nlohmann::json::array({{{"rev", rev}}})}}.dump();
  };
  using test::changes_page;
  // The first page fills a batch (the smallest a predictor allows); the
  // document moves on before the second page is read.
  std::string first_page;
  for (int i = 0; i < kBatchDocs - 1; ++i) {
    first_page += row(std::to_string(i + 1), fmt::format("fill-{:04}", i), fmt::format("1-{:08x}", i)) + ",";
  }
  first_page += row(std::to_string(kBatchDocs), "moving", "1-1111");
  const std::string first_seq = "\"" + std::to_string(kBatchDocs) + "\"";
  test::FakeCouch couch({test::FakeCouchDb{
      "shop",
      {test::HttpReply::json(200, changes_page(first_page, first_seq)),
       test::HttpReply::json(200, changes_page(row("a", "moving", "2-2222") + "," + row("b", "b", "1-bbbb"), "\"z\"")),
       test::HttpReply::json(200, changes_page("", "\"z\""))},
      std::nullopt}});
  test::TempDir dir;
  const std::string backup = dir.path() + "/backup";
  auto backed_up = run_backup(couch.url(), dir, "file://" + backup + "/");
  ASSERT_EQ(backed_up.exit_status, 0) << backed_up.out << backed_up.err;
  // The id is stored twice, by two batches of the run.
  std::size_t stored = 0;
  for (const auto& entry : fs::directory_iterator(backup + "/shop")) {
    if (entry.path().filename().string().rfind("data-", 0) != 0) continue;
    const std::string text = test::gunzip(test::read_file(entry.path().string())).value_or("");
    stored += text.find(R"("id":"moving")") != std::string::npos ? 1 : 0;
  }
  ASSERT_EQ(stored, 2u) << "the feed's two pages should be two batches";

  auto verified = run_verify(backup);
  EXPECT_EQ(verified.exit_status, 0) << verified.out << verified.err;
  auto restored = run_restore(backup, target_->url(), dir, "--create");
  ASSERT_EQ(restored.exit_status, 0) << restored.out << restored.err;
  const auto rows = all_docs(*target_, "shop");
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kBatchDocs) + 1) << rows.dump().substr(0, 500);
  EXPECT_EQ(conflict_count(rows), 0u);
  for (const auto& r : rows) {
    if (r["id"] == "moving") {
      EXPECT_EQ(r["doc"]["_rev"], "2-2222") << r.dump();
    }
  }
}

// A cluster holding database "shop" with `batches` batches of documents
// whose revisions start with `rev_tag`, answering each `_bulk_get` after
// `delay`: two of them give two runs different bytes under the same names.
std::unique_ptr<test::TestHttpServer> slow_cluster(int batches, const std::string& rev_tag,
                                                   std::chrono::milliseconds delay) {
  std::vector<std::string> pages;
  for (int b = 0; b < batches; ++b) {
    std::string rows;
    const int count = b + 1 < batches ? kBatchDocs : 1;
    for (int i = 0; i < count; ++i) {
      const int n = b * kBatchDocs + i;
      rows += (i > 0 ? "," : "") + nlohmann::json{{"seq", std::to_string(n + 1)},
                                                  {"id", fmt::format("doc-{:05}", n)},
                                                  {"changes", {{{"rev", fmt::format("1-{}{:05}", rev_tag, n)}}}}}
                                       .dump();
    }
    pages.push_back(test::changes_page(rows, "\"" + std::to_string(b + 1) + "\""));
  }
  pages.push_back(test::changes_page("", "\"" + std::to_string(batches) + "\""));
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  return std::make_unique<test::TestHttpServer>([pages, next, delay](const test::HttpExchange& r) {
    if (r.target == "/_all_dbs") return test::HttpReply::json(200, R"(["shop"])");
    if (r.target.rfind("/shop/_changes?", 0) == 0) {
      const std::size_t i = std::min(next->fetch_add(1), pages.size() - 1);
      return test::HttpReply::json(200, pages[i]);
    }
    if (r.target == "/shop/_bulk_get") {
      auto reply = test::bulk_get_all_ok(r.body);
      reply.delay = delay;
      return reply;
    }
    return test::HttpReply::json(404, R"({"error":"not_found","reason":"missing"})");
  });
}

// Two processes back up the same database into one bucket prefix at once
// (a manual run during the timer's, two hosts with one prefix). The slow
// run writes its first objects, the other overwrites them, and the slow run's
// summary, written last, lists bytes that are no longer there: verify names
// the mix and restore does not say restored. Should the timing fall
// otherwise, the backup verify calls ok must be one run's state, whole.
TEST_F(RestoreRoundTrip, TwoRunsIntoOnePrefixAtOnceAreNeverRestoredMixed) {
  testing::S3rver s3;
  if (s3.port() == 0) GTEST_SKIP() << "s3rver is not installed";
  const auto slow = slow_cluster(3, "aaaa", std::chrono::milliseconds(1000));
  const auto other = slow_cluster(2, "bbbb", std::chrono::milliseconds(1200));
  const std::string env = "AWS_ENDPOINT_URL_S3=" + test::shell_quoted(s3.url()) + " AWS_EC2_METADATA_DISABLED=true " +
                          "AWS_ACCESS_KEY_ID=S3RVER AWS_SECRET_ACCESS_KEY=S3RVER AWS_REGION=us-east-1 " +
                          "AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null";
  test::TempDir first_dir;
  test::TempDir second_dir;
  auto first = std::async(std::launch::async, [&] { return run_backup(slow->url(), first_dir, "s3://backups/one/", env); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto second =
      std::async(std::launch::async, [&] { return run_backup(other->url(), second_dir, "s3://backups/one/", env); });
  const auto one = first.get();
  const auto two = second.get();
  EXPECT_EQ(one.exit_status, 0) << one.out << one.err;
  EXPECT_EQ(two.exit_status, 0) << two.out << two.err;

  auto verified = run_verify("s3://backups/one", "--json", env);
  ASSERT_NE(verified.exit_status, 2) << verified.out << verified.err;
  const auto report = nlohmann::json::parse(verified.out, nullptr, false);
  ASSERT_FALSE(report.is_discarded()) << verified.out;
  ASSERT_EQ(report["databases"].size(), 1u) << verified.out;
  const std::string verdict = report["databases"][0]["verdict"];
  auto restored = run_restore("s3://backups/one/", target_->url(), first_dir, "--create", env);
  std::printf("verify: %s; restore exit %d\n", verdict.c_str(), restored.exit_status);
  if (verdict == "ok") {
    ASSERT_EQ(restored.exit_status, 0) << restored.out << restored.err;
    const auto rows = all_docs(*target_, "shop");
    ASSERT_TRUE(rows.size() == 2u * kBatchDocs + 1 || rows.size() == 1u * kBatchDocs + 1) << rows.size();
    // Every revision from one run: never some of each.
    const std::string tag = rows[0]["doc"]["_rev"].get<std::string>().substr(2, 4);
    for (const auto& r : rows) ASSERT_EQ(r["doc"]["_rev"].get<std::string>().substr(2, 4), tag) << r.dump();
  } else {
    EXPECT_EQ(verdict, "damaged") << verified.out;
    EXPECT_EQ(verified.exit_status, 1) << verified.out;
    // Named by the objects whose bytes are not those listed.
    EXPECT_NE(verified.out.find("data-00000"), std::string::npos) << verified.out;
    EXPECT_NE(restored.exit_status, 0) << restored.out << restored.err;
    EXPECT_EQ(restored.out.find("1 of 1 databases restored"), std::string::npos) << restored.out;
  }
}

TEST(RestoreCommandLine, UsageErrorsAndCredentialsOnTheCommandLine) {
  test::TempDir dir;
  const struct {
    std::string args;
    const char* message;
  } cases[] = {
      {"", "required"},
      {test::shell_quoted(dir.path()), "required"},
      {test::shell_quoted(dir.path()) + " --to http://admin:secret@127.0.0.1:9", "must not carry credentials"},
      {test::shell_quoted(dir.path()) + " --to ftp://127.0.0.1:9", "http or https"},
      {test::shell_quoted(dir.path()) + " --to http://127.0.0.1:9 --jobs 0", "--jobs"},
      {test::shell_quoted(dir.path()) + " --to http://127.0.0.1:9 --secret x", "go together"},
      {test::shell_quoted(dir.path()) + " --to http://127.0.0.1:9 --bogus", "unexpected argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = test::run_command(test::shell_quoted(DRAVIK_RESTORE_BINARY) + " " + c.args);
    EXPECT_EQ(r.exit_status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("secret@"), std::string::npos) << r.err;
  }
  auto help = test::run_command(test::shell_quoted(DRAVIK_RESTORE_BINARY) + " --help");
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_NE(help.out.find("LOSES THE"), std::string::npos) << help.out;

  auto nothing = test::run_command(test::shell_quoted(DRAVIK_VERIFY_BINARY) + " " + test::shell_quoted(dir.path() + "/absent"));
  EXPECT_EQ(nothing.exit_status, 2) << nothing.out << nothing.err;
  auto empty = test::run_command(test::shell_quoted(DRAVIK_VERIFY_BINARY) + " " + test::shell_quoted(dir.path()));
  EXPECT_EQ(empty.exit_status, 1) << empty.out << empty.err;
}

}  // namespace
}  // namespace dravik
