// Where database backups lie in a store and how their objects are named.
//
// A database backup is a folder that directly holds summary.yaml or batch
// objects. Its last segment is the database name, percent-encoded; a
// segment that does not decode, or decodes to "", "." or ".." or a name
// with "/", is no database a worker could have written and is skipped.
//
// Batch objects are "<data|design>-<loop id>.json[.gz]" for a whole batch
// and "<data|design>-<loop id>-part<k>.json[.gz]" for the parts of a batch
// fetched in pieces (k from 001). Loop ids are shared by a database's data
// and design batches; ids at or above the summary's `sent_batches` are
// leftovers of an earlier run (stale).
//
// Pure functions over values; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "target/object_store.h"

namespace dravik {

enum class ObjectKind { Data, Design };
enum class ObjectCompression { None, Gzip };

/// "data" or "design".
std::string_view object_kind_name(ObjectKind kind) noexcept;

struct BatchObjectName {
  ObjectKind kind = ObjectKind::Data;
  std::uint64_t loop_id = 0;
  std::uint32_t part = 0;  ///< 0 for a whole batch, else the part number
  ObjectCompression compression = ObjectCompression::Gzip;
  bool operator==(const BatchObjectName&) const = default;
};

/// Reads a batch object's file name: at least six loop id digits, part
/// numbers of at least three digits from 1, suffix ".json" or ".json.gz".
/// nullopt for any other name.
std::optional<BatchObjectName> parse_batch_object_name(std::string_view file_name);

/// True for names that start like a batch object ("data-", "design-") but
/// that parse_batch_object_name refuses (another compression, a malformed
/// number): objects a reader must report rather than pass over.
bool looks_like_batch_object(std::string_view file_name);

struct BackupObject {
  std::string key;
  std::string file_name;
  std::uint64_t size = 0;
  BatchObjectName name;
};

struct DatabaseBackup {
  std::string database;  ///< decoded name
  std::string folder;    ///< store key of the folder ("" when the folder is the store's root)
  /// Folder relative to the searched prefix ("" when the prefix is the folder itself).
  std::string relative_folder;
  std::optional<std::string> summary_key;
  std::vector<BackupObject> objects;       ///< sorted by loop id, kind, part
  std::vector<std::string> unreadable;     ///< file names looks_like_batch_object accepts
};

struct SkippedFolder {
  std::string folder;
  std::string reason;
};

struct BackupListing {
  std::vector<DatabaseBackup> databases;  ///< sorted by relative folder
  std::vector<SkippedFolder> skipped;
};

/// Groups a store listing of everything below `prefix` (a key, or "") into
/// database backups. A folder whose objects lie directly at `prefix` takes
/// its name from the prefix's last segment.
BackupListing find_database_backups(const std::vector<ObjectInfo>& listing, std::string_view prefix);

/// A database backup's objects sorted into what a reader uses.
struct ObjectPlan {
  std::vector<const BackupObject*> current;  ///< in loop id, part order
  std::vector<const BackupObject*> stale;    ///< loop id at or above `sent_batches`
  /// Batches whose objects overlap (two objects, data and design, a whole
  /// object and parts): which one holds the batch is unknowable.
  std::vector<std::string> ambiguities;
  /// Parts missing below the highest part of a batch.
  std::vector<std::string> gaps;
  std::uint64_t batches = 0;  ///< distinct current loop ids
};

/// Sorts `backup`'s objects; without `sent_batches` every object is current.
ObjectPlan plan_objects(const DatabaseBackup& backup, std::optional<std::uint64_t> sent_batches);

}  // namespace dravik
