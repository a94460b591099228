/*
 * Checks how backup object names are parsed, grouped into database folders and planned for a
 * restore. The three steps build on each other: a file name becomes a kind, batch, part and
 * compression, a flat key listing becomes databases plus skipped folders, and one database becomes
 * a plan of current and stale objects with gaps and ambiguities. Input is built in memory, so no
 * storage is contacted and the tests share no state.
 */
#include "restore/backup_layout.h"

#include <gtest/gtest.h>

namespace dravik {
namespace {

TEST(BatchObjectName, ReadsTheNamesWorkersWrite) {
  const struct {
    const char* name;
    // Fields run kind, batch number, part number, compression. Part 0 means the name has no -part
    // suffix. Six batch digits and three part digits are minimum widths, so 1234567 and part1000
    // still parse.
    BatchObjectName expected;
  } cases[] = {
      {"data-000000.json.gz", {ObjectKind::Data, 0, 0, ObjectCompression::Gzip}},
      {"design-000017.json", {ObjectKind::Design, 17, 0, ObjectCompression::None}},
      {"data-1234567.json.gz", {ObjectKind::Data, 1234567, 0, ObjectCompression::Gzip}},
      {"data-000042-part001.json.gz", {ObjectKind::Data, 42, 1, ObjectCompression::Gzip}},
      {"design-000003-part1000.json", {ObjectKind::Design, 3, 1000, ObjectCompression::None}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_batch_object_name(c.name);
    // Must be fatal: the next line dereferences the optional, which is undefined when it is empty.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, c.expected);
    // The two functions never both accept a name here: this one answers true just for names that
    // resemble a batch but fail to parse.
    EXPECT_FALSE(looks_like_batch_object(c.name));
  }
  // "database-000001.json" shares the letters "data" but lacks the dash after them, so it counts
  // as unrelated, not as a damaged batch name.
  for (const char* other : {"summary.yaml", "notes.txt", "database-000001.json"}) {
    EXPECT_FALSE(parse_batch_object_name(other)) << other;
    EXPECT_FALSE(looks_like_batch_object(other)) << other;
  }
  // Named like batches but unreadable: reported, never passed over.
  for (const char* odd : {"data-000001.json.zst", "data-1.json.gz", "data-000001-part000.json", "data-000001-part01.json",
                          "design-00000x.json", "data-000001.json.gz.tmp", "data-99999999999999999999.json"}) {
    // In order: unknown compression, too few batch digits, explicit part 000, too few part digits,
    // a non-digit, a trailing suffix, and a number too large for 64 bits.
    EXPECT_FALSE(parse_batch_object_name(odd)) << odd;
    EXPECT_TRUE(looks_like_batch_object(odd)) << odd;
  }
}

std::vector<ObjectInfo> listing(const std::vector<std::string>& keys) {
  std::vector<ObjectInfo> out;
  // Keys keep the order given, so tests can pass them unsorted; the second value is the same for
  // every object.
  for (const auto& k : keys) out.push_back({k, 10});
  return out;
}

TEST(FindDatabaseBackups, GroupsByFolderAndDecodesNames) {
  const auto found = find_database_backups(listing({
                                               "base/orders/data-000001.json.gz",
                                               "base/orders/data-000000.json.gz",
                                               "base/orders/summary.yaml",
                                               "base/logs%2B2026/summary.yaml",
                                               "base/logs%2B2026/notes.txt",
                                               "base/nested/more/a%2Fb/design-000000.json",
                                               "base/%2E%2E/summary.yaml",
                                               "base/bad%zz/summary.yaml",
                                               "base/just-files/readme.md",
                                               "base/odd/data-000001.json.zst",
                                           }),
                                           "base");
  // Results come sorted by folder, not in listing order. "just-files" holds no summary or
  // batch-like name, so it appears neither here nor in skipped.
  ASSERT_EQ(found.databases.size(), 3u);
  EXPECT_EQ(found.databases[0].database, "logs+2026");
  // A summary alone is enough to make a database; notes.txt adds nothing.
  EXPECT_TRUE(found.databases[0].objects.empty());
  EXPECT_EQ(found.databases[1].relative_folder, "odd");
  // An unreadable batch name also makes its folder a database, so the problem surfaces with it.
  EXPECT_EQ(found.databases[1].unreadable, std::vector<std::string>{"data-000001.json.zst"});
  EXPECT_EQ(found.databases[2].database, "orders");
  EXPECT_EQ(found.databases[2].summary_key, "base/orders/summary.yaml");
  ASSERT_EQ(found.databases[2].objects.size(), 2u);
  EXPECT_EQ(found.databases[2].objects[0].file_name, "data-000000.json.gz");
  ASSERT_EQ(found.skipped.size(), 3u);
  // "a%2Fb" decodes to a name with "/", "%2E%2E" to "..", "bad%zz" not at all.
  EXPECT_EQ(found.skipped[0].folder, "base/%2E%2E");
  EXPECT_EQ(found.skipped[1].folder, "base/bad%zz");
  EXPECT_EQ(found.skipped[2].folder, "base/nested/more/a%2Fb");
}

TEST(FindDatabaseBackups, ALocationThatIsItselfADatabaseFolder) {
  // The name comes from the location's last segment and obeys the same rule: "orders%2Fv2" decodes
  // to a name with "/" and is refused.
  const auto found = find_database_backups(listing({"b/nightly/orders%2Fv2/summary.yaml"}), "b/nightly/orders%2Fv2");
  EXPECT_TRUE(found.databases.empty());
  const auto plain = find_database_backups(listing({"b/nightly/orders/summary.yaml"}), "b/nightly/orders");
  ASSERT_EQ(plain.databases.size(), 1u);
  EXPECT_EQ(plain.databases[0].database, "orders");
  // Relative to the location itself, so it is empty when the location is the database folder.
  EXPECT_EQ(plain.databases[0].relative_folder, "");
}

TEST(PlanObjects, SeparatesStaleObjectsAndFindsOverlapsAndGaps) {
  // Binding by value copies the database out of the temporary result; a reference would dangle
  // after this statement.
  const auto db = find_database_backups(listing({
                                            "orders/data-000000.json.gz",
                                            "orders/design-000001.json.gz",
                                            "orders/data-000002-part001.json.gz",
                                            "orders/data-000002-part003.json.gz",
                                            "orders/data-000003.json.gz",
                                            "orders/data-000003.json",
                                            "orders/data-000004-part001.json.gz",
                                            "orders/data-000004.json.gz",
                                            "orders/data-000005.json.gz",
                                            "orders/design-000005.json.gz",
                                            "orders/data-000009.json.gz",
                                        }),
                                        "")
                      .databases.at(0);
  // The count is an exclusive bound: batches 0 to 5 are current and batch 9 is stale. Of the 11
  // objects, 10 remain.
  const ObjectPlan plan = plan_objects(db, 6);
  EXPECT_EQ(plan.batches, 6u);
  ASSERT_EQ(plan.stale.size(), 1u);
  EXPECT_EQ(plan.stale[0]->file_name, "data-000009.json.gz");
  EXPECT_EQ(plan.current.size(), 10u);
  // Order follows the batch number across kinds: data 0, design 1, then the first part of batch 2.
  EXPECT_EQ(plan.current[2]->file_name, "data-000002-part001.json.gz");
  ASSERT_EQ(plan.gaps.size(), 1u);
  EXPECT_NE(plan.gaps[0].find("data-000002 lacks part 002"), std::string::npos) << plan.gaps[0];
  // Batch 3 exists both compressed and plain, batch 4 both whole and as a part, batch 5 as both
  // data and design.
  ASSERT_EQ(plan.ambiguities.size(), 3u);
  EXPECT_NE(plan.ambiguities[0].find("batch 3"), std::string::npos) << plan.ambiguities[0];
  EXPECT_NE(plan.ambiguities[1].find("batch 4"), std::string::npos) << plan.ambiguities[1];
  EXPECT_NE(plan.ambiguities[2].find("batch 5"), std::string::npos) << plan.ambiguities[2];

  const ObjectPlan unbounded = plan_objects(db, std::nullopt);
  EXPECT_TRUE(unbounded.stale.empty());
  // With no bound nothing is stale, and distinct batch numbers are counted: 0 to 5 and 9 give 7,
  // not 10.
  EXPECT_EQ(unbounded.batches, 7u);
}

}  // namespace
}  // namespace dravik
