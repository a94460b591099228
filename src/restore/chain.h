// Layers of incremental chains below a location, as the readers take them:
// which listed backup a layer's base is, whether a link can be followed, and
// which chain a restore of one database takes (newest first).
//
// A layer's summary names its base relative to the target's root
// (format/backup_summary.h, layer_base_key); the base counts only when it is
// one of the backups listed below the location, so a summary's text never
// reaches outside it. Pure functions over values; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "format/backup_layout.h"
#include "format/backup_summary.h"
#include "restore/backup_reader.h"
#include "util/error.h"
#include "util/time.h"

namespace dravik {

/// What chains are judged by, of one database backup's summary.
struct LayerFacts {
  /// Why the summary cannot be relied on (missing, unreadable, naming
  /// another database); nullopt when it reads.
  std::optional<std::string> problem;
  std::optional<LayerInfo> layer;
  /// Its `complete` and `feed_complete` are true.
  bool complete = false;
  std::optional<Timestamp> run_ended;
  /// Stored documents and deletions it counts (a restore's progress total).
  std::uint64_t documents = 0;
};

/// The facts of a summary as read_summary gave it (an access error aside).
LayerFacts layer_facts(const SummaryRead& read);

/// Each listed database folder's store key, to its index in `databases`.
using FolderIndex = std::unordered_map<std::string_view, std::size_t>;
FolderIndex index_folders(const std::vector<DatabaseBackup>& databases);

/// A database backup's folder below the location with its last segment, the
/// database name, decoded: "nightly/incr-20270104T074700Z-3f2a9c1b/a/b" for
/// ".../a%2Fb" (the name alone when the folder is the location itself).
std::string shown_folder(std::string_view relative_folder, std::string_view database);
/// shown_folder of `backup`: how chain problems name it.
std::string chain_folder_name(const DatabaseBackup& backup);

/// Where the base of `databases[layer]` (whose summary holds `info`, an
/// incremental layer) is listed: its index, or the problem that names the
/// missing link: `its base "<base>" cannot be located from its folder`, `its
/// base <base> is missing (not found below the location)`.
struct BaseLookup {
  std::optional<std::size_t> index;
  std::string problem;
};
BaseLookup find_base(const std::vector<DatabaseBackup>& databases, const FolderIndex& folders, std::size_t layer,
                     const LayerInfo& info);

/// What makes `base` unfit to continue from for a layer of `database` that
/// holds `info`: it is another database's, its summary does not read or is
/// no layer's, it is not complete, or it read its feed to another sequence
/// than the one the layer read from. Nullopt when it is fit.
std::optional<std::string> link_problem(const std::string& database, const LayerInfo& info,
                                        const DatabaseBackup& base, const LayerFacts& base_facts);

/// The backups a restore of one database takes.
struct ChainChoice {
  /// Indices into the listing, newest first; the last is a full layer (or
  /// the one backup of the database that is no layer). Empty when `broken`.
  std::vector<std::size_t> layers;
  /// Why the chain cannot be restored: the link that is missing or unfit,
  /// named by its folder.
  std::optional<std::string> broken;
  /// What the choice passed over, for the operator: newer layers that are
  /// not complete, folders whose summary does not read.
  std::vector<std::string> notes;
};

/// Chooses among `backups` (indices into `databases` of one database's
/// backups; `facts` parallel to `databases`, read for each of them):
/// - one backup that is no layer is taken alone, as is (with `at`, only
///   when its run ended at or before it);
/// - otherwise the newest layer whose run ended at or before `at` (any,
///   without `at`), a complete one when there is one, followed through its
///   bases down to a full layer;
/// - several folders of which one is a backup that is no layer: refused
///   (InvalidInput), as nothing says which to take;
/// - no layer whose summary reads: `broken` (a full layer alone is taken
///   as it is);
/// - nothing that ended at or before `at`: NotFound.
Result<ChainChoice> choose_chain(const std::vector<DatabaseBackup>& databases, const FolderIndex& folders,
                                 const std::vector<std::optional<LayerFacts>>& facts,
                                 const std::vector<std::size_t>& backups, std::optional<Timestamp> at);

}  // namespace dravik
