/*
 * Checks the path from a bare object listing to an ordered plan of what to read. The listings are
 * built in memory, find_database_backups groups them into database folders, and plan_objects
 * weighs one such folder against an optional BackupSummary. Batch names are tested in both
 * directions, since kind, number, part and compression must be recoverable from the name alone.
 * Doubtful input has to surface as an unreadable name, a skipped folder, a leftover or a problem
 * text. The later tests add deletion objects, which may share a number with a batch, and the
 * folder names of layered backups.
 */
#include "format/backup_layout.h"

#include <gtest/gtest.h>

#include <tuple>

namespace dravik {
namespace {

TEST(BatchObjectName, ReadsTheNamesWorkersWrite) {
  // The expected values give kind, number, part and compression in that order. Part 0 stands for a
  // name without a part suffix. Zero padding is a minimum width, so 1234567 outgrows its six
  // digits and part 1000 its three.
  const struct {
    const char* name;
    BatchObjectName expected;
  } cases[] = {
      {"data-000000.json.gz", {ObjectKind::Data, 0, 0, ObjectCompression::Gzip}},
      {"design-000017.json", {ObjectKind::Design, 17, 0, ObjectCompression::None}},
      {"data-1234567.json.gz", {ObjectKind::Data, 1234567, 0, ObjectCompression::Gzip}},
      {"data-000042-part001.json.gz", {ObjectKind::Data, 42, 1, ObjectCompression::Gzip}},
      {"design-000003-part1000.json", {ObjectKind::Design, 3, 1000, ObjectCompression::None}},
      {"deleted-000004.json.gz", {ObjectKind::Deleted, 4, 0, ObjectCompression::Gzip}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_batch_object_name(c.name);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, c.expected);
    // A name that parses must not also count as a lookalike. looks_like_batch_object singles out
    // the damaged names, so it cannot serve as a cheap test for good ones.
    EXPECT_FALSE(looks_like_batch_object(c.name));
  }
  // The name "database-000001.json" begins with the letters of "data" but has no dash after them,
  // so a prefix match has to include the dash.
  for (const char* other : {"summary.yaml", "notes.txt", "database-000001.json"}) {
    EXPECT_FALSE(parse_batch_object_name(other)) << other;
    EXPECT_FALSE(looks_like_batch_object(other)) << other;
  }
  // Named like batches but unreadable: reported, never passed over.
  for (const char* odd : {"data-000001.json.zst", "data-1.json.gz", "data-000001-part000.json", "data-000001-part01.json",
                          "design-00000x.json", "data-000001.json.gz.tmp", "data-99999999999999999999.json",
                          "deleted-000004-part001.json.gz"}) {
    // The two answers together tell damage from a foreign file: both are false for notes.txt,
    // while these names fail to parse and still look like batches. The rows include a number
    // without padding, a part 000, a two-digit part, a number of twenty nines that exceeds 64
    // bits, and a deletions object with a part.
    EXPECT_FALSE(parse_batch_object_name(odd)) << odd;
    EXPECT_TRUE(looks_like_batch_object(odd)) << odd;
  }
}

// Gives each key the same size of 10 bytes. The plan tests lean on that figure: their list entries
// state 10 to agree with it and 11 to provoke a size complaint.
std::vector<ObjectInfo> listing(const std::vector<std::string>& keys) {
  std::vector<ObjectInfo> out;
  for (const auto& k : keys) out.push_back({k, 10});
  return out;
}

// Eight folders go in. Four come back as databases, three as skipped, and just-files appears in
// neither group because it holds no summary and nothing named like a batch.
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
                                               "base/ctl\x01name/summary.yaml",
                                           }),
                                           "base");
  // The order follows the encoded folder path and not the decoded name: "nested/more/a%2Fb" comes
  // after "logs%2B2026" although "a/b" would sort before "logs+2026". The index checks below
  // depend on this order.
  ASSERT_EQ(found.databases.size(), 4u);
  EXPECT_EQ(found.databases[0].database, "logs+2026");
  // A summary alone is enough to make a folder a database backup, and notes.txt beside it does not
  // turn into an object.
  EXPECT_TRUE(found.databases[0].objects.empty());
  // CouchDB allows "/" in names; the worker writes it encoded.
  EXPECT_EQ(found.databases[1].database, "a/b");
  // The relative folder keeps its encoding while the database name is decoded. Decoding it here
  // would turn the last segment into two and no longer match the stored keys.
  EXPECT_EQ(found.databases[1].relative_folder, "nested/more/a%2Fb");
  EXPECT_EQ(found.databases[2].relative_folder, "odd");
  // One unreadable batch name also makes a folder count as a database, so a backup holding nothing
  // else is still shown with the offending name.
  EXPECT_EQ(found.databases[2].unreadable, std::vector<std::string>{"data-000001.json.zst"});
  EXPECT_EQ(found.databases[3].database, "orders");
  EXPECT_EQ(found.databases[3].summary_key, "base/orders/summary.yaml");
  ASSERT_EQ(found.databases[3].objects.size(), 2u);
  // The listing names data-000001 first, so this shows that objects are ordered by batch and not
  // by arrival.
  EXPECT_EQ(found.databases[3].objects[0].file_name, "data-000000.json.gz");
  ASSERT_EQ(found.skipped.size(), 3u);
  // "%2E%2E" decodes to "..", "bad%zz" not at all; a control character is
  // skipped rather than stopping the whole listing.
  EXPECT_EQ(found.skipped[0].folder, "base/%2E%2E");
  EXPECT_EQ(found.skipped[1].folder, "base/bad%zz");
  EXPECT_EQ(found.skipped[2].folder, "base/ctl\x01name");
  EXPECT_EQ(found.skipped[2].reason, "the folder name holds a control character");
}

