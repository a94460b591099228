// Incremental chains read back: which layers a restore takes, what it
// writes of them, and how verify judges every layer and every link. Chains
// are written by hand with the format's functions into a memory store.
#include "restore/chain.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "restore/newest_ids.h"
#include "restore/restore.h"
#include "restore/verify.h"
#include "support/layer_builder.h"
#include "support/run_awaitable.h"
#include "support/test_http_server.h"

namespace dravik {
namespace {

using testing::run_awaitable;
using test::StoredRev;

// Three runs a day apart, each layer in the folder its run made.
constexpr const char* kFull = "nightly/full-20270101T005900Z-00000001/orders";
// Each increment's base names the folder of the layer before it, so these paths are both the place
// a layer is stored and the link that chains it. The tests search for them inside messages, so a
// changed name must also change in the expected texts, where it is written out.
constexpr const char* kIncr1 = "nightly/incr-20270102T005900Z-00000002/orders";
constexpr const char* kIncr2 = "nightly/incr-20270103T005900Z-00000003/orders";
constexpr const char* kEnded0 = "2027-01-01T01:00:00Z";
// The quarter second matters: the cases that restore as of a moment take this layer at .250 and
// must pass it over at .249, which a comparison in whole seconds would not tell apart.
constexpr const char* kEnded1 = "2027-01-02T01:00:00.250Z";
constexpr const char* kEnded2 = "2027-01-03T01:00:00Z";

// The parse result is dereferenced without a check, so the text must be a valid RFC 3339 time.
Timestamp at(const char* text) { return *parse_rfc3339_time(text); }

// A cluster with empty databases that accepts every `_bulk_docs`, recording
// what it was sent.
struct Cluster {
  // Guards `bodies`, which the server's handler fills and `written()` reads. Both are declared
  // before `server`, so they exist before it can call the handler and are destroyed only after it.
  std::mutex mutex;
  std::vector<std::string> bodies;
  // The method alone decides the reply: GET reports a database with no documents, PUT reports one
  // created, and anything else is taken as a bulk write whose body is kept. The empty array means
  // that no document was refused, since CouchDB lists only failures when `new_edits` is false.
  test::TestHttpServer server{[this](const test::HttpExchange& r) {
    std::lock_guard lock(mutex);
    if (r.method == "GET") return test::HttpReply::json(200, R"({"doc_count":0,"doc_del_count":0})");
    if (r.method == "PUT") return test::HttpReply::json(201, R"({"ok":true})");
    bodies.push_back(r.body);
    return test::HttpReply::json(201, "[]");
  }};

  // Every revision sent, by id, in the order sent.
  std::map<std::string, std::vector<std::string>> written() {
    std::lock_guard lock(mutex);
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& body : bodies) {
      const auto doc = nlohmann::json::parse(body);
      // With `new_edits` false CouchDB stores the revisions it is given. Otherwise it would assign
      // new ones, and the restored documents would no longer carry the revisions of the backup.
      EXPECT_EQ(doc["new_edits"], false);
      // Revisions are appended rather than overwritten, so an id sent twice, say as 2-a and then
      // 1-a, shows both and fails the comparison with a single expected revision.
      for (const auto& d : doc["docs"]) out[d["_id"].get<std::string>()].push_back(d["_rev"].get<std::string>());
    }
    return out;
  }
};

using Written = std::map<std::string, std::vector<std::string>>;

// The restore as the tool makes it: the location listed, every summary read
// for its facts, the chain chosen, then written.
struct ChainRestore {
  // Starts as an error so that a choice that was never made cannot pass for a good one.
  Result<ChainChoice> choice = Error::internal("not chosen");
  std::vector<std::string> chosen;  // folders, newest first
  RestoreReport report;
  Written written;
};

// Works on a store and returns what was chosen and what reached the cluster. When the choice fails
// or the chain is broken it returns before a cluster is started, leaving `chosen`, `report` and
// `written` as they began, so tests must look at `choice` first.
ChainRestore restore_chain(const MemoryStore& store, const std::string& prefix, std::optional<Timestamp> when,
                           RestoreSettings settings = {}) {
  ChainRestore out;
  const BackupListing listing = find_database_backups(*run_awaitable(store.async_list(prefix)), prefix);
  // Runs parallel to `listing.databases`: the facts of backup i stand at index i, and backups of
  // other databases keep an empty entry. `orders` holds the indexes that may be chosen, and the
  // indexes in `choice->layers` refer to the same list.
  std::vector<std::optional<LayerFacts>> facts(listing.databases.size());
  std::vector<std::size_t> orders;
  for (std::size_t i = 0; i < listing.databases.size(); ++i) {
    if (listing.databases[i].database != "orders") continue;
    orders.push_back(i);
    facts[i] = layer_facts(run_awaitable(read_summary(store, listing.databases[i])));
  }
  out.choice = choose_chain(listing.databases, index_folders(listing.databases), facts, orders, when);
  // The error is tested first because `broken` can only be read from a choice that succeeded. A
  // broken chain is a successful result that carries a reason and no layers.
  if (!out.choice || out.choice->broken) return out;
  std::vector<const DatabaseBackup*> layers;
  for (std::size_t i : out.choice->layers) {
    // The pointers lead into `listing.databases`, which stays unchanged until the restore has
    // finished. The order of the choice, newest first, is kept for the restore.
    layers.push_back(&listing.databases[i]);
    out.chosen.push_back(listing.databases[i].folder);
  }
  Cluster cluster;
  // The settings are a copy, so a caller's other options are kept while the address and the client
  // are set for this one cluster.
  settings.cluster_url = cluster.server.url();
  settings.client = http::curl_transport(http::ClientOptions{});
  RestoreProgress progress;
  // The target has another name than the source database, so a backup of "orders" is written to
  // "copy".
  out.report = run_awaitable(restore_database(store, layers, "copy", settings, progress));
  out.written = cluster.written();
  // Every document of every sound layer is accounted for, written or passed
  // over (a damaged object's are not: its count cannot be trusted).
  std::uint64_t total = 0;
  for (std::size_t i : out.choice->layers) total += facts[i]->documents;
  if (out.report.ok()) {
    EXPECT_EQ(progress.documents_done.load(), total);
  }
  return out;
}

// The stated length belongs to the data: eight base64 characters with two of padding hold four
// bytes. Data, digest and length must be changed together.
const std::string kAttachment =
    R"("content_type":"application/octet-stream","data":"AAEC/w==","digest":"md5-BBbauBmIczOvgx+MdlrCrg==","length":4,"revpos":1)";
// The id and revision are given twice, as fields and inside the JSON text, and both come from the
// same arguments so that they agree. They are pasted in without escaping, so they must hold no
// quotes or backslashes.
StoredRev with_attachment(const std::string& id, const std::string& rev) {
  return {id, rev, "", R"({"_attachments":{"f.bin":{)" + kAttachment + R"(}},"_id":")" + id + R"(","_rev":")" + rev + "\"}"};
}

