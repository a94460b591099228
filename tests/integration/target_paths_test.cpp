// Where the real program writes, whatever a server lists and however the
// operator spells the target: every object, summary and run log stays below
// its root. A fake CouchDB lists names that look like path or URL syntax;
// the run stores the safe ones under their encoded names, skips the ones that
// cannot be stored with one warning each, and says it is incomplete.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "target/local/local_store.h"
#include "support/fake_couch.h"
#include "support/gunzip.h"
#include "support/process.h"
#include "support/target/s3rver.h"

namespace dravik {
namespace {

namespace fs = std::filesystem;

// Names a server may list, and the directory each is stored under.
const std::map<std::string, std::string> kStorable = {
    {"orders", "orders"},
    {"a/b", "a%2Fb"},
    {"../../up", "..%2F..%2Fup"},
    {"x#frag", "x%23frag"},
    {"q?y=1", "q%3Fy%3D1"},
};
const std::vector<std::string> kUnstorable = {"", ".", ".."};

std::vector<test::FakeCouchDb> hostile_cluster() {
  std::vector<test::FakeCouchDb> dbs;
  for (const auto& name : kUnstorable) {
    dbs.push_back({name, {test::HttpReply::json(200, test::changes_page(test::live_rows({"d1"}), "1"))}, {}});
  }
  for (const auto& [name, encoded] : kStorable) {
    dbs.push_back({name, {test::HttpReply::json(200, test::changes_page(test::live_rows({"d1"}), "1"))}, {}});
  }
  return dbs;
}

std::string config_for(const std::string& couch_url, const std::string& target) {
  return R"(
clusters:
  - name: local
    url: )" + couch_url + R"(/
db_selectors:
  - name: all
    regex: [".*"]
targets:
  - name: out
    type: local
    value: ")" + target + R"("
options:
  - name: default
    retry_attempts: 0
jobs:
  - name: nightly
    cluster: local
    target: out
    concurrency: 2
    workers: 2
    db_selector:
      - name: all
)";
}

test::CommandResult run_dravik(const test::TempDir& dir, const std::string& config, const std::string& env = "") {
  const std::string config_path = dir.write("config.yaml", config);
  const std::string secrets_path = dir.write("secrets.yaml", "[]\n");
  return test::run_command("umask 022; " + env + " DRAVIK_STATE_DIR='" + dir.path() + "/state' DRAVIK_LOG=info '" +
                           DRAVIK_BINARY "' '" + config_path + "' '" + secrets_path + "' 2>&1");
}

// Every regular file below `root`, relative to it, but the local target's
// folder locks (a run's, not a backup's).
std::set<std::string> files_below(const std::string& root) {
  std::set<std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_directory() || e.path().filename() == kFolderLockFile) continue;
    out.insert(fs::relative(e.path(), root).string());
  }
  return out;
}

