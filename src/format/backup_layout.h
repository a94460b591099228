// Where database backups lie in a store and how their objects are named,
// for the worker that writes them and the readers alike:
//
//   <the base the resolver gives the database>/<encoded database name>/<file>
//
// A database backup is a folder that directly holds summary.yaml or batch
// objects. Its last segment is the database name, percent-encoded; a
// segment that does not decode, or decodes to "", "." or "..", is no
// database a worker could have written and is skipped.
//
// Batch objects are "<data|design>-<loop id>.json[.gz]" for a whole batch
// and "<data|design>-<loop id>-part<k>.json[.gz]" for the parts of a batch
// fetched in pieces (k from 001). Loop ids are shared by a database's data
// and design batches, in the order of the database's feed. A layer of an
// incremental chain also holds "deleted-<loop id>.json[.gz]": the deletions
// its feed read, as `_bulk_get` entries of tombstones (`_deleted: true`).
//
// A job with incremental backups puts each database backup (each layer, the
// full one included) in a folder of its own, so that no run overwrites what
// an earlier layer holds:
//
//   <base>/<full|incr>-<run start, 20270104T074700Z>-<task id's first 8 hex>/<encoded name>/
//
// and keeps, per job and database, a chain record at a place that does not
// depend on the template: <target root>/dravik-chains/<encoded job>/<encoded name>.yaml.
//
// Pure functions over values; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "format/backup_summary.h"
#include "target/object_store.h"
#include "template/engine.h"
#include "util/error.h"
#include "util/time.h"
#include "util/uuid.h"

namespace dravik {

/// The file that says what a database backup holds.
inline constexpr std::string_view kSummaryFileName = "summary.yaml";

/// The key of `file_name` in `database_name`'s folder:
/// destination.key_under_base(resolver(name), <encoded name> + "/" + file_name).
/// Fails (InvalidInput) for a name that cannot be stored ("", ".", "..") and
/// for any key that would not stay below the destination's root.
Result<ObjectKey> database_object_key(const std::string& database_name, std::string_view file_name,
                                      const ObjectStoreClient& destination, const TargetBaseResolver& resolver);

enum class ObjectKind { Data, Design, Deleted };
enum class ObjectCompression { None, Gzip };

/// "data", "design" or "deleted".
std::string_view object_kind_name(ObjectKind kind) noexcept;

struct BatchObjectName {
  ObjectKind kind = ObjectKind::Data;
  std::uint64_t loop_id = 0;
  std::uint32_t part = 0;  ///< 0 for a whole batch, else the part number
  ObjectCompression compression = ObjectCompression::Gzip;
  bool operator==(const BatchObjectName&) const = default;
};

/// A batch object's file name: "<kind>-<loop id, at least six digits>" and,
/// for a part (from 1), "-part<at least three digits>", then the suffix of
/// `compression` ("json", "json.gz", "json.zst").
std::string batch_object_name(ObjectKind kind, std::uint64_t loop_id, std::uint32_t part, Compression compression);

/// Reads a batch object's file name: at least six loop id digits, part
/// numbers of at least three digits from 1, suffix ".json" or ".json.gz".
/// nullopt for any other name.
std::optional<BatchObjectName> parse_batch_object_name(std::string_view file_name);

/// The folder segment of one layer of an incremental chain:
/// "full-20270104T074700Z-3f2a9c1b" or "incr-...", from the run's start (to
/// the second) and the first eight hex digits of its task id.
std::string layer_folder_segment(bool incremental, Timestamp run_started, const Uuid& task);

/// The chain record's path below the target's root, for key_under_base(""):
/// "dravik-chains/<encoded job>/<encoded database>.yaml". Nullopt for a name
/// that cannot be stored ("", ".", "..").
std::optional<std::string> chain_record_path(const std::string& job_name, const std::string& database_name);

/// True for names that start like a batch object ("data-", "design-", "deleted-") but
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

/// One object of a database backup as a reader takes it.
struct PlannedObject {
  std::string file_name;
  BatchObjectName name;
  /// As found in the folder; null when the summary lists it and it is missing.
  const BackupObject* found = nullptr;
  /// What the summary lists for it; nullopt for a summary without a list.
  std::optional<StoredObject> listed;
};

/// A database backup's objects sorted into what a reader uses.
struct ObjectPlan {
  /// The summary lists the objects of its run: exactly those belong to the
  /// backup. False: the objects below `sent_batches` are taken (summaries
  /// written before the list, or never finished).
  bool listed = false;
  /// The backup's objects in feed order (loop id, part).
  std::vector<PlannedObject> objects;
  /// Objects in the folder that are not part of the backup (an earlier run's,
  /// another writer's), by file name.
  std::vector<std::string> leftovers;
  /// What is wrong with the backup as a whole, before any object is read:
  /// listed objects missing or of another size, names that do not read,
  /// batches held by overlapping objects, missing parts, listed counts that
  /// disagree with the summary's.
  std::vector<std::string> problems;
  /// A batch is held by several objects (one of `problems` says which): no
  /// object can be told to be the batch's, so a restore writes nothing.
  bool overlapping = false;
};

/// Sorts `backup`'s objects by what `summary` (when one was read) says.
ObjectPlan plan_objects(const DatabaseBackup& backup, const BackupSummary* summary);

}  // namespace dravik