// full: a, b, c, a design document and one with an attachment; the first
// increment changes a and the attachment's document and deletes b; the
// second creates b again and deletes c.
std::vector<test::BackupRecipe> three_runs() {
  // Two batches hold four documents, and the design document below makes five. The feed positions
  // link the runs: this layer ends at "10-x", the first increment reads from "10-x" to "14-y", and
  // the second from "14-y" to "17-z".
  auto full = test::full_layer(kFull, kEnded0, "10-x", {{{"a", "1-a"}, {"b", "1-b"}}, {{"c", "1-c"}, with_attachment("f", "1-f")}});
  full.design = {{"_design/v", "1-v"}};
  // The arguments are the folder, its base, the feed position read from, the end of the run, the
  // position reached, the batches and last the deletions. Deletions are kept apart from the live
  // documents.
  auto incr1 = test::incremental_layer(kIncr1, kFull, "10-x", kEnded1, "14-y", {{{"a", "2-a"}, with_attachment("f", "2-f")}},
                                       {{"b", "2-b"}});
  auto incr2 = test::incremental_layer(kIncr2, kIncr1, "14-y", kEnded2, "17-z", {{{"b", "3-b"}}}, {{"c", "2-c"}});
  return {full, incr1, incr2};
}

TEST(RestoreChain, WritesEachIdsFinalStateAsOfTheChosenLayer) {
  // In the first case the layers are read from the newest down. The second increment gives 3-b and
  // hides c, the first gives 2-a and 2-f while its deletion of b is already outdated, and the full
  // layer adds only the design document. Restored as of the first increment, b is hidden instead
  // and c comes back as 1-c.
  const struct {
    const char* name;
    std::function<void(std::vector<test::BackupRecipe>&)> change;
    // The moment is inclusive: a layer that ended exactly then is taken. Without a moment the
    // newest complete layer is the start.
    std::optional<const char*> when;
    Written written;
    // Counts ids whose newest state is a deletion, not deletions stored. The deletion of b does
    // not count once 3-b lies above it, and c deleted in both increments counts as 1.
    std::uint64_t deleted;
    std::vector<std::string> chosen;
  } cases[] = {
      {"the newest layer: newest versions, deletions hide older ones, an id created again is written",
       {}, std::nullopt,
       {{"_design/v", {"1-v"}}, {"a", {"2-a"}}, {"b", {"3-b"}}, {"f", {"2-f"}}}, 1, {kIncr2, kIncr1, kFull}},
      {"--at between the second and third run", {}, "2027-01-02T12:00:00Z",
       {{"_design/v", {"1-v"}}, {"a", {"2-a"}}, {"c", {"1-c"}}, {"f", {"2-f"}}}, 1, {kIncr1, kFull}},
      {"--at the second run's end exactly, to the millisecond", {}, kEnded1,
       {{"_design/v", {"1-v"}}, {"a", {"2-a"}}, {"c", {"1-c"}}, {"f", {"2-f"}}}, 1, {kIncr1, kFull}},
      {"--at a moment before the second run's end", {}, "2027-01-02T01:00:00.249Z",
       {{"_design/v", {"1-v"}}, {"a", {"1-a"}}, {"b", {"1-b"}}, {"c", {"1-c"}}, {"f", {"1-f"}}}, 0, {kFull}},
      {"an incomplete newest layer: the newest complete one",
       [](std::vector<test::BackupRecipe>& l) {
         // An incomplete run has no end time either, so both are changed to keep the recipe
         // consistent.
         l[2].complete = false;
         l[2].run_ended = "";
       },
       std::nullopt, {{"_design/v", {"1-v"}}, {"a", {"2-a"}}, {"c", {"1-c"}}, {"f", {"2-f"}}}, 1, {kIncr1, kFull}},
      {"an id changed while a layer's feed was read: its latest batch",
       [](std::vector<test::BackupRecipe>& l) { l[1].batches.push_back({{"a", "3-a"}}); }, std::nullopt,
       {{"_design/v", {"1-v"}}, {"a", {"3-a"}}, {"b", {"3-b"}}, {"f", {"2-f"}}}, 1, {kIncr2, kIncr1, kFull}},
      {"deletions sharing the loop id of their batch",
       [](std::vector<test::BackupRecipe>& l) {
         // The flag is set on both increments, as each of them has deletions. The expected result
         // is that of the unchanged chain, so the shared loop id must make no difference.
         l[1].deletions_share_loop = true;
         l[2].deletions_share_loop = true;
       },
       std::nullopt, {{"_design/v", {"1-v"}}, {"a", {"2-a"}}, {"b", {"3-b"}}, {"f", {"2-f"}}}, 1, {kIncr2, kIncr1, kFull}},
      {"an id deleted twice is counted once",
       [](std::vector<test::BackupRecipe>& l) { l[1].deletions.push_back({"c", "2-c"}); }, std::nullopt,
       {{"_design/v", {"1-v"}}, {"a", {"2-a"}}, {"b", {"3-b"}}, {"f", {"2-f"}}}, 1, {kIncr2, kIncr1, kFull}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The recipes are built anew for each case, so one case's change cannot reach the next.
    auto layers = three_runs();
    if (c.change) c.change(layers);
    MemoryStore store;
    for (const auto& l : layers) test::put_backup(store, l);
    const ChainRestore r = restore_chain(store, "", c.when ? std::optional(at(*c.when)) : std::nullopt);
    ASSERT_TRUE(r.choice.ok()) << r.choice.error().message();
    // A broken chain still counts as a successful choice, so it needs its own check before the
    // chosen layers are compared.
    ASSERT_FALSE(r.choice->broken) << *r.choice->broken;
    EXPECT_EQ(r.chosen, c.chosen);
    EXPECT_TRUE(r.report.ok()) << ::testing::PrintToString(r.report.problems);
    EXPECT_EQ(r.written, c.written);
    EXPECT_EQ(r.report.deleted, c.deleted);
    EXPECT_EQ(r.report.layers, c.chosen.size());
    // Design documents are in the expected map too and so must be in the count: the first case
    // expects 4, for the design document, a, b and f.
    std::uint64_t revisions = 0;
    for (const auto& [id, revs] : c.written) revisions += revs.size();
    EXPECT_EQ(r.report.documents_written, revisions);
  }
}

// Every check of one backup applies to each layer, and a damaged layer is
// named by its folder.
TEST(RestoreChain, EachLayerIsCheckedAsABackupIs) {
  MemoryStore store;
  auto layers = three_runs();
  for (const auto& l : layers) test::put_backup(store, l);
  // Other bytes under the first increment's listed data object.
  test::put_object(store, std::string(kIncr1) + "/data-000000.json.gz", test::gz_text(test::object_json({{"a", "9-a"}})));
  // The summary still describes the former bytes of the data object, so the replacement does not
  // match it although it is well-formed. The revision 9-a must therefore never be written.
  const ChainRestore r = restore_chain(store, "", std::nullopt);
  ASSERT_TRUE(r.choice.ok());
  EXPECT_FALSE(r.report.ok());
  ASSERT_FALSE(r.report.problems.empty());
  EXPECT_NE(r.report.problems[0].find("nightly/incr-20270102T005900Z-00000002/orders: data-000000.json.gz"),
            std::string::npos)
      << r.report.problems[0];
  // Nothing of the damaged object; what it held comes from older layers.
  EXPECT_EQ(r.written.at("a"), std::vector<std::string>{"1-a"});
  // The newest version of b lies in the second increment, whose objects are intact, so damage
  // further down the chain does not cost it.
  EXPECT_EQ(r.written.count("b"), 1u);
}

TEST(RestoreChain, ADeletionsObjectHoldingALiveRevisionIsDamage) {
  MemoryStore store;
  auto layers = three_runs();
  // The second increment is left out because its 3-b would settle b before the faulty deletion is
  // reached.
  for (std::size_t i = 0; i < 2; ++i) test::put_backup(store, layers[i]);
  // The deletions object of the first increment, holding b's live revision.
  BackupSummary s = test::put_backup_objects(store, layers[1]);
  // Built as a data object is, so the entry is a live revision where a deletion is expected.
  const std::string bytes = test::gz_text(test::object_json({{"b", "2-b"}}));
  test::put_object(store, std::string(kIncr1) + "/deleted-000001.json.gz", bytes);
  // The deletions object is the last one listed. Its count, size and hash are brought in line with
  // the new bytes, so the object passes as the one listed and only its content can be found wrong.
  s.objects->back() = {"deleted-000001.json.gz", 1, bytes.size(), stored_sha256(bytes)};
  test::put_summary(store, kIncr1, s);
  const ChainRestore r = restore_chain(store, "", std::nullopt);
  ASSERT_TRUE(r.choice.ok());
  EXPECT_FALSE(r.report.ok());
  std::string all;
  for (const auto& p : r.report.problems) all += p + "\n";
  EXPECT_NE(all.find("\"b\" is stored as a deletion but is none"), std::string::npos) << all;
  // The id counts as settled although nothing is written for it. Falling back to 1-b from the full
  // layer would bring back a version that the increment had replaced.
  EXPECT_EQ(r.written.count("b"), 0u) << "neither the false deletion nor an older version of b";
  EXPECT_EQ(r.report.deleted, 0u);
}

TEST(RestoreChain, AChainWithAMissingOrUnfitLinkIsNotRestored) {
  // Each case alters one link and leaves the others fitting. For the loop the first increment
  // takes the second as its base and reads from "17-z", where the second ended, so the positions
  // agree and only the return to the starting folder can stop the walk.
  const struct {
    const char* name;
    std::function<void(std::vector<test::BackupRecipe>&)> change;
    // A part of the message is enough, except that it must name the layer or base at fault.
    const char* broken;
  } cases[] = {
      {"the base of the newest layer is gone",
       [](std::vector<test::BackupRecipe>& l) { l.erase(l.begin() + 1); },
       "nightly/incr-20270103T005900Z-00000003/orders: its base nightly/incr-20270102T005900Z-00000002/orders is "
       "missing (not found below the location)"},
      {"the full layer is gone", [](std::vector<test::BackupRecipe>& l) { l.erase(l.begin()); },
       "nightly/incr-20270102T005900Z-00000002/orders: its base nightly/full-20270101T005900Z-00000001/orders is missing"},
      {"a base that escapes the tree", [](std::vector<test::BackupRecipe>& l) { l[2].base = "../../etc/orders"; },
       "its base \"../../etc/orders\" cannot be located from its folder"},
      {"a layer copied away from where its summary says it lies",
       [](std::vector<test::BackupRecipe>& l) { l[2].base = "nightly/incr-x/orders"; l[2].folder = "moved/orders"; },
       "moved/orders: its base nightly/incr-x/orders is missing"},
      {"a base that is not complete", [](std::vector<test::BackupRecipe>& l) { l[1].complete = false; },
       "its base nightly/incr-20270102T005900Z-00000002/orders is not complete"},
      {"a feed that does not continue where the base ended", [](std::vector<test::BackupRecipe>& l) { l[2].since = "12-q"; },
       "it read the feed from \"12-q\", its base nightly/incr-20270102T005900Z-00000002/orders to \"14-y\""},
      {"a base of another database",
       [](std::vector<test::BackupRecipe>& l) { l[2].base = "nightly/incr-20270102T005900Z-00000002/users"; l.push_back(l[1]); l.back().folder = "nightly/incr-20270102T005900Z-00000002/users"; },
       "its base nightly/incr-20270102T005900Z-00000002/users is a backup of another database"},
      {"a loop of bases", [](std::vector<test::BackupRecipe>& l) { l[1].base = kIncr2; l[1].since = "17-z"; },
       "its chain of bases comes back to nightly/incr-20270103T005900Z-00000003/orders"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto layers = three_runs();
    // Called without a check, so every case here needs a change.
    c.change(layers);
    MemoryStore store;
    for (const auto& l : layers) test::put_backup(store, l);
    const ChainRestore r = restore_chain(store, "", std::nullopt);
    ASSERT_TRUE(r.choice.ok()) << r.choice.error().message();
    ASSERT_TRUE(r.choice->broken.has_value()) << "chose " << ::testing::PrintToString(r.chosen);
    EXPECT_NE(r.choice->broken->find(c.broken), std::string::npos) << *r.choice->broken;
    // A broken chain offers no layers at all, not even the sound ones above the break, so a caller
    // cannot restore half of it.
    EXPECT_TRUE(r.choice->layers.empty());
  }
}

// Only layers may be compared by age. A backup that is no layer is taken when it stands alone, but
// beside another backup the choice is an error, since nothing says which one is meant. An
// incomplete layer is taken only when there is no complete one.
TEST(ChooseChain, TakesLayersAndRefusesToGuessBetweenOtherBackups) {
  const struct {
    const char* name;
    // Changes are made in lambdas called on the spot, since the builders return complete layers
    // and a case may need one that is no layer or did not finish.
    std::vector<test::BackupRecipe> backups;
    std::optional<const char*> when;
    std::vector<std::string> chosen;
    const char* error;  // nullptr: chosen
    const char* note;   // nullptr: none
  } cases[] = {
      {"one backup that is no layer, as before chains",
       {[] { auto s = test::full_layer("day1/orders", kEnded0, "3", {{{"a", "1-a"}}}); s.layer = false; return s; }()},
       std::nullopt, {"day1/orders"}, nullptr, nullptr},
      {"one such backup that ended after --at",
       {[] { auto s = test::full_layer("day1/orders", kEnded1, "3", {{{"a", "1-a"}}}); s.layer = false; return s; }()},
       kEnded0, {}, "no backup of database orders ended at or before 2027-01-01T01:00:00Z", nullptr},
      {"two backups that are no layers",
       {[] { auto s = test::full_layer("day1/orders", kEnded0, "3", {}); s.layer = false; return s; }(),
        [] { auto s = test::full_layer("day2/orders", kEnded1, "3", {}); s.layer = false; return s; }()},
       std::nullopt, {}, "database orders has backups in 2 folders (day1/orders and day2/orders)", nullptr},
      {"layers beside a backup that is no layer",
       {test::full_layer(kFull, kEnded0, "10-x", {}),
        [] { auto s = test::full_layer("day2/orders", kEnded1, "3", {}); s.layer = false; return s; }()},
       std::nullopt, {}, "and day2/orders is no layer of an incremental chain", nullptr},
      {"two full layers: the newer",
       {test::full_layer(kFull, kEnded0, "10-x", {}), test::full_layer("nightly/full-20270102T005900Z-00000002/orders", kEnded1, "2", {})},
       std::nullopt, {"nightly/full-20270102T005900Z-00000002/orders"}, nullptr, nullptr},
      {"--at before every layer",
       {test::full_layer(kFull, kEnded0, "10-x", {})}, "2026-12-31T00:00:00Z", {},
       "no backup of database orders ended at or before 2026-12-31T00:00:00Z", nullptr},
      {"only an incomplete layer: restored as far as it goes",
       {[] { auto s = test::full_layer(kFull, "", "", {}); s.complete = false; s.last_seq.reset(); return s; }()},
       std::nullopt, {kFull}, nullptr, nullptr},
      {"an incomplete newer layer is passed over and named",
       {test::full_layer(kFull, kEnded0, "10-x", {}),
        [] { auto s = test::incremental_layer(kIncr1, kFull, "10-x", "", "", {}); s.complete = false; s.last_seq.reset(); return s; }()},
       std::nullopt, {kFull}, nullptr,
       "nightly/incr-20270102T005900Z-00000002/orders: not taken: not complete; restoring as of "
       "nightly/full-20270101T005900Z-00000001/orders"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStore store;
    for (const auto& b : c.backups) test::put_backup(store, b);
    const ChainRestore r = restore_chain(store, "", c.when ? std::optional(at(*c.when)) : std::nullopt);
    // After an error there is no choice to read, so the case ends here and its `chosen` stays
    // unused.
    if (c.error != nullptr) {
      ASSERT_FALSE(r.choice.ok());
      EXPECT_NE(r.choice.error().message().find(c.error), std::string::npos) << r.choice.error().message();
      continue;
    }
    ASSERT_TRUE(r.choice.ok()) << r.choice.error().message();
    EXPECT_EQ(r.chosen, c.chosen);
    if (c.note == nullptr) {
      EXPECT_TRUE(r.choice->notes.empty()) << ::testing::PrintToString(r.choice->notes);
    } else {
      // The whole list is compared, so an additional note fails the case as well.
      EXPECT_EQ(r.choice->notes, std::vector<std::string>{c.note});
    }
  }
}

// A folder alone whose summary names another database: a full layer is
// read as it is (the restore reports the fault), an increment is not.
TEST(ChooseChain, ALayerAloneWhoseSummaryIsFaulty) {
  for (const bool incremental : {false, true}) {
    SCOPED_TRACE(incremental ? "increment" : "full layer");
    auto recipe = incremental ? test::incremental_layer(kIncr1, kFull, "10-x", kEnded1, "14-y", {{{"a", "2-a"}}})
                            : test::full_layer(kFull, kEnded0, "10-x", {{{"a", "1-a"}}});
    // Only the name inside the summary changes. The folder still ends in "orders", so the backup
    // is still found as one of that database.
    recipe.summary_database = "users";
    MemoryStore store;
    test::put_backup(store, recipe);
    const ChainRestore r = restore_chain(store, "", std::nullopt);
    ASSERT_TRUE(r.choice.ok()) << r.choice.error().message();
    if (incremental) {
      // Having no usable layer is reported as a broken chain and not as an error, with the reason
      // for passing the layer over in the notes.
      ASSERT_TRUE(r.choice->broken);
      EXPECT_EQ(*r.choice->broken, "no layer of database orders has a summary that reads");
      ASSERT_EQ(r.choice->notes.size(), 1u);
      EXPECT_NE(r.choice->notes[0].find("not taken: summary.yaml names database \"users\""), std::string::npos)
          << r.choice->notes[0];
      continue;
    }
    EXPECT_EQ(r.chosen, std::vector<std::string>{kFull});
    // The document is written and the restore still reports a problem: the wrong name does not
    // stop the data from being read, but it must not go unnoticed.
    EXPECT_FALSE(r.report.ok());
    EXPECT_EQ(r.written.at("a"), std::vector<std::string>{"1-a"});
  }
}

// A layer whose summary does not read is no candidate: it is named, and the
// chain below it is restored; as a link it breaks the chain above it.
TEST(ChooseChain, ALayerWhoseSummaryDoesNotReadIsNamed) {
  MemoryStore store;
  for (const auto& l : three_runs()) test::put_backup(store, l);
  // The bracket is never closed, so the text is not valid YAML and fails in the parser, before any
  // field is looked at.
  test::put_object(store, std::string(kIncr2) + "/summary.yaml", "complete: [");
  ChainRestore r = restore_chain(store, "", std::nullopt);
  ASSERT_TRUE(r.choice.ok()) << r.choice.error().message();
  EXPECT_EQ(r.chosen, (std::vector<std::string>{kIncr1, kFull}));
  ASSERT_EQ(r.choice->notes.size(), 1u);
  EXPECT_NE(r.choice->notes[0].find("nightly/incr-20270103T005900Z-00000003/orders: not taken: summary.yaml"),
            std::string::npos)
      << r.choice->notes[0];

  MemoryStore broken;
  for (const auto& l : three_runs()) test::put_backup(broken, l);
  // Now the middle layer is the unreadable one. The newest layer still reads and stays the start,
  // so the choice must report the break rather than fall back to the full layer.
  test::put_object(broken, std::string(kIncr1) + "/summary.yaml", "complete: [");
  r = restore_chain(broken, "", std::nullopt);
  ASSERT_TRUE(r.choice.ok());
  ASSERT_TRUE(r.choice->broken);
  EXPECT_NE(r.choice->broken->find("its base nightly/incr-20270102T005900Z-00000002/orders cannot be read: summary.yaml"),
            std::string::npos)
      << *r.choice->broken;
}

// The tree moved below another prefix: bases are found from where each
// layer now lies.
TEST(ChooseChain, FollowsAChainWhereverItsTreeNowLies) {
  MemoryStore store;
  for (auto l : three_runs()) {
    // This writes the objects without a summary, so the loop below copies only objects. The
    // summaries are written to their new place afterwards.
    const auto s = test::put_backup_objects(store, l);  // written where the summaries say
    (void)s;
  }
  MemoryStore moved;
  for (const auto& key : store.keys()) test::put_object(moved, "archive/2027/" + key, **store.get(key));
  for (auto l : three_runs()) {
    // Writing the objects a second time is only the way to get the summary again. Its text still
    // names the base by the old path, without "archive/2027/", while the folder it is stored in
    // has the new one.
    test::put_summary(moved, "archive/2027/" + l.folder, test::put_backup_objects(store, l));
  }
  // The listing starts inside the moved tree, so a base looked up by its recorded path alone would
  // not be found.
  const ChainRestore r = restore_chain(moved, "archive/2027/nightly", std::nullopt);
  ASSERT_TRUE(r.choice.ok()) << r.choice.error().message();
  ASSERT_FALSE(r.choice->broken) << *r.choice->broken;
  EXPECT_EQ(r.chosen.size(), 3u);
  EXPECT_EQ(r.written.at("b"), std::vector<std::string>{"3-b"});
}


// A store whose reads below one folder fail as a network would.
class PartlyUnreachable final : public ObjectStore {
 public:
  // The inner store is held by reference and must outlive this one. `failing` is compared as a
  // plain key prefix, so it may name a folder or a single object.
  PartlyUnreachable(const MemoryStore& inner, std::string failing) : inner_(inner), failing_(std::move(failing)) {}
  boost::asio::awaitable<Status> async_put(ObjectKey key, Bytes bytes) const override {
    co_return co_await inner_.async_put(std::move(key), std::move(bytes));
  }
  boost::asio::awaitable<Result<std::vector<ObjectInfo>>> async_list(std::string prefix) const override {
    co_return co_await inner_.async_list(std::move(prefix));
  }
  boost::asio::awaitable<Result<Bytes>> async_get(ObjectKey key) const override {
    // Only reads fail. Listing still shows the keys, so the backup is found, and the I/O error
    // says that its content is unknown rather than gone.
    if (key.str().starts_with(failing_)) co_return Error::io("connection reset");
    co_return co_await inner_.async_get(std::move(key));
  }
  std::string describe() const override { return "PartlyUnreachable"; }

 private:
  const MemoryStore& inner_;
  std::string failing_;
};

// Every backup below `prefix` verified, then every chain judged, by folder.
std::map<std::string, VerifyReport> verify_all(const ObjectStore& store, const std::string& prefix) {
  const BackupListing listing = find_database_backups(*run_awaitable(store.async_list(prefix)), prefix);
  std::vector<VerifyReport> reports;
  for (const auto& db : listing.databases) reports.push_back(run_awaitable(verify_database(store, db)));
  // Runs after all backups have been verified, because a layer's verdict depends on the reports of
  // those below it. It matches reports to backups by index and changes the reports in place.
  judge_chains(listing.databases, reports);
  std::map<std::string, VerifyReport> out;
  for (std::size_t i = 0; i < reports.size(); ++i) out[listing.databases[i].folder] = reports[i];
  return out;
}

TEST(VerifyChain, AHealthyChainVerifiesWithItsDeletionsCountedApart) {
  MemoryStore store;
  for (const auto& l : three_runs()) test::put_backup(store, l);
  const auto reports = verify_all(store, "");
  ASSERT_EQ(reports.size(), 3u);
  for (const auto& [folder, r] : reports) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(r.verdict(), "ok") << ::testing::PrintToString(r.problems);
    ASSERT_TRUE(r.layer.has_value());
  }
  const VerifyReport& full = reports.at(kFull);
  EXPECT_FALSE(full.layer->incremental);
  // The four documents a, b, c and f and the design document.
  EXPECT_EQ(full.documents, 5u);
  EXPECT_EQ(full.deletions, 0u);
  const VerifyReport& incr = reports.at(kIncr1);
  EXPECT_TRUE(incr.layer->incremental);
  EXPECT_EQ(incr.layer->base, kFull);
  EXPECT_EQ(incr.documents, 2u);
  // The revisions are 2-a and 2-f. The deletion of b appears only in `deletions`, so it raises
  // neither this number nor the documents.
  EXPECT_EQ(incr.revisions, 2u);
  EXPECT_EQ(incr.deletions, 1u);
}

TEST(VerifyChain, ALayerStandsOnItsWholeChain) {
  using Verdicts = std::map<std::string, std::pair<std::string, std::string>>;  // folder: verdict, a problem
  const std::string full_name = kFull;
  const std::string incr1_name = kIncr1;
  const struct {
    const char* name;
    std::function<void(std::vector<test::BackupRecipe>&)> change;
    // Runs on the store after the backups are written, whereas `change` alters the recipes before.
    // A case may leave either one empty.
    std::function<void(const MemoryStore&)> damage;
    // Folders left out are not checked, and an empty problem text demands that there be no
    // problems at all. A layer directly above the fault names its base, and one further up names
    // the layer at which its chain breaks. When the first increment is itself damaged, it is the
    // second that names its base.
    Verdicts expected;
  } cases[] = {
      {"the full layer removed by hand", [](std::vector<test::BackupRecipe>& l) { l.erase(l.begin()); }, {},
       {{kIncr1, {"damaged", "its base " + full_name + " is missing (not found below the location)"}},
        {kIncr2, {"damaged", "its chain is broken at " + incr1_name + ": its base " + full_name + " is missing"}}}},
      {"a damaged object in the full layer", {},
       [](const MemoryStore& store) {
         // The full layer's summary stays as it was, so the object no longer matches it. Both
         // increments are intact themselves and are damaged only through what they stand on.
         test::put_object(store, std::string(kFull) + "/data-000001.json.gz", test::gz_text("{}"));
       },
       {{kFull, {"damaged", "data-000001.json.gz: "}},
        {kIncr1, {"damaged", "its base " + full_name + " is damaged"}},
        {kIncr2, {"damaged", "its chain is broken at " + incr1_name + ": its base " + full_name + " is damaged"}}}},
      {"a base that did not complete", [](std::vector<test::BackupRecipe>& l) { l[1].complete = false; }, {},
       {{kFull, {"ok", ""}},
        {kIncr1, {"incomplete", ""}},
        {kIncr2, {"damaged", "its base " + incr1_name + " is not complete"}}}},
      {"a feed that does not continue where its base ended", [](std::vector<test::BackupRecipe>& l) { l[1].since = "9-w"; },
       {},
       {{kFull, {"ok", ""}},
        {kIncr1, {"damaged", "it read the feed from \"9-w\", its base " + full_name + " to \"10-x\""}},
        {kIncr2, {"damaged", "its chain is broken at " + incr1_name + ": it read the feed from \"9-w\""}}}},
      {"a base that cannot be located", [](std::vector<test::BackupRecipe>& l) { l[1].base = "nightly/../orders"; }, {},
       {{kIncr1, {"damaged", "its base \"nightly/../orders\" cannot be located from its folder"}},
        {kIncr2, {"damaged", "its chain is broken at " + incr1_name + ": its base \"nightly/../orders\""}}}},
      {"a loop of bases", [](std::vector<test::BackupRecipe>& l) { l[1].base = kIncr2; l[1].since = "17-z"; }, {},
       {{kFull, {"ok", ""}},
        {kIncr1, {"damaged", "comes back to"}},
        {kIncr2, {"damaged", "comes back to"}}}},
      {"a deletions count the summary does not hold",
       [](std::vector<test::BackupRecipe>& l) { l[1].deletions.push_back({"c", "2-c"}); }, [](const MemoryStore& store) {
         // The deletions object without its second entry, listed as it now is.
         auto summary = *parse_backup_summary(**store.get(std::string(kIncr1) + "/summary.yaml"));
         // Holds one of the two deletions, b without c. The list entry is made to fit these bytes,
         // so only the summary's total of 2 disagrees with what is stored.
         const std::string bytes = test::gz_text(deletions_object_json(std::vector<StoredRev>{{"b", "2-b"}}));
         test::put_object(store, std::string(kIncr1) + "/deleted-000001.json.gz", bytes);
         summary.objects->back() = {"deleted-000001.json.gz", 1, bytes.size(), stored_sha256(bytes)};
         test::put_summary(store, kIncr1, summary);
       },
       {{kIncr1, {"damaged", "1 deletions stored, summary.yaml counts 2"}},
        {kIncr2, {"damaged", "its base " + incr1_name + " is damaged"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto layers = three_runs();
    if (c.change) c.change(layers);
    MemoryStore store;
    for (const auto& l : layers) test::put_backup(store, l);
    if (c.damage) c.damage(store);
    const auto reports = verify_all(store, "");
    for (const auto& [folder, expected] : c.expected) {
      SCOPED_TRACE(folder);
      ASSERT_EQ(reports.count(folder), 1u);
      const VerifyReport& r = reports.at(folder);
      EXPECT_EQ(r.verdict(), expected.first) << ::testing::PrintToString(r.problems);
      // Without an expected text the case passes only if the problem list is empty. With one, the
      // loop below needs a single problem that contains it, and other problems may stand beside
      // it.
      bool named = expected.second.empty() && r.problems.empty();
      for (const auto& p : r.problems) named = named || (!expected.second.empty() && p.find(expected.second) != std::string::npos);
      EXPECT_TRUE(named) << ::testing::PrintToString(r.problems);
    }
  }
}

// A base that cannot be read leaves the layers on it unjudged, not damaged.
TEST(VerifyChain, ABaseThatCannotBeReadLeavesItsLayersUnreadable) {
  MemoryStore store;
  for (const auto& l : three_runs()) test::put_backup(store, l);
  const PartlyUnreachable flaky(store, kFull);
  const auto reports = verify_all(flaky, "");
  EXPECT_EQ(reports.at(kFull).verdict(), "unreadable");
  // Both increments can be read, yet neither can be judged. The second names the full layer as
  // well, although its own base is the first increment, so the cause is carried up the whole
  // chain.
  for (const char* folder : {kIncr1, kIncr2}) {
    SCOPED_TRACE(folder);
    const VerifyReport& r = reports.at(folder);
    EXPECT_EQ(r.verdict(), "unreadable");
    ASSERT_TRUE(r.access_error);
    EXPECT_NE(r.access_error->find("its base nightly/full-20270101T005900Z-00000001/orders could not be read"),
              std::string::npos)
        << *r.access_error;
  }
}

// The shared setup may run on any threads at once, also while tables are in
// use, and changes nothing of what they keep.
TEST(NewestIds, ItsSetupRunsFromSeveralThreadsAtOnce) {
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed.
  std::vector<std::uint32_t> claimed(4, 0);
  for (std::size_t t = 0; t < claimed.size(); ++t) {
    threads.emplace_back([&claimed, t] {
      NewestIds::prepare();
      NewestIds ids;
      // Numbered from 1 because 0 is what a thread records when a claim went wrong.
      const auto object = static_cast<std::uint32_t>(t + 1);
      // The second claim offers a higher number and must still get the first one back. Each thread
      // uses the same id "a" in its own table, so a table that shared its entries would give
      // another thread's number.
      claimed[t] = ids.claim("a", object) == object && ids.claim("a", object + 1) == object ? object : 0;
    });
  }
  // All threads must have ended before `claimed` is read.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(claimed, (std::vector<std::uint32_t>{1, 2, 3, 4}));
}

TEST(NewestIds, KeepsTheFirstObjectOfEachIdInFewBytesWhateverItsLength) {
  NewestIds ids;
  // A claim returns the number of the object that holds the id: the caller's own if the id is new,
  // the earlier one if it is already held. The caller can tell from this whether its version is
  // the newest.
  EXPECT_EQ(ids.claim("a", 1), 1u);
  EXPECT_EQ(ids.claim("a", 2), 1u);
  EXPECT_EQ(ids.claim("b", 2), 2u);
  // The explicit length keeps the zero byte inside the id. If ids ended at it, this one would be
  // taken for "a" and return 1, and the next one could not be told from it.
  EXPECT_EQ(ids.claim(std::string("a\0b", 3), 3), 3u);
  EXPECT_EQ(ids.claim(std::string("a\0c", 3), 3), 3u);
  EXPECT_EQ(ids.size(), 4u);
  for (const std::size_t length : {12, 36, 1000}) {
    SCOPED_TRACE(length);
    NewestIds many;
    constexpr std::uint32_t kIds = 100'000;
    for (std::uint32_t i = 1; i <= kIds; ++i) {
      std::string id = std::to_string(i);
      // The numbers have at most six digits and the shortest length is 12, so the padding never
      // cuts a digit and all ids stay distinct.
      id.resize(length, 'x');
      ASSERT_EQ(many.claim(id, i), i);
    }
    for (std::uint32_t i = 1; i <= kIds; i += 997) {
      std::string id = std::to_string(i);
      id.resize(length, 'x');
      // The offered number was never stored, so getting i back proves that the id was found. The
      // step of 997 samples about a hundred ids from the whole range.
      EXPECT_EQ(many.claim(id, kIds + 1), i);
    }
    // The repeated claims above must not have added entries.
    EXPECT_EQ(many.size(), kIds);
    // The bound restore.md states: a table of 24-byte slots at least 7/16 full.
    EXPECT_LE(static_cast<double>(many.memory_bytes()) / kIds, 24.0 * 16 / 7);
  }
}

}  // namespace
}  // namespace dravik