std::size_t count_lines_with(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The object keys the run must write below the target's root: per stored
// database its data object and summary, under the rendered base.
std::set<std::string> expected_keys(bool templated) {
  std::set<std::string> out;
  for (const auto& [name, encoded] : kStorable) {
    const std::string base = templated ? encoded + "/" : "";
    out.insert(base + encoded + "/data-000000.json.gz");
    out.insert(base + encoded + "/summary.yaml");
  }
  return out;
}

// What the log and the cluster saw: one warning per skipped name, the run
// incomplete, and no request for a skipped name or outside a database.
void expect_skipped_and_requested_safely(const test::CommandResult& run, const test::FakeCouch& couch) {
  EXPECT_EQ(count_lines_with(run.out, "database skipped: it cannot be stored safely"), kUnstorable.size()) << run.out;
  for (const std::string field : {"database_name=. ", "database_name=.. ", "database_name=\"\" "}) {
    EXPECT_EQ(count_lines_with(run.out, field), 1u) << field << "\n" << run.out;
  }
  EXPECT_NE(run.out.find("backup incomplete"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("incomplete_databases=3"), std::string::npos) << run.out;
  for (const auto& request : couch.requests()) {
    if (request.target == "/_all_dbs") continue;
    bool known = false;
    for (const auto& [name, encoded] : kStorable) known = known || request.target.starts_with("/" + encoded + "/");
    EXPECT_TRUE(known) << request.method << " " << request.target;
  }
}

// The run logs: one directory per stored database below the run's own.
void expect_run_logs(const std::string& state) {
  std::set<std::string> logs = files_below(state);
  std::set<std::string> dirs;
  for (const auto& path : logs) {
    const fs::path p(path);
    auto it = p.begin();
    ASSERT_NE(it, p.end());
    ++it;  // the run id
    ASSERT_NE(it, p.end()) << path;
    dirs.insert(it->string());
    EXPECT_TRUE(p.filename() == "changes_log.yaml" || p.filename() == "batches_log.yaml") << path;
  }
  std::set<std::string> want;
  for (const auto& [name, encoded] : kStorable) want.insert(encoded);
  EXPECT_EQ(dirs, want);
}

struct Variant {
  const char* name;
  bool s3;
  bool templated;
};

class HostileNames : public ::testing::TestWithParam<Variant> {};

TEST_P(HostileNames, StayBelowTheTargetOrAreSkipped) {
  const Variant v = GetParam();
  std::unique_ptr<testing::S3rver> s3;
  std::string env;
  if (v.s3) {
    s3 = std::make_unique<testing::S3rver>();
    if (s3->port() == 0) GTEST_SKIP() << "s3rver is not installed";
    env = "AWS_ENDPOINT_URL_S3='" + s3->url() + "' AWS_EC2_METADATA_DISABLED=true AWS_ACCESS_KEY_ID=S3RVER " +
          "AWS_SECRET_ACCESS_KEY=S3RVER AWS_REGION=us-east-1 AWS_CONFIG_FILE=/dev/null " +
          "AWS_SHARED_CREDENTIALS_FILE=/dev/null";
  }
  test::FakeCouch couch(hostile_cluster());
  test::TempDir dir;
  const std::string name_part = v.templated ? "{{ database.name }}/" : "";
  const std::string target =
      v.s3 ? "s3://backups/in/p/" + name_part : "file://" + dir.path() + "/out/in/backup/" + name_part;
  const auto run = run_dravik(dir, config_for(couch.url(), target), env);
  ASSERT_EQ(run.exit_status, 0) << run.out;
  expect_skipped_and_requested_safely(run, couch);
  expect_run_logs(dir.path() + "/state");

  // Nothing but the configuration, the run logs and the backup tree.
  std::set<std::string> top;
  for (const auto& e : fs::directory_iterator(dir.path())) top.insert(e.path().filename().string());
  EXPECT_EQ(top, v.s3 ? (std::set<std::string>{"config.yaml", "secrets.yaml", "state"})
                      : (std::set<std::string>{"config.yaml", "secrets.yaml", "state", "out"}));

  std::map<std::string, std::string> objects;  // key below the root -> bytes
  if (v.s3) {
    const std::string bucket = s3->data_dir() + "/backups";
    const std::string suffix = "._S3rver_object";
    for (const auto& path : files_below(s3->data_dir())) {
      if (!path.ends_with(suffix)) continue;
      const std::string key = path.substr(0, path.size() - suffix.size());
      ASSERT_TRUE(key.starts_with("backups/in/p/")) << key;
      objects[key.substr(std::string("backups/in/p/").size())] = test::read_file(s3->data_dir() + "/" + path);
    }
  } else {
    const std::string root = dir.path() + "/out/in/backup";
    EXPECT_EQ(files_below(dir.path() + "/out"), [&] {
      std::set<std::string> want;
      for (const auto& key : expected_keys(v.templated)) want.insert("in/backup/" + key);
      return want;
    }()) << run.out;
    for (const auto& key : files_below(root)) objects[key] = test::read_file(root + "/" + key);
  }
  std::set<std::string> keys;
  for (const auto& [key, bytes] : objects) keys.insert(key);
  EXPECT_EQ(keys, expected_keys(v.templated)) << run.out;

  // Read back: each stored database's object holds its document, and its
  // summary names it and says it is whole.
  for (const auto& [name, encoded] : kStorable) {
    SCOPED_TRACE(name);
    const std::string base = (v.templated ? encoded + "/" : "") + encoded + "/";
    auto data = test::gunzip(objects[base + "data-000000.json.gz"]);
    ASSERT_TRUE(data.has_value());
    const auto value = nlohmann::json::parse(*data);
    ASSERT_EQ(value["results"].size(), 1u);
    EXPECT_EQ(value["results"][0]["id"], "d1");
    const std::string& summary = objects[base + "summary.yaml"];
    EXPECT_NE(summary.find("complete: true"), std::string::npos) << summary;
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, HostileNames,
                         ::testing::Values(Variant{"LocalPlain", false, false}, Variant{"LocalTemplated", false, true},
                                           Variant{"S3Plain", true, false}, Variant{"S3Templated", true, true}),
                         [](const ::testing::TestParamInfo<Variant>& param) { return std::string(param.param.name); });

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// A local target spelled with blanks and non-ASCII letters is the directory
// the objects land in, and what the run creates is not world-readable under
// the usual umask.
TEST(LocalTargetPath, BlanksAndNonAsciiLettersNameTheDirectoryItself) {
  test::FakeCouch couch(
      {test::FakeCouchDb{"orders", {test::HttpReply::json(200, test::changes_page(test::live_rows({"d1"}), "1"))}, {}}});
  test::TempDir dir;
  const auto run = run_dravik(dir, config_for(couch.url(), "file://" + dir.path() + "/my backup/\xC3\xA9t\xC3\xA9/"));
  ASSERT_EQ(run.exit_status, 0) << run.out;
  EXPECT_EQ(run.out.find("backup incomplete"), std::string::npos) << run.out;
  const fs::path root = fs::path(dir.path()) / "my backup" / "\xC3\xA9t\xC3\xA9";
  EXPECT_EQ(files_below(dir.path() + "/my backup"),
            (std::set<std::string>{"\xC3\xA9t\xC3\xA9/orders/data-000000.json.gz", "\xC3\xA9t\xC3\xA9/orders/summary.yaml"}));
  EXPECT_FALSE(fs::exists(fs::path(dir.path()) / "my%20backup"));
  auto data = test::gunzip(test::read_file((root / "orders" / "data-000000.json.gz").string()));
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(nlohmann::json::parse(*data)["results"][0]["id"], "d1");

  for (const fs::path& made : {fs::path(dir.path()) / "my backup", root, root / "orders"}) {
    EXPECT_EQ(mode_of(made), 0750u) << made;
  }
  for (const auto& file : files_below(root.string())) EXPECT_EQ(mode_of(root / file), 0640u) << file;
  for (const auto& e : fs::recursive_directory_iterator(dir.path() + "/state")) {
    EXPECT_EQ(mode_of(e.path()), e.is_directory() ? 0750u : 0640u) << e.path();
  }
}

}  // namespace
}  // namespace dravik
