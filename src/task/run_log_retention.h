// Keeping the local run logs in check: each run leaves a directory named by
// its task id under the state root, and nothing else removes them. With
// `general.run_log_retention_days` set, the directories older than that are
// removed after each run.
//
// Blocking file-system work; called between runs, never concurrently with
// itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>

namespace dravik {

/// Removes the run directories directly under `state_root` whose last change
/// is more than `max_age` before `now`. Only directories named by a task id
/// (a version-4 UUID in lower-case hyphenated form) are touched: anything
/// else an operator keeps there stays, and a link is never followed. Errors
/// are skipped (a directory that cannot be removed now is tried after the
/// next run). Returns how many directories were removed.
std::size_t prune_run_logs(const std::filesystem::path& state_root, std::chrono::seconds max_age,
                           std::filesystem::file_time_type now);

}  // namespace dravik
