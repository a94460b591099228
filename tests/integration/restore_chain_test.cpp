// A chain of layers written by hand into a directory, read back with the
// real programs: dravik-verify judges every layer and link, dravik-restore
// writes the state as of the newest layer or of --at into pouchdb-server,
// and a chain whose base was removed is named and not restored.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "support/layer_builder.h"
#include "support/peer_process.h"
#include "support/process.h"

namespace dravik {
namespace {

namespace fs = std::filesystem;
using test::StoredRev;

constexpr const char* kLogin = "admin";
constexpr const char* kPass = "Pw-chain-never-shown-3";
constexpr const char* kFull = "nightly/full-20270101T005900Z-00000001/orders";
constexpr const char* kIncr1 = "nightly/incr-20270102T005900Z-00000002/orders";
constexpr const char* kIncr2 = "nightly/incr-20270103T005900Z-00000003/orders";

// The three runs, as files below `root`: a full layer, one that changes a
// and deletes b, one that creates b again and deletes c.
void write_chain(const std::string& root) {
  const std::string attachment =
      R"({"_attachments":{"f.bin":{"content_type":"application/octet-stream","data":"AAEC/w==",)"
      R"("digest":"md5-BBbauBmIczOvgx+MdlrCrg==","length":4,"revpos":1}},"_id":"f","_rev":"1-f1f1"})";
  auto full = test::full_layer(kFull, "2027-01-01T01:00:00Z", "10-x",
                               {{{"a", "1-a1a1", R"(,"v":1)"}, {"b", "1-b1b1", R"(,"v":1)"}},
                                {{"c", "1-c1c1", R"(,"v":1)"}, {"f", "1-f1f1", "", attachment}}});
  full.design = {{"_design/v", "1-d1d1", R"(,"views":{})"}};
  auto incr1 = test::incremental_layer(kIncr1, kFull, "10-x", "2027-01-02T01:00:00Z", "14-y",
                                       {{{"a", "2-a2a2", R"(,"v":2)"}}}, {{"b", "2-b2b2"}});
  auto incr2 = test::incremental_layer(kIncr2, kIncr1, "14-y", "2027-01-03T01:00:00Z", "17-z",
                                       {{{"b", "3-b3b3", R"(,"v":3)"}}}, {{"c", "2-c2c2"}});
  MemoryStore store;
  for (const auto& l : {full, incr1, incr2}) test::put_backup(store, l);
  for (const auto& key : store.keys()) {
    const fs::path path = fs::path(root) / key;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << **store.get(key);
  }
}

// Each live document's id and revision, as the server lists them.
std::map<std::string, std::string> revisions(const test::PouchdbServer& couch, const std::string& db) {
  auto r = couch.request("GET", "/" + db + "/_all_docs");
  EXPECT_TRUE(r.ok() && r->status == 200) << db;
  std::map<std::string, std::string> out;
  if (!r.ok()) return out;
  const auto listing = nlohmann::json::parse(r->body);
  for (const auto& row : listing["rows"]) {
    out[row["id"].get<std::string>()] = row["value"]["rev"].get<std::string>();
  }
  return out;
}

class RestoreChain : public ::testing::Test {
 protected:
  void SetUp() override {
    couch_ = test::PouchdbServer::start();
    if (!couch_) GTEST_SKIP() << "pouchdb-server is not installed";
    ASSERT_TRUE(couch_->create_admin(kLogin, kPass).ok());
    secrets_ = dir_.write("secrets.yaml", std::string("- name: couch\n  login: ") + kLogin + "\n  pass: " + kPass + "\n");
    root_ = dir_.path() + "/backup";
    write_chain(root_);
  }

  test::CommandResult restore(const std::string& extra) {
    return test::run_command(test::shell_quoted(DRAVIK_RESTORE_BINARY) + " " + test::shell_quoted(root_) + " --to " + test::shell_quoted(couch_->url()) +
                             " --secrets " + test::shell_quoted(secrets_) + " --secret couch --create " + extra + " </dev/null");
  }
  test::CommandResult verify(const std::string& extra = "") {
    return test::run_command(test::shell_quoted(DRAVIK_VERIFY_BINARY) + " " + test::shell_quoted(root_) + " " + extra);
  }

