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

#include "format/backup_layout.h"
#include "restore/backup_reader.h"
#include "target/object_store.h"

namespace dravik {

/// Problems listed per database at most; the rest are only counted.
inline constexpr std::size_t kMaxListedProblems = 20;

struct VerifyReport {
  std::string database;
  std::string folder;                   ///< relative to the searched location
  std::uint64_t objects = 0;            ///< objects of the backup
  /// Objects in the folder that are not part of the backup (an earlier
  /// run's, another writer's): named, not read, no effect on the verdict.
  std::uint64_t leftover_objects = 0;
  std::vector<std::string> leftovers;   ///< the first kMaxListedProblems of them
  /// The summary lists the run's objects; false for summaries written
  /// before the list, whose objects are taken by their numbers.
  bool listed = false;
  std::uint64_t documents = 0;          ///< stored ids (entries of `results` with a revision)
  std::uint64_t revisions = 0;          ///< stored revisions
  /// Deletions stored by a layer of an incremental chain ("deleted-"
  /// objects); not counted in `documents` or `revisions`.
  std::uint64_t deletions = 0;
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
  /// summary.yaml was read.
  bool summary_read = false;
  /// As found in summary.yaml: where the backup stands in an incremental
  /// chain; nullopt for a backup that is no layer.
  std::optional<LayerInfo> layer{};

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
/// - summary.yaml exists, reads and names the folder's database;
/// - the objects it lists are there with their size and SHA-256 (a summary
///   without a list: the objects below `sent_batches`), each decompresses
///   and parses as a stored `_bulk_get` answer holding the documents listed;
/// - no batch is held by overlapping objects and no part is missing;
/// - stored ids add up to saved_docs; conflicting ids are stored with two or
///   more revisions (an id may be stored by several batches of a run: it
///   changed while the feed was read);
/// - every attachment with content decodes, and its length and digest
///   match; stubs are counted, and are a problem where summary.yaml says the
///   content was stored.
/// Leftovers are named and not read.
boost::asio::awaitable<VerifyReport> verify_database(const ObjectStore& store, const DatabaseBackup& backup);

/// Judges every chain once each backup is verified (`reports` parallel to
/// `databases`): a layer whose base is missing, cannot be located, is
/// another database's or no layer, is not complete, read its feed to
/// another point than the layer read from, or is damaged itself or through
/// its own base, gets a problem that names that link's folder
/// ("its base nightly/full-.../orders is missing (not found below the
/// location)"; above it "its chain is broken at <folder>: ..."); one whose
/// base could not be read is unreadable. Chains are followed without
/// recursion, loops included.
void judge_chains(const std::vector<DatabaseBackup>& databases, std::vector<VerifyReport>& reports);

}  // namespace dravik