TEST(FindDatabaseBackups, ALocationThatIsItselfADatabaseFolder) {
  // With the location itself being the database folder, nothing is left below it to name the
  // database. The name then comes from the last segment of the location, decoded: "orders%2Fv2"
  // gives "orders/v2".
  const auto found = find_database_backups(listing({"b/nightly/orders%2Fv2/summary.yaml"}), "b/nightly/orders%2Fv2");
  ASSERT_EQ(found.databases.size(), 1u);
  EXPECT_EQ(found.databases[0].database, "orders/v2");
  const auto plain = find_database_backups(listing({"b/nightly/orders/summary.yaml"}), "b/nightly/orders");
  ASSERT_EQ(plain.databases.size(), 1u);
  EXPECT_EQ(plain.databases[0].database, "orders");
  // An empty relative folder means the location itself, as opposed to a folder below it.
  EXPECT_EQ(plain.databases[0].relative_folder, "");
}

// Looks for a fragment within the texts, so a check holds whatever else a problem text says and
// however many other problems stand beside it.
bool has(const std::vector<std::string>& texts, std::string_view part) {
  for (const auto& t : texts) {
    if (t.find(part) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> names_of(const ObjectPlan& plan) {
  std::vector<std::string> out;
  for (const auto& o : plan.objects) out.push_back(o.file_name);
  return out;
}

TEST(BatchObjectName, WhatTheWriterNamesTheReaderReads) {
  for (auto compression : {Compression::None, Compression::Gzip}) {
    // The first entry spells out std::tuple because the element type is deduced from it; the bare
    // braced entries after it only convert to that type.
    for (auto [kind, loop, part] : {std::tuple{ObjectKind::Data, 0ull, 0u}, {ObjectKind::Design, 42ull, 0u},
                                    {ObjectKind::Data, 1234567ull, 3u}, {ObjectKind::Design, 7ull, 1000u}}) {
      const std::string name = batch_object_name(kind, loop, part, compression);
      SCOPED_TRACE(name);
      const auto parsed = parse_batch_object_name(name);
      ASSERT_TRUE(parsed);
      // The extra parentheses keep the preprocessor from splitting the macro argument at the
      // commas inside the braces.
      EXPECT_EQ(*parsed, (BatchObjectName{kind, loop, part,
                                          compression == Compression::Gzip ? ObjectCompression::Gzip
                                                                           : ObjectCompression::None}));
    }
  }
  EXPECT_EQ(batch_object_name(ObjectKind::Data, 42, 0, Compression::Gzip), "data-000042.json.gz");
  EXPECT_EQ(batch_object_name(ObjectKind::Design, 1, 2, Compression::None), "design-000001-part002.json");
}

// Without a list (summaries of earlier versions): objects below
// `sent_batches` are taken, and overlaps and gaps are named.
TEST(PlanObjects, WithoutAListTakesObjectsBelowTheSentCount) {
  // The call to at(0) throws when no database was found, which fails the test at once. The result
  // is copied into db, so it outlives the temporary listing it came from.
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
  BackupSummary summary;
  // Six sent batches cover the numbers 0 to 5. Of the eleven objects, data-000009 lies outside
  // that range and becomes a leftover, which leaves ten in the plan.
  summary.sent_batches = 6;
  const ObjectPlan plan = plan_objects(db, &summary);
  EXPECT_FALSE(plan.listed);
  EXPECT_EQ(plan.leftovers, std::vector<std::string>{"data-000009.json.gz"});
  ASSERT_EQ(plan.objects.size(), 10u);
  EXPECT_EQ(plan.objects[2].file_name, "data-000002-part001.json.gz");
  // The four problems are one gap and three overlaps. Batch 2 has parts 1 and 3 but no 2, batch 3
  // exists compressed and plain, batch 4 both whole and as a part, and batch 5 as data and as
  // design.
  EXPECT_EQ(plan.problems.size(), 4u) << ::testing::PrintToString(plan.problems);
  EXPECT_TRUE(has(plan.problems, "data-000002 lacks part 002"));
  EXPECT_TRUE(has(plan.problems, "batch 3 is held by several objects"));
  EXPECT_TRUE(has(plan.problems, "batch 4 is held by several objects"));
  EXPECT_TRUE(has(plan.problems, "batch 5 is held by several objects"));
  EXPECT_TRUE(plan.overlapping);

  // Without a summary there is no count to cut at, so batch 9 is planned along with the other ten.
  EXPECT_EQ(plan_objects(db, nullptr).objects.size(), 11u);
}

// Two runs into one folder: the second run's list alone says what belongs,
// whatever the first run left beside it.
TEST(PlanObjects, AListTakesExactlyItsObjects) {
  auto db = find_database_backups(listing({
                                      "orders/data-000000.json.gz",        // both runs
                                      "orders/data-000001.json.gz",        // second run
                                      "orders/design-000001.json.gz",      // first run
                                      "orders/design-000002.json.gz",      // second run
                                      "orders/data-000003-part004.json.gz", // first run
                                      "orders/data-000009.json.zst",       // never a batch name
                                  }),
                                  "")
                .databases.at(0);
  BackupSummary summary;
  // The list entries give name, document count, bytes and checksum. Three objects of 10 documents
  // make 30, which has to equal the saved count or the plan would report a difference.
  summary.saved_docs = 30;
  summary.objects = std::vector<StoredObject>{{"design-000002.json.gz", 10, 10, ""},
                                              {"data-000000.json.gz", 10, 10, ""},
                                              {"data-000001.json.gz", 10, 10, ""}};
  ObjectPlan plan = plan_objects(db, &summary);
  EXPECT_TRUE(plan.listed);
  EXPECT_TRUE(plan.problems.empty()) << ::testing::PrintToString(plan.problems);
  // The plan runs in batch order even though the list starts with design-000002.
  EXPECT_EQ(names_of(plan),
            (std::vector<std::string>{"data-000000.json.gz", "data-000001.json.gz", "design-000002.json.gz"}));
  // Leftovers include readable objects the list does not name as well as the unreadable .zst name.
  // They raise no problem, although design-000001 shares its number with a listed object and part
  // 004 has no earlier parts.
  EXPECT_EQ(plan.leftovers, (std::vector<std::string>{"design-000001.json.gz", "data-000003-part004.json.gz",
                                                      "data-000009.json.zst"}));
  ASSERT_TRUE(plan.objects[0].listed);
  ASSERT_NE(plan.objects[0].found, nullptr);

  // Each row replaces the list and the saved count, so that one chosen complaint must appear. The
  // row listing an object twice also counts 2 saved, which keeps the totals in agreement. In the
  // last row the deletions object states 2 while only 1 document is saved, showing that deletions
  // are counted apart from saved documents.
  const struct {
    const char* name;
    std::vector<StoredObject> objects;
    std::uint64_t saved;
    const char* problem;
  } cases[] = {
      {"listed, missing", {{"data-000004.json.gz", 1, 10, ""}}, 1, "data-000004.json.gz: listed in summary.yaml but missing"},
      {"another size", {{"data-000000.json.gz", 1, 11, ""}}, 1, "data-000000.json.gz: 10 bytes, summary.yaml lists 11"},
      {"no batch name", {{"../data-000000.json.gz", 1, 10, ""}}, 1, "which is no batch object name"},
      {"listed twice", {{"data-000000.json.gz", 1, 10, ""}, {"data-000000.json.gz", 1, 10, ""}}, 2, "lists data-000000.json.gz twice"},
      {"counts differ", {{"data-000000.json.gz", 1, 10, ""}}, 5, "hold 1 documents, summary.yaml counts 5 saved"},
      {"overlap", {{"data-000001.json.gz", 1, 10, ""}, {"design-000001.json.gz", 1, 10, ""}}, 2, "held by several"},
      {"deletions uncounted", {{"data-000000.json.gz", 1, 10, ""}, {"deleted-000005.json.gz", 2, 10, ""}}, 1,
       "hold 2 deletions, summary.yaml counts 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    summary.objects = c.objects;
    summary.saved_docs = c.saved;
    plan = plan_objects(db, &summary);
    EXPECT_TRUE(has(plan.problems, c.problem)) << ::testing::PrintToString(plan.problems);
  }
}

}  // namespace
}  // namespace dravik

namespace dravik {
namespace {

// The deletions a loop read may share its loop id with its batch; two
// deletion objects of one loop still overlap.
TEST(PlanObjects, ALoopsDeletionsAreNoSecondObjectOfItsBatch) {
  const struct {
    const char* name;
    std::vector<std::string> keys;
    bool overlap;
  } cases[] = {
      {"data and deletions", {"o/data-000001.json.gz", "o/deleted-000001.json.gz"}, false},
      {"design and deletions", {"o/design-000002.json.gz", "o/deleted-000002.json.gz"}, false},
      {"parts and deletions", {"o/data-000001-part001.json.gz", "o/data-000001-part002.json.gz", "o/deleted-000001.json.gz"}, false},
      {"two deletions", {"o/deleted-000001.json.gz", "o/deleted-000001.json"}, true},
      {"data, design and deletions", {"o/data-000001.json.gz", "o/design-000001.json.gz", "o/deleted-000001.json.gz"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto db = find_database_backups(listing(c.keys), "").databases.at(0);
    const ObjectPlan plan = plan_objects(db, nullptr);
    // Searches the texts by hand for the overlap message, so that its presence can be compared
    // with the expected value in both directions; the flag below must agree with the text.
    bool told = false;
    for (const auto& p : plan.problems) told = told || p.find("held by several") != std::string::npos;
    EXPECT_EQ(told, c.overlap) << ::testing::PrintToString(plan.problems);
    EXPECT_EQ(plan.overlapping, c.overlap);
    // Feed order: a loop's deletions after its documents.
    if (!c.overlap) {
      // In the rows without overlap the deletions must come last, whatever the kind or number of
      // parts before them.
      EXPECT_EQ(plan.objects.back().name.kind, ObjectKind::Deleted);
    }
  }
}

TEST(LayerFolders, EachRunOfAChainGetsItsOwnFolder) {
  const Uuid task = *Uuid::parse("3f2a9c1b-0000-4000-8000-000000000001");
  // The 250 milliseconds are there to be dropped: the folder name stops at whole seconds, giving
  // 20270104T074705Z.
  const Timestamp started = std::chrono::sys_days{std::chrono::year{2027} / 1 / 4} + std::chrono::hours{7} +
                            std::chrono::minutes{47} + std::chrono::seconds{5} + std::chrono::milliseconds{250};
  // The suffix is the first eight hex digits of the task id, so two tasks started within the same
  // second get different folders unless those digits agree as well.
  EXPECT_EQ(layer_folder_segment(false, started, task), "full-20270104T074705Z-3f2a9c1b");
  EXPECT_EQ(layer_folder_segment(true, started, task), "incr-20270104T074705Z-3f2a9c1b");
  EXPECT_EQ(chain_record_path("nightly", "a/b"), "dravik-chains/nightly/a%2Fb.yaml");
  // A database named ".." yields no path at all, since it would otherwise step out of the job's
  // folder.
  EXPECT_EQ(chain_record_path("nightly", ".."), std::nullopt);
  // A layer's folder holds one database backup, named by its last segment.
  auto found = find_database_backups(listing({"n/incr-20270104T074705Z-3f2a9c1b/a%2Fb/summary.yaml",
                                              "n/incr-20270104T074705Z-3f2a9c1b/a%2Fb/deleted-000000.json.gz",
                                              "n/dravik-chains/nightly/a%2Fb.yaml"}),
                                     "n");
  // The chain record lies below the same location but is neither a summary nor a batch name, so
  // its folder must not be taken for a database.
  ASSERT_EQ(found.databases.size(), 1u);
  EXPECT_EQ(found.databases[0].database, "a/b");
  EXPECT_EQ(found.databases[0].relative_folder, "incr-20270104T074705Z-3f2a9c1b/a%2Fb");
  ASSERT_EQ(found.databases[0].objects.size(), 1u);
  EXPECT_EQ(found.databases[0].objects[0].name.kind, ObjectKind::Deleted);
}

}  // namespace
}  // namespace dravik
