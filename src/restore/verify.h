// Checking one database backup: every object read back (gzip CRC and
// length, the stored `_bulk_get` shape) and the whole compared with its
// summary.yaml.
//
// A check holds at most one object in memory at a time. Safe to run checks
// of different databases concurrently over one store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "restore/backup_layout.h"
#include "restore/backup_object.h"
#include "target/object_store.h"

namespace dravik {

/// Problems listed per database at most; the rest are only counted.
inline constexpr std::size_t kMaxListedProblems = 20;

struct VerifyReport {
  std::string database;
  std::string folder;                   ///< relative to the searched location
  std::uint64_t objects = 0;            ///< current batch objects
  std::uint64_t stale_objects = 0;      ///< leftovers of an earlier run, not read
  std::uint64_t documents = 0;          ///< stored ids (entries of `results` with a revision)
  std::uint64_t revisions = 0;          ///< stored revisions
  std::uint64_t bytes = 0;              ///< stored bytes of the current objects
  std::optional<bool> complete;         ///< as found in summary.yaml
  std::optional<bool> feed_complete;    ///< as found in summary.yaml
  /// As found in summary.yaml ("content" or "stubs"); nullopt when absent.
  std::optional<std::string> attachment_mode;
  /// As found in summary.yaml: the writer's shard and its run's start and
  /// end; nullopt when absent.
  std::optional<std::string> shard{};
  std::optional<std::string> run_started{};
  std::optional<std::string> run_ended{};
  std::uint64_t attachments = 0;        ///< attachments with content, each checked
  std::uint64_t attachment_bytes = 0;   ///< their decoded bytes
  /// Stored revisions with an attachment stub: their content is in no object.
  std::uint64_t stub_documents = 0;
  std::vector<std::string> stub_ids;    ///< the first kMaxListedProblems of them
  std::vector<std::string> problems;    ///< the first kMaxListedProblems
  std::uint64_t problem_count = 0;
  /// A read failed for a reason other than the backup's content (network,
  /// permissions): the backup could not be judged.
  std::optional<std::string> access_error;

  /// "unreadable", "damaged", "incomplete" or "ok", in that precedence.
  /// Attachment stubs make a backup incomplete unless its summary says
  /// they were chosen (`attachment_mode: stubs`).
  std::string verdict() const;
  /// The decoded database name, after the folders between the searched
  /// location and the database's own folder when there are any (the same
  /// database may be backed up under several dated folders):
  /// "nightly/2026-12-15/logs+2026" for the folder ".../logs%2B2026".
  std::string display_name() const;
  void add_problem(std::string text);
};

/// Checks `backup`, read from `store`:
/// - summary.yaml exists and reads;
/// - every current object decompresses with matching CRC and length and
///   parses as a stored `_bulk_get` answer; unreadable names are reported;
/// - no batch is held by overlapping objects and no part is missing;
/// - batches with objects equal successful + partial batches, stored ids
///   equal saved_docs;
/// - missing and failed ids are not stored as saved, conflicting ids are
///   stored with two or more revisions;
/// - summary's database_name matches the folder;
/// - every attachment with content decodes, and its length and digest
///   match (attachment_problem); stubs are counted, and are a problem
///   where summary.yaml says the content was stored.
/// Stale objects are counted and not read.
boost::asio::awaitable<VerifyReport> verify_database(const ObjectStore& store, const DatabaseBackup& backup);

/// CouchDB's digest of attachment content: "md5-" and the Base64 of its MD5.
std::string attachment_digest(std::string_view content);

/// What is wrong with an attachment that has data, or nullopt: "data is not
/// Base64", "no length", "length N, content M bytes", "no digest", "digest D,
/// content md5-...". The digest of an attachment the cluster keeps
/// compressed (`encoding`) is of the compressed form: only its length is
/// checked. The decoded size is added to `bytes` when it decodes.
std::optional<std::string> attachment_problem(const ParsedObject& object, const StoredAttachment& attachment,
                                              std::uint64_t& bytes);

/// The object at `key` (a key as listed).
boost::asio::awaitable<Result<Bytes>> async_read_object(const ObjectStore& store, const std::string& key);

/// True for errors that say nothing about the backup itself (transport,
/// time-out, refusal by the store), as opposed to NotFound and InvalidData.
bool is_access_error(const Error& error);

}  // namespace dravik
