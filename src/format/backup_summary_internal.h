// The two readers behind parse_backup_summary and parse_chain_record, apart,
// for the tests and the fuzz target that hold them to one another. Private to
// src/format; pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "format/backup_summary.h"

namespace dravik::summary_detail {

/// Texts up to this size are first read as this version writes them; a
/// larger one goes to the event reader alone, so that reading it never
/// holds its text twice over.
inline constexpr std::size_t kMaxAsWrittenBytes = std::size_t{1} << 20;

/// The summary `yaml` holds when it is byte for byte what summary_to_yaml
/// writes for it, in printable ASCII; nullopt for any other text (which
/// need not be wrong: the event reader decides). With the id lists skipped,
/// a text with an id in a list is left to the event reader too.
std::optional<BackupSummary> summary_as_written(std::string_view yaml, SummaryIdLists id_lists);

/// The same for a chain record and chain_record_to_yaml.
std::optional<ChainRecord> chain_record_as_written(std::string_view yaml);

/// The readers of any YAML text (libyaml's events), as parse_backup_summary
/// and parse_chain_record read what the readers above leave.
Result<BackupSummary> summary_from_events(std::string_view yaml, SummaryIdLists id_lists);
Result<ChainRecord> chain_record_from_events(std::string_view yaml);

}  // namespace dravik::summary_detail
