// dravik-verify's work below its command line: every database backup below
// a location checked, and the reports as text or as one JSON document.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "format/backup_layout.h"
#include "restore/verify.h"
#include "util/clock.h"
#include "util/error.h"

namespace dravik::tools {

/// What checking a location came to.
struct VerifyOutcome {
  std::string location;
  /// The location could not be opened or listed: nothing was checked.
  std::optional<Error> failure;
  BackupListing listing;
  std::vector<VerifyReport> reports;  ///< in listing order
};

/// Checks every database backup below `location`, `jobs` at a time, on a
/// runtime of its own; returns when all are checked.
VerifyOutcome verify_location(const std::string& location, std::size_t jobs, std::shared_ptr<Clock> clock);

/// The table of verdicts, one line per database, then the skipped folders
/// and the totals.
std::string verify_text(const VerifyOutcome& outcome);

/// One JSON document: per database its report, then `skipped` and
/// `totals`; with only `location` and `error` when nothing could be checked.
std::string verify_json(const VerifyOutcome& outcome);

/// 0 every database verifies and is complete; 1 a problem (or no backup at
/// all); 2 the location or a store could not be read.
int verify_exit_status(const VerifyOutcome& outcome);

}  // namespace dravik::tools
