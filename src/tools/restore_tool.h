// dravik-restore's work below its command line: the backups below a
// location selected, restored a few databases at a time with a progress
// display, and one line per database.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "format/backup_layout.h"
#include "http/transport.h"
#include "restore/chain.h"
#include "restore/restore.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/time.h"

namespace dravik::tools {

/// The command line dravik-restore takes, as --help shows it.
inline constexpr const char* kRestoreUsage =
    "Usage: dravik-restore LOCATION --to CLUSTER_URL [options]\n"
    "\n"
    "Writes the database backups found below LOCATION (a directory, a file://\n"
    "URL or s3://bucket/prefix) into the CouchDB cluster at CLUSTER_URL with\n"
    "_bulk_docs and new_edits false: every stored revision keeps its _id and\n"
    "_rev, and running the same restore again duplicates nothing. A database\n"
    "backed up in layers of an incremental chain is restored as of its newest\n"
    "complete layer, following the chain back to its full backup.\n"
    "\n"
    "  --db NAME               restore this database (repeatable; default: all)\n"
    "  --as NEWNAME            restore the one selected database under this name\n"
    "  --at TIME               each database as of its newest backup whose run\n"
    "                          ended at or before TIME (RFC 3339, UTC), a complete\n"
    "                          one where there is one\n"
    "  --create                create a target database that does not exist\n"
    "  --into-existing         write into a database that already holds documents\n"
    "                          (its older revisions become conflicts; also used to\n"
    "                          finish an interrupted restore)\n"
    "  --jobs N                restore N databases in parallel (default 1)\n"
    "  --secrets FILE          the secrets file (the worker's format) holding ...\n"
    "  --secret NAME           ... the cluster login to use\n"
    "  --drop-attachment-stubs write documents whose attachments were not backed\n"
    "                          up without their _attachments: THIS LOSES THE\n"
    "                          ATTACHMENTS of those documents\n"
    "\n"
    "Credentials come only from the secrets file, never from the command line.\n"
    "Exit status: 0 everything selected was restored; 1 something was not;\n"
    "2 a usage, access or network error.\n";

/// The settings of a restore's cluster client: the worker's retry policy
/// within a restore's bounds (time-outs, a retry budget, a low-speed limit,
/// an answer cap), the login named `secret_name` in `secrets_file` when
/// given, and what it sends, to be kept out of anything printed. Errors: the
/// secrets file's, an unknown secret, a bad URL.
Result<RestoreSettings> restore_settings(const std::string& cluster_url, const std::optional<std::string>& secrets_file,
                                         const std::optional<std::string>& secret_name, std::shared_ptr<Clock> clock);

/// What to restore, as the command line says.
struct RestoreRequest {
  std::string location;
  std::vector<std::string> databases;  ///< --db; empty: every one found
  std::optional<std::string> rename;   ///< --as
  std::size_t jobs = 1;
  /// --at: each database as of its newest backup whose run ended at or before this.
  std::optional<Timestamp> at{};
};

/// A database a restore takes, with its backups below the location.
struct WantedDatabase {
  std::string database;
  std::vector<std::size_t> backups;  ///< indices into the listing's databases
};

/// The databases a restore takes: every database named in the request (each
/// must be found), or, with none named, every database found except system
/// databases (a name starting with "_"), which are named in `skipped`.
/// Errors (InvalidInput): a named database without a backup, --as with
/// other than one database.
Result<std::vector<WantedDatabase>> wanted_databases(const BackupListing& listing, const RestoreRequest& request,
                                                     std::vector<std::string>& skipped);

/// One database as a restore takes it.
struct SelectedDatabase {
  std::string database;
  /// Its chain newest first (format/backup_summary.h, LayerInfo), or the
  /// one backup of it that is no layer; empty when `broken`.
  std::vector<const DatabaseBackup*> layers;
  /// The chain's link that is missing or unfit: the database is not restored.
  std::optional<std::string> broken;
  /// The documents and deletions its layers count, for the progress total.
  std::uint64_t documents = 0;
};

/// The backups a restore takes of each of `wanted`, from the summaries'
/// `facts` (parallel to the listing's databases, read for every backup of
/// `wanted`), as choose_chain (restore/chain.h) picks them; what the choice
/// passed over is told in `notes`. A database without a backup that ended
/// by --at is left out with a note, or, when named, an error (NotFound).
/// Errors (InvalidInput): a database with backups in several folders not all
/// layers of chains.
Result<std::vector<SelectedDatabase>> select_backups(const BackupListing& listing, const RestoreRequest& request,
                                                     const std::vector<WantedDatabase>& wanted,
                                                     const std::vector<std::optional<LayerFacts>>& facts,
                                                     std::vector<std::string>& notes);

/// One database's outcome: "orders -> copy: 12 documents written from 2
/// objects, ... - restored" (or "- NOT RESTORED COMPLETELY"); of a chain,
/// "... from 5 objects of 3 layers, 2 deleted documents not written, ...".
std::string restore_report_line(const RestoreReport& report);

/// Restores what `request` selects with `settings`, printing each database's
/// line on standard output and progress on standard error; returns the exit
/// status (0 everything restored, 1 something was not, 2 access, network
/// or selection errors).
int run_restore(const RestoreRequest& request, RestoreSettings settings, std::shared_ptr<Clock> clock);

}  // namespace dravik::tools
