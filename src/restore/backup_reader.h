// Reading a database backup back the one way verify and restore share: the
// summary, the plan of which objects belong (format/backup_layout.h), and
// each object read whole and checked (its listed size and SHA-256, gzip,
// the stored shape, the documents the summary lists for it, every
// attachment's length and digest) before anything of it is used.
//
// Functions over one store; safe to run for different databases at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "format/backup_layout.h"
#include "format/backup_object.h"
#include "format/backup_summary.h"
#include "target/object_store.h"

namespace dravik {

/// The object at `key` (a key as listed).
boost::asio::awaitable<Result<Bytes>> async_read_object(const ObjectStore& store, const std::string& key);

/// True for errors that say nothing about the backup itself (transport,
/// time-out, refusal by the store), as opposed to NotFound and InvalidData.
bool is_access_error(const Error& error);

/// A database backup's summary as read.
struct SummaryRead {
  std::optional<BackupSummary> summary;
  /// Why there is none, or what is wrong with it ("no summary.yaml", ...).
  std::optional<std::string> problem;
  /// The store could not be read: nothing can be judged.
  std::optional<std::string> access_error;
};

/// Reads and parses `backup`'s summary.yaml, and checks that it names the
/// folder's database. A restore has no use for the id lists (verify reads
/// the conflicting ids) and reads them with SummaryIdLists::Skip.
boost::asio::awaitable<SummaryRead> read_summary(const ObjectStore& store, const DatabaseBackup& backup,
                                                SummaryIdLists id_lists = SummaryIdLists::Keep);

/// One object read back and checked whole.
struct CheckedObject {
  /// Nullopt when nothing of the object may be used (missing, damaged).
  std::optional<ParsedObject> parsed;
  /// Per document of `parsed`: without `_id` or `_rev`, an attachment
  /// whose content does not match its length or digest, or, in a deletions
  /// object, a revision that is no deletion; such a document is not to be
  /// written.
  std::vector<bool> damaged;
  std::vector<std::string> problems;  ///< each names the object
  std::optional<std::string> access_error;
  std::uint64_t attachments = 0;       ///< attachments with content
  std::uint64_t attachment_bytes = 0;  ///< their decoded bytes
};

/// Reads `object` and checks it. A listed object that is missing gives no
/// problem here (the plan names it).
boost::asio::awaitable<CheckedObject> read_checked_object(const ObjectStore& store, const PlannedObject& object);

/// The check of read_checked_object alone, of `bytes` as the read of
/// `object` (found) came back: all of its work is on the processor, so it
/// may run on a thread that serves no network.
CheckedObject check_object(const PlannedObject& object, Result<Bytes> bytes);

/// CouchDB's digest of attachment content: "md5-" and the Base64 of its MD5.
std::string attachment_digest(std::string_view content);

/// What is wrong with an attachment that has data, or nullopt: "data is not
/// Base64", "no length", "length N, content M bytes", "no digest", "digest D,
/// content md5-...". The digest of an attachment the cluster keeps
/// compressed (`encoding`) is of the compressed form: only its length is
/// checked. The decoded size is added to `bytes` when it decodes.
std::optional<std::string> attachment_problem(const ParsedObject& object, const StoredAttachment& attachment,
                                              std::uint64_t& bytes);

}  // namespace dravik
