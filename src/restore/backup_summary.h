// Reading a database backup's summary.yaml back.
//
// The keys read are those the worker writes; any other key (appended by a
// later version) is accepted and ignored. Pure function; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace dravik {

struct BackupSummary {
  std::string database_name;
  std::uint64_t successful_batches = 0;
  std::uint64_t partial_batches = 0;
  std::uint64_t failed_batches = 0;
  std::uint64_t total_docs = 0;
  std::uint64_t saved_docs = 0;
  std::vector<std::string> missing_doc_ids;
  std::vector<std::string> failed_doc_ids;
  std::vector<std::string> conflicting_doc_ids;
  /// nullopt when the run never learnt how many batches it sent.
  std::optional<std::uint64_t> sent_batches;
  bool feed_complete = false;
  bool complete = false;
  /// "content" or "stubs"; nullopt for summaries written before the key.
  std::optional<std::string> attachment_mode;
  /// The writing instance's shard ("<index>/<count>"), and when its run
  /// started and ended (RFC 3339); nullopt when absent or null.
  std::optional<std::string> shard{};
  std::optional<std::string> run_started{};
  std::optional<std::string> run_ended{};
};

/// Reads summary.yaml. Errors (InvalidData): "summary.yaml: ..." naming the
/// YAML fault, a missing key, or a key whose value has the wrong type.
Result<BackupSummary> parse_backup_summary(std::string_view yaml);

}  // namespace dravik
