// The metrics file: one job run's outcome in Prometheus text format, for
// node_exporter's textfile collector (DRAVIK_METRICS_FILE).
//
// After every run the file is replaced as a whole (a temporary file beside
// it, then a rename, so a reader never sees half a file). The samples of
// other jobs (or other shards of the same job) already in the file are kept;
// the run's own samples are replaced, except that the time of the last
// successful run is carried over from the previous file when this run did
// not succeed, so it survives failures and restarts.
//
// Only the dravik_* gauges below are read back; anything else in the file is
// dropped. The previous file is read up to kMaxMetricsFileBytes and every
// line of it is treated as hostile text.
//
// Pure functions apart from write_metrics_file, which does blocking file
// I/O; all are safe from any thread. Two processes must not share one file:
// each replaces it from what it read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "task/shard.h"
#include "util/error.h"
#include "util/time.h"

namespace dravik {

inline constexpr const char* kMetricsFileEnv = "DRAVIK_METRICS_FILE";
/// The part of a previous metrics file that is read back.
inline constexpr std::size_t kMaxMetricsFileBytes = std::size_t{1} << 20;

/// One run of one job as the metrics show it.
struct RunMetrics {
  std::string job;
  std::optional<Shard> shard{};
  /// Every selected database complete; false for a run that could not list
  /// or select its databases, or that was terminated.
  bool success = false;
  Timestamp started{};
  Timestamp ended{};
  std::uint64_t complete_databases = 0;
  std::uint64_t incomplete_databases = 0;
  std::uint64_t documents_saved = 0;
  std::uint64_t bytes_written = 0;
};

/// The new file text: `previous` (the old file's text, "" when there was
/// none) with the run's samples replaced. dravik_last_success_timestamp_seconds
/// is the run's end when it succeeded, else the previous file's value for
/// the same job and shard, else 0 (never succeeded).
std::string render_metrics(std::string_view previous, const RunMetrics& run);

/// Reads `path` (a missing file counts as empty), renders, and replaces it
/// through a temporary file in the same directory (mode 0644: the collector
/// usually runs as another user). Errors carry the system's text and the
/// path.
Status write_metrics_file(const std::filesystem::path& path, const RunMetrics& run);

}  // namespace dravik
