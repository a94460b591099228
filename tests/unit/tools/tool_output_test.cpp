// The companion tools' selection and reports, below their command lines.
#include <gtest/gtest.h>

#include <fmt/format.h>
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


// Layers of one database in several folders: their chain, never a refusal;
// a database without a backup by --at is left out unless named.
TEST(SelectBackups, TakesTheChainOfLayersOfADatabase) {
  const BackupListing listing =
      listing_of({"n/full-1/orders/summary.yaml", "n/incr-2/orders/summary.yaml", "n/incr-3/orders/summary.yaml",
                  "n/full-2/users/summary.yaml", "n/incr-4/users/summary.yaml"});
  const auto ended = [](int day) { return *parse_rfc3339_time(fmt::format("2027-01-0{}T01:00:00Z", day)); };
  const auto facts_of = [&](const DatabaseBackup& b) -> std::optional<LayerFacts> {
    LayerFacts f;
    f.complete = true;
    f.documents = 10;
    const std::string layer = b.folder.substr(2, b.folder.rfind('/') - 2);
    const bool full = layer.starts_with("full");
    const int day = layer.back() - '0';
    f.run_ended = ended(day);
    LayerInfo info{!full, std::nullopt, b.folder, full ? "0" : std::to_string(day - 1), std::to_string(day), 0};
    if (b.database == "orders" && !full) info.base = fmt::format("n/{}/orders", day == 2 ? "full-1" : "incr-2");
    // The users chain lacks its base.
    if (b.database == "users" && !full) info.base = "n/incr-3/users";
    f.layer = info;
    return f;
  };
  std::vector<std::string> notes;
  auto all = select(listing, RestoreRequest{"here", {}, std::nullopt, 1}, notes, facts_of);
  ASSERT_TRUE(all.ok()) << all.error().message();
  ASSERT_EQ(names(*all), (std::vector<std::string>{"orders", "users"}));
  const SelectedDatabase& orders = (*all)[0];
  ASSERT_EQ(orders.layers.size(), 3u);
  EXPECT_EQ(orders.layers[0]->folder, "n/incr-3/orders");
  EXPECT_EQ(orders.layers[2]->folder, "n/full-1/orders");
  EXPECT_EQ(orders.documents, 30u);
  EXPECT_FALSE(orders.broken);
  ASSERT_TRUE((*all)[1].broken) << "a broken chain is selected, to be reported as not restored";
  EXPECT_NE((*all)[1].broken->find("n/incr-4/users: its base n/incr-3/users is missing"), std::string::npos)
      << *(*all)[1].broken;
  EXPECT_EQ(notes, std::vector<std::string>{"orders: restoring 3 layers, the newest n/incr-3/orders (its run ended "
                                            "2027-01-03T01:00:00Z)"});

  // Before the users database's first backup.
  notes.clear();
  RestoreRequest early{"here", {}, std::nullopt, 1, ended(1)};
  auto at_start = select(listing, early, notes, facts_of);
  ASSERT_TRUE(at_start.ok()) << at_start.error().message();
  ASSERT_EQ(names(*at_start), std::vector<std::string>{"orders"});
  EXPECT_EQ((*at_start)[0].layers.size(), 1u);
  EXPECT_NE(std::find(notes.begin(), notes.end(),
                      "skipped users: no backup of database users ended at or before 2027-01-01T01:00:00Z"),
            notes.end())
      << ::testing::PrintToString(notes);
  early.databases = {"users"};
  auto named = select(listing, early, notes, facts_of);
  ASSERT_FALSE(named.ok());
  EXPECT_EQ(named.error().kind(), ErrorKind::NotFound);
}

TEST(RestoreReportLine, CountsTheLayersAndTheDeletedDocumentsOfAChain) {
  RestoreReport r;
  r.database = "orders";
  r.target = "orders";
  r.documents_written = 9;
  r.objects = 5;
  r.layers = 3;
  r.deleted = 2;
  r.finished = true;
  EXPECT_EQ(restore_report_line(r), "orders: 9 documents written from 5 objects of 3 layers, 2 deleted documents not "
                                    "written - restored\n");
}

TEST(VerifyOutput, ShowsEachBackupsLayerAndBase) {
  VerifyOutcome checked;
  checked.location = "/backups";
  VerifyReport plain;
  plain.database = "logs";
  plain.folder = "logs";
  plain.complete = plain.feed_complete = true;
  plain.listed = true;
  VerifyReport full = plain;
  full.database = full.folder = "orders";
  full.folder = "n/full-1/orders";
  full.layer = LayerInfo{false, std::nullopt, "n/full-1/orders", "0", "5", 0};
  VerifyReport incr = full;
  incr.folder = "n/incr-2/orders";
  incr.layer = LayerInfo{true, "n/full-1/orders", "n/incr-2/orders", "5", "9", 2};
  incr.deletions = 2;
  checked.reports = {plain, full, incr};
  const std::string text = verify_text(checked);
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(text.substr(at, end - at));
  }
  ASSERT_GE(lines.size(), 4u) << text;
  const std::size_t layer = lines[0].find("LAYER");
  const std::size_t base = lines[0].find(" BASE ") + 1;
  ASSERT_NE(layer, std::string::npos);
  EXPECT_LT(lines[0].find("SHARD"), layer) << "the columns before it stay where they were";
  EXPECT_LT(base, lines[0].find("FIRST PROBLEM"));
  EXPECT_EQ(lines[1].substr(layer, 5), "-    ");
  EXPECT_EQ(lines[2].substr(layer, 5), "full ");
  EXPECT_EQ(lines[3].substr(layer, 5), "incr ");
  EXPECT_EQ(lines[3].substr(base, 15), "n/full-1/orders") << text;
  EXPECT_EQ(lines[2].substr(base, 2), "- ");

  const auto doc = nlohmann::json::parse(verify_json(checked));
  const auto& dbs = doc["databases"];
  EXPECT_TRUE(dbs[0]["layer"].is_null());
  EXPECT_TRUE(dbs[0]["base"].is_null());
  EXPECT_EQ(dbs[1]["layer"], "full");
  EXPECT_TRUE(dbs[1]["base"].is_null());
  EXPECT_EQ(dbs[2]["layer"], "incr");
  EXPECT_EQ(dbs[2]["base"], "n/full-1/orders");
  EXPECT_EQ(dbs[2]["since"], "5");
  EXPECT_EQ(dbs[2]["last_seq"], "9");
  EXPECT_EQ(dbs[2]["deletions"], 2);
  // The members before them are as they were.
  EXPECT_EQ(dbs[2]["verdict"], "ok");
  EXPECT_TRUE(dbs[2].contains("run_ended"));
}

}  // namespace
}  // namespace dravik::tools
