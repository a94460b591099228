// A database backup's summary.yaml: one struct, written by the run's status
// collector and read back by verify and restore; and the chain record an
// incremental job keeps per database.
//
// The keys come in field order; keys added after the first release are
// appended, and a reader of an older summary finds them absent. A reader
// accepts and skips keys it does not know (appended by a later version).
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "util/error.h"

namespace dravik {

/// A summary larger than this is not read (a reader holds it whole).
inline constexpr std::size_t kMaxSummaryBytes = std::size_t{256} << 20;

/// A document that could not be stored, and why.
struct FailedDoc {
  std::string id;
  std::string reason;
  bool operator==(const FailedDoc&) const = default;
};

/// One object a run wrote into a database's folder.
struct StoredObject {
  std::string name;         ///< file name within the folder
  std::uint64_t docs = 0;   ///< ids it stores with at least one revision
  std::uint64_t bytes = 0;  ///< its size as stored
  std::string sha256;       ///< of its stored bytes, lower-case hex
  bool operator==(const StoredObject&) const = default;
};

/// SHA-256 of `bytes` in lower-case hex, as StoredObject::sha256 holds it.
std::string stored_sha256(std::string_view bytes);

/// Where a layer of an incremental chain stands: written by a job with
/// incremental backups (full ones included), absent otherwise.
struct LayerInfo {
  /// False: a full backup, the start of a chain.
  bool incremental = false;
  /// The database folder of the layer this one continues, relative to the
  /// target's root (as `folder`); nullopt for a full backup.
  std::optional<std::string> base;
  /// This layer's own database folder relative to the target's root: a
  /// reader finds the root, and from it `base`, however the tree was moved.
  std::string folder;
  /// The `since` its feed was read from ("0" for a full backup) and the
  /// sequence it read to (nullopt when the feed was not read to its end).
  std::string since = "0";
  std::optional<std::string> last_seq;
  /// Deletions stored in its "deleted-" objects.
  std::uint64_t deleted_docs = 0;
  bool operator==(const LayerInfo&) const = default;
};

/// The store key of `layer`'s base, given the key of the folder that holds
/// the layer's summary: the folder less `layer.folder` at its end, then
/// `layer.base`. Nullopt for a full backup, or when the folder does not end
/// with `layer.folder` (the summary was copied elsewhere alone), or when
/// `base` has an empty, "." or ".." segment.
std::optional<std::string> layer_base_key(std::string_view folder_key, const LayerInfo& layer);

struct BackupSummary {
  std::string task_uuid;
  std::string job_name;
  std::string cluster_name;
  std::string database_name;
  std::uint64_t received_batches = 0;
  std::uint64_t successful_batches = 0;
  std::uint64_t partial_batches = 0;
  std::uint64_t failed_batches = 0;
  std::uint64_t total_docs = 0;
  std::uint64_t saved_docs = 0;
  std::uint64_t missing_docs = 0;
  std::vector<std::string> missing_doc_ids;
  std::uint64_t failed_docs = 0;
  std::vector<std::string> failed_doc_ids;
  std::uint64_t conflicting_docs = 0;
  std::vector<std::string> conflicting_doc_ids;
  /// The batcher's count, or nullopt when its finish report never arrived.
  std::optional<std::uint64_t> sent_batches;
  /// True only when the database's feed was read to its end.
  bool feed_complete = false;
  // Appended keys (absent from older summaries).
  /// Attachments stored with their content, and their decoded bytes.
  std::uint64_t attachments = 0;
  std::uint64_t attachment_bytes = 0;
  /// Attachments stored as stubs only: their content is in no object.
  std::uint64_t attachment_stubs = 0;
  /// The option profile's `attachments`: stubs means stubs are by choice.
  /// nullopt only when read from a summary written before the key.
  std::optional<AttachmentMode> attachment_mode = AttachmentMode::Content;
  /// Why documents of `failed_doc_ids` failed, where the cause was theirs alone.
  std::vector<FailedDoc> failed_doc_reasons;
  /// Every object the run wrote for the database, in the order it learnt of
  /// them. nullopt: not known (a summary written before the run's end, or
  /// by a version without the list); readers then take the folder's objects
  /// below `sent_batches`.
  std::optional<std::vector<StoredObject>> objects;
  /// The writing instance's shard ("<index>/<count>"); nullopt when not
  /// sharded (written as null).
  std::optional<std::string> shard;
  /// When the run started and ended, RFC 3339 UTC; run_ended is nullopt in
  /// a summary written before the run's end (both null when not known).
  std::optional<std::string> run_started;
  std::optional<std::string> run_ended;
  /// Set by a job with incremental backups (keys `incremental`, `base`,
  /// `layer_folder`, `since`, `last_seq`, `deleted_docs`).
  std::optional<LayerInfo> layer{};

  /// The `complete` key as read; the writer always writes complete().
  std::optional<bool> stated_complete;

  /// The one meaning of `complete` (summary.yaml, logs, the run's outcome):
  /// the feed was read to its end, every sent batch was received, and no
  /// batch failed. Missing documents do not make a backup incomplete: a
  /// document changed or deleted between the feed and the fetch comes back
  /// missing, and its newer change is read later in the same feed.
  bool complete() const {
    return feed_complete && sent_batches.has_value() && received_batches >= *sent_batches && failed_batches == 0;
  }
};

/// The YAML text of summary.yaml.
std::string summary_to_yaml(const BackupSummary& summary);

/// Whether a summary's id lists (missing, failed, conflicting) are kept.
/// Skipped, they are still checked for their shape, and come back empty: a
/// reader that only follows a chain holds no more than the text while a
/// summary of a million conflicts is read.
enum class SummaryIdLists { Keep, Skip };

/// Reads summary.yaml. Errors (InvalidData): "summary.yaml: ..." naming the
/// YAML fault, a missing key, or a key whose value has the wrong type.
/// A text this version wrote is read line by line and taken once writing
/// what was read gives the same bytes; any other text goes to libyaml's
/// events. Either way the outcome is the same.
Result<BackupSummary> parse_backup_summary(std::string_view yaml, SummaryIdLists id_lists = SummaryIdLists::Keep);

/// Where a job's incremental chain of one database stands: kept at a place
/// that does not depend on the target's template (chain_record_path), so
/// that a run finds its base without listing the destination. Replaced only
/// after a layer is complete; it names that layer.
struct ChainRecord {
  std::string job_name;
  std::string database_name;
  /// The cluster's URL without its login: a chain never continues on another cluster.
  std::string cluster_url;
  /// The newest complete layer's database folder, relative to the target's root.
  std::string head;
  /// The sequence that layer read to; the next layer reads from it.
  std::string head_last_seq;
  /// When that layer's run started, and when the chain's full backup's did (RFC 3339 UTC).
  std::string head_run_started;
  std::string full_run_started;
  /// The database's `instance_start_time` where the cluster gives one
  /// other than "0": a database created again gets another.
  std::optional<std::string> database_instance;
  bool operator==(const ChainRecord&) const = default;
};

/// A chain record larger than this is not read.
inline constexpr std::size_t kMaxChainRecordBytes = std::size_t{64} << 10;

std::string chain_record_to_yaml(const ChainRecord& record);
/// Errors (InvalidData): "chain record: ..." naming the fault.
Result<ChainRecord> parse_chain_record(std::string_view yaml);

}  // namespace dravik
