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
#include "restore/restore.h"
#include "util/clock.h"
#include "util/error.h"

namespace dravik::tools {

/// The cluster client of a restore: the worker's retry policy with a
/// restore's time-outs, and the login named `secret_name` in `secrets_file`
/// when given. Errors: the secrets file's, an unknown secret, a bad URL.
Result<std::shared_ptr<http::Transport>> restore_client(const std::string& cluster_url,
                                                        const std::optional<std::string>& secrets_file,
                                                        const std::optional<std::string>& secret_name,
                                                        std::shared_ptr<Clock> clock);

/// What to restore, as the command line says.
struct RestoreRequest {
  std::string location;
  std::vector<std::string> databases;  ///< --db; empty: every one found
  std::optional<std::string> rename;   ///< --as
  std::size_t jobs = 1;
};

/// The backups a restore takes: every database named in `wanted` (each must
/// be found), or, with none named, every database found except system
/// databases (a name starting with "_"), which are named in `skipped`.
/// Errors (InvalidInput): a named database without a backup, a database
/// with backups in several folders, --as with other than one database.
Result<std::vector<const DatabaseBackup*>> select_backups(const BackupListing& listing, const RestoreRequest& request,
                                                          std::vector<std::string>& skipped);

/// One database's outcome: "orders -> copy: 12 documents written from 2
/// objects, ... - restored" (or "- NOT RESTORED COMPLETELY").
std::string restore_report_line(const RestoreReport& report);

/// Restores what `request` selects with `settings`, printing each database's
/// line on standard output and progress on standard error; returns the exit
/// status (0 everything restored, 1 something was not, 2 access, network
/// or selection errors).
int run_restore(const RestoreRequest& request, RestoreSettings settings, std::shared_ptr<Clock> clock);

}  // namespace dravik::tools
