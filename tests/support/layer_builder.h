// Database backups written by hand into a memory store the way a worker
// writes them, layers of incremental chains included: one gzip object per
// batch, a design object, a deletions object, and the summary that lists
// them with their counts, sizes and digests.
//
//   test::put_backup(store, test::full_layer("n/full-1/orders", "2027-01-01T01:00:00Z", "5", {{{"a", "1-a"}}}));
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "format/backup_layout.h"
#include "format/backup_object.h"
#include "format/backup_summary.h"
#include "format/gzip.h"
#include "support/run_awaitable.h"
#include "target/memory/memory_store.h"

namespace dravik::test {

/// One stored revision: `{"_id":id,"_rev":rev<extra>}`, or `json` as it is.
struct StoredRev {
  std::string id;
  std::string rev;
  std::string extra = "";
  std::string json = "";
  std::string text() const { return json.empty() ? R"({"_id":")" + id + R"(","_rev":")" + rev + "\"" + extra + "}" : json; }
};

struct BackupRecipe {
  /// The database folder's store key; also its layer_folder (the store's
  /// root is the target's).
  std::string folder;
  /// Whether its summary has the layer keys, and of which layer.
  bool layer = true;
  bool incremental = false;
  std::optional<std::string> base;
  std::string since = "0";
  std::optional<std::string> last_seq;
  /// RFC 3339; "" writes null (a summary written before the run's end).
  std::string run_ended;
  bool complete = true;
  /// Data objects, one per batch, in feed order; then one design object and
  /// one deletions object when they hold anything.
  std::vector<std::vector<StoredRev>> batches;
  std::vector<StoredRev> design;
  std::vector<StoredRev> deletions;
  /// The deletions share the last batch's loop id rather than taking their own.
  bool deletions_share_loop = false;
  /// The database its summary names, when not its folder's.
  std::optional<std::string> summary_database{};
};

inline BackupRecipe full_layer(std::string folder, std::string run_ended, std::string last_seq,
                             std::vector<std::vector<StoredRev>> batches) {
  BackupRecipe s;
  s.folder = std::move(folder);
  s.run_ended = std::move(run_ended);
  s.last_seq = std::move(last_seq);
  s.batches = std::move(batches);
  return s;
}

inline BackupRecipe incremental_layer(std::string folder, std::string base, std::string since, std::string run_ended,
                                    std::string last_seq, std::vector<std::vector<StoredRev>> batches,
                                    std::vector<StoredRev> deletions = {}) {
  BackupRecipe s = full_layer(std::move(folder), std::move(run_ended), std::move(last_seq), std::move(batches));
  s.incremental = true;
  s.base = std::move(base);
  s.since = std::move(since);
  s.deletions = std::move(deletions);
  return s;
}

inline std::string gz_text(const std::string& text) {
  return **gzip::compress(std::make_shared<const std::string>(text), std::nullopt);
}

inline std::string object_json(const std::vector<StoredRev>& revs) {
  std::string out = R"({"results":[)";
  for (std::size_t i = 0; i < revs.size(); ++i) {
    out += (i > 0 ? "," : "") + std::string(R"({"id":")") + revs[i].id + R"(","docs":[{"ok":)" + revs[i].text() + "}]}";
  }
  return out + "]}";
}

inline void put_object(const MemoryStore& store, const std::string& key, const std::string& bytes) {
  ASSERT_TRUE(testing::run_awaitable(store.async_put(*ObjectKey::parse(key), std::make_shared<const std::string>(bytes))));
}

/// The summary `recipe` gets, before put_backup writes it (for a test that
/// changes it).
inline BackupSummary put_backup_objects(const MemoryStore& store, const BackupRecipe& recipe) {
  BackupSummary s;
  s.database_name = recipe.summary_database.value_or(recipe.folder.substr(recipe.folder.rfind('/') + 1));
  s.objects.emplace();
  std::uint64_t loop = 0;
  const auto put = [&](ObjectKind kind, std::uint64_t loop_id, const std::string& json) {
    const std::string name = batch_object_name(kind, loop_id, 0, Compression::Gzip);
    const std::string bytes = gz_text(json);
    put_object(store, recipe.folder + "/" + name, bytes);
    auto parsed = parse_backup_object(json);
    EXPECT_TRUE(parsed.ok()) << json;
    std::uint64_t docs = 0;
    if (parsed) {
      for (const auto& r : parsed->results) docs += r.revisions > 0 ? 1 : 0;
    }
    s.objects->push_back({name, docs, bytes.size(), stored_sha256(bytes)});
    if (kind != ObjectKind::Deleted) s.saved_docs += docs;
    return docs;
  };
  for (const auto& batch : recipe.batches) put(ObjectKind::Data, loop++, object_json(batch));
  if (!recipe.design.empty()) put(ObjectKind::Design, loop++, object_json(recipe.design));
  const std::uint64_t batches = loop;
  std::uint64_t deleted = 0;
  if (!recipe.deletions.empty()) {
    deleted = put(ObjectKind::Deleted, recipe.deletions_share_loop && loop > 0 ? loop - 1 : loop,
                  deletions_object_json(recipe.deletions));
  }
  s.received_batches = s.successful_batches = batches;
  s.sent_batches = batches;
  s.total_docs = s.saved_docs;
  s.feed_complete = recipe.complete;
  if (!recipe.run_ended.empty()) {
    s.run_started = recipe.run_ended;
    s.run_ended = recipe.run_ended;
  }
  if (recipe.layer) {
    s.layer = LayerInfo{recipe.incremental, recipe.base, recipe.folder, recipe.since, recipe.last_seq, deleted};
  }
  return s;
}

inline void put_summary(const MemoryStore& store, const std::string& folder, const BackupSummary& summary) {
  put_object(store, folder + "/" + std::string(kSummaryFileName), summary_to_yaml(summary));
}

inline void put_backup(const MemoryStore& store, const BackupRecipe& recipe) {
  put_summary(store, recipe.folder, put_backup_objects(store, recipe));
}

}  // namespace dravik::test
