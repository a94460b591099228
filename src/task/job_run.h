// One firing of one job from start to end, as the scheduler's launch
// operation does it, and as anything else that runs a job now must do it to
// behave the same: start the task, wait for it, log the run's last line
// ("run finished": outcome, duration, databases, documents, bytes and the
// next firing) and, when a metrics file is set, replace the job's metrics in
// it.
//
// The settings come from the environment once, at start-up
// (run_settings_from_environment), so a bad value stops the program before
// any run.
//
//   auto settings = run_settings_from_environment();
//   if (!settings) return fail(settings.error().message());
//   RunReport report = co_await async_run_job(executor, std::move(task), *settings, next_firing);
//
// Safe to call from any coroutine; runs of one process should not overlap
// when they share a metrics file.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "task/shard.h"
#include "task/task.h"
#include "util/error.h"
#include "util/time.h"

namespace dravik {

/// The settings every run of a process shares.
struct RunSettings {
  /// DRAVIK_SHARD_COUNT / DRAVIK_SHARD_INDEX; unset: no sharding.
  std::optional<Shard> shard{};
  /// DRAVIK_METRICS_FILE (empty counts as unset); unset: no metrics.
  std::optional<std::filesystem::path> metrics_file{};
};

/// Reads the settings; fails with parse_shard_settings's error (which names
/// the variable) on a bad shard setting.
Result<RunSettings> run_settings_from_environment();

/// When the job fires next, asked once the run has ended; nullopt when it
/// never fires again (or is not scheduled at all).
using NextFiring = std::function<std::optional<Timestamp>()>;

/// How a run ended, for whoever started it.
enum class RunOutcome {
  Complete,    ///< every database it kept was backed up completely
  Incomplete,  ///< it ran to its end with incomplete databases
  Terminated,  ///< stopped before its end
  Failed,      ///< it could not start: configuration, login, listing, destination
};

/// "complete", "incomplete", "terminated" or "failed".
const char* run_outcome_word(RunOutcome outcome) noexcept;

struct RunReport {
  RunOutcome outcome = RunOutcome::Failed;
  Timestamp started{};
  Timestamp ended{};
  /// The task's counts; all zero when the run failed to start.
  TaskOutcome counts;
  /// Why the run could not start (Failed only).
  std::optional<Error> error{};
};

/// Runs `task` with `settings` (its shard is set from them) and reports how
/// it ended. Never fails: a metrics file that cannot be written is one WARN
/// ("metrics file not written"); `next_firing` may be empty.
boost::asio::awaitable<RunReport> async_run_job(boost::asio::any_io_executor executor, Task task,
                                                RunSettings settings, NextFiring next_firing);

}  // namespace dravik
