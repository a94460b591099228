// The companion tools' selection and reports, below their command lines.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tools/restore_tool.h"
#include "tools/tool_support.h"
#include "tools/verify_tool.h"

namespace dravik::tools {
namespace {

BackupListing listing_of(const std::vector<std::string>& keys) {
  std::vector<ObjectInfo> objects;
  for (const auto& k : keys) objects.push_back({k, 10});
  return find_database_backups(objects, "");
}

std::vector<std::string> names(const std::vector<SelectedDatabase>& selected) {
  std::vector<std::string> out;
  for (const auto& s : selected) out.push_back(s.database);
  return out;
}

// The selection as run_restore makes it, every summary read as `facts` says
// (by default one that reads and is no layer).
Result<std::vector<SelectedDatabase>> select(
    const BackupListing& listing, const RestoreRequest& request, std::vector<std::string>& notes,
    const std::function<std::optional<LayerFacts>(const DatabaseBackup&)>& facts_of = {}) {
  auto wanted = wanted_databases(listing, request, notes);
  if (!wanted) return std::move(wanted).error();
  std::vector<std::optional<LayerFacts>> facts(listing.databases.size());
  for (const auto& w : *wanted) {
    for (std::size_t i : w.backups) facts[i] = facts_of ? facts_of(listing.databases[i]) : LayerFacts{};
  }
  return select_backups(listing, request, *wanted, facts, notes);
}

TEST(SelectBackups, TakesWhatIsNamedAndSystemDatabasesOnlyWhenNamed) {
  const BackupListing listing = listing_of({"orders/summary.yaml", "_users/summary.yaml", "_replicator/summary.yaml",
                                            "a%2Fb/summary.yaml", "d1/logs/summary.yaml", "d2/logs/summary.yaml"});
  const struct {
    const char* name;
    std::vector<std::string> wanted;
    std::optional<std::string> rename;
    std::vector<std::string> selected;
    std::size_t skipped;
    const char* error;
  } cases[] = {
      {"named", {"orders", "a/b"}, std::nullopt, {"a/b", "orders"}, 0, nullptr},
      {"a system database when named", {"_users"}, std::nullopt, {"_users"}, 0, nullptr},
      {"renamed alone", {"orders"}, "copy", {"orders"}, 0, nullptr},
      {"no backup of it", {"nope"}, std::nullopt, {}, 0, "no backup of database nope below here"},
      {"two folders", {"logs"}, std::nullopt, {}, 0, "database logs has backups in 2 folders"},
      {"rename of several", {"orders", "a/b"}, "copy", {}, 0, "--as renames one database, but 2 are selected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> skipped;
    const auto selected = select(listing, RestoreRequest{"here", c.wanted, c.rename, 1}, skipped);
    EXPECT_EQ(skipped.size(), c.skipped);
    if (c.error != nullptr) {
      ASSERT_FALSE(selected.ok());
      EXPECT_NE(selected.error().message().find(c.error), std::string::npos) << selected.error().message();
      continue;
    }
    ASSERT_TRUE(selected.ok()) << selected.error().message();
    EXPECT_EQ(names(*selected), c.selected);
  }
  // Every database found, but the system ones, which are named as skipped.
  std::vector<std::string> skipped;
  const BackupListing no_twins = listing_of({"orders/summary.yaml", "_users/summary.yaml", "_replicator/summary.yaml"});
  const auto all = select(no_twins, RestoreRequest{"here", {}, std::nullopt, 1}, skipped);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(names(*all), std::vector<std::string>{"orders"});
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_NE(skipped[0].find("only when named with --db"), std::string::npos);
}

TEST(RestoreReportLine, SaysRestoredOnlyForAFinishedCleanRestore) {
  RestoreReport r;
  r.database = "orders";
  r.target = "copy";
  r.documents_written = 12;
  r.objects = 2;
  r.leftover_objects = 1;
  EXPECT_EQ(restore_report_line(r), "orders -> copy: 12 documents written from 2 objects, 1 objects in the folder that "
                                    "are not part of the backup ignored - NOT RESTORED COMPLETELY\n")
      << "a report never finished (an internal error) is never restored";
  r.finished = true;
  EXPECT_TRUE(restore_report_line(r).ends_with(" - restored\n"));
  r.add_problem("data-000001.json.gz: listed in summary.yaml but missing");
  EXPECT_TRUE(restore_report_line(r).ends_with("listed in summary.yaml but missing - NOT RESTORED COMPLETELY\n"));
}

TEST(VerifyJson, IsOneDocumentWhateverHappened) {
  VerifyOutcome failed;
  failed.location = "s3://b/p";
  failed.failure = Error::io("no AWS credentials");
  auto doc = nlohmann::json::parse(verify_json(failed));
  EXPECT_EQ(doc["location"], "s3://b/p");
  EXPECT_EQ(doc["error"], "no AWS credentials");
  EXPECT_EQ(verify_exit_status(failed), kExitAccess);

  VerifyOutcome checked;
  checked.location = "/backups";
  VerifyReport r;
  r.database = "a/b";
  r.folder = "a%2Fb";
  r.objects = 2;
  r.listed = true;
  r.leftover_objects = 1;
  r.leftovers = {"design-000001.json.gz"};
  r.complete = true;
  r.feed_complete = true;
  checked.reports.push_back(r);
  doc = nlohmann::json::parse(verify_json(checked));
  ASSERT_EQ(doc["databases"].size(), 1u);
  EXPECT_EQ(doc["databases"][0]["database"], "a/b");
  EXPECT_EQ(doc["databases"][0]["verdict"], "ok");
  EXPECT_EQ(doc["databases"][0]["object_list"], true);
  EXPECT_EQ(doc["databases"][0]["leftovers"], nlohmann::json::array({"design-000001.json.gz"}));
  EXPECT_EQ(doc["totals"]["leftover_objects"], 1);
  EXPECT_EQ(verify_exit_status(checked), kExitOk);
  const std::string text = verify_text(checked);
  EXPECT_NE(text.find("1 objects in the folder are not part of the backup: design-000001.json.gz"), std::string::npos)
      << text;
}

}  // namespace
}  // namespace dravik::tools
