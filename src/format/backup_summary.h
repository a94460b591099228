// A database backup's summary.yaml: one struct, written by the run's status
// collector and read back by verify and restore.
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

/// Reads summary.yaml. Errors (InvalidData): "summary.yaml: ..." naming the
/// YAML fault, a missing key, or a key whose value has the wrong type.
Result<BackupSummary> parse_backup_summary(std::string_view yaml);

}  // namespace dravik