  test::TempDir dir_;
  std::unique_ptr<test::PouchdbServer> couch_;
  std::string secrets_;
  std::string root_;
};

TEST_F(RestoreChain, TheNewestLayerAndAPointInTimeComeBackAsTheyWere) {
  const auto checked = verify("--json");
  EXPECT_EQ(checked.exit_status, 0) << checked.out << checked.err;
  const auto report = nlohmann::json::parse(checked.out);
  ASSERT_EQ(report["databases"].size(), 3u);
  std::map<std::string, std::string> layers;
  for (const auto& db : report["databases"]) layers[db["folder"].get<std::string>()] = db["layer"].get<std::string>();
  EXPECT_EQ(layers, (std::map<std::string, std::string>{{kFull, "full"}, {kIncr1, "incr"}, {kIncr2, "incr"}}));

  auto newest = restore("");
  ASSERT_EQ(newest.exit_status, 0) << newest.out << newest.err;
  EXPECT_NE(newest.out.find("orders: 4 documents written from 7 objects of 3 layers, 1 deleted documents not written "
                            "- restored"),
            std::string::npos)
      << newest.out;
  EXPECT_NE(newest.err.find("orders: restoring 3 layers, the newest " + std::string(kIncr2)), std::string::npos)
      << newest.err;
  EXPECT_EQ(revisions(*couch_, "orders"), (std::map<std::string, std::string>{
                                              {"_design/v", "1-d1d1"}, {"a", "2-a2a2"}, {"b", "3-b3b3"}, {"f", "1-f1f1"}}));
  auto f = couch_->request("GET", "/orders/f/f.bin");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->body, std::string("\0\1\2\xFF", 4));

  auto between = restore("--at 2027-01-02T12:00:00Z --as orders-then");
  ASSERT_EQ(between.exit_status, 0) << between.out << between.err;
  EXPECT_EQ(revisions(*couch_, "orders-then"),
            (std::map<std::string, std::string>{
                {"_design/v", "1-d1d1"}, {"a", "2-a2a2"}, {"c", "1-c1c1"}, {"f", "1-f1f1"}}));

  // Interrupted or not, the same command again completes and changes nothing.
  auto again = restore("--into-existing");
  EXPECT_EQ(again.exit_status, 0) << again.out << again.err;
  EXPECT_EQ(revisions(*couch_, "orders").size(), 4u);

  auto before = restore("--at 2026-12-31T00:00:00Z --db orders --as never");
  EXPECT_EQ(before.exit_status, 2) << before.out << before.err;
  EXPECT_NE(before.err.find("no backup of database orders ended at or before 2026-12-31T00:00:00Z"), std::string::npos)
      << before.err;
  EXPECT_EQ(restore("--at yesterday").exit_status, 2);
}

TEST_F(RestoreChain, ABaseRemovedByHandIsNamedAndItsChainNotRestored) {
  fs::remove_all(fs::path(root_) / kIncr1);
  const auto checked = verify();
  EXPECT_EQ(checked.exit_status, 1) << checked.out << checked.err;
  EXPECT_NE(checked.out.find("its base " + std::string(kIncr1) + " is missing (not found below the location)"),
            std::string::npos)
      << checked.out;

  const auto restored = restore("");
  EXPECT_EQ(restored.exit_status, 1) << restored.out << restored.err;
  EXPECT_NE(restored.out.find(std::string(kIncr2) + ": its base " + kIncr1 + " is missing"), std::string::npos)
      << restored.out;
  EXPECT_NE(restored.out.find("the chain is not restored - NOT RESTORED COMPLETELY"), std::string::npos) << restored.out;
  auto info = couch_->request("GET", "/orders");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->status, 404) << "nothing of the database is written, not even the database";
  EXPECT_EQ(restored.out.find(kPass), std::string::npos);
  EXPECT_EQ(restored.err.find(kPass), std::string::npos);
}

}  // namespace
}  // namespace dravik
