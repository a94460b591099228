// The job scheduler: turns the enabled jobs of a configuration into timers
// and runs the process's main loop, which fires due jobs one at a time.
//
// Timers are named after systemd's: OnCalendar (a cron expression, see
// cron.h), OnBootSec (once, a delay after the loop started) and
// OnUnitActiveSec (every interval, counted from the instant the job last
// became due). Each firing may be postponed by a clock-derived delay bounded
// by the entry's RandomizedDelaySec.
//
//   auto scheduler = CronScheduler::from_config(config, launch);
//   if (!scheduler) return fail(scheduler.error().message());
//   co_await scheduler->run(*system_clock());   // returns when no timer can fire any more
//
// Thread-safety: a CronScheduler is used by one coroutine at a time; run()
// is strictly sequential and calls the launch operation for one job at a
// time, waiting for it to finish before it looks at the clock again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.h"
#include "scheduler/cron.h"
#include "util/clock.h"
#include "util/error.h"

namespace dravik {

/// A one-shot delay after the loop starts, in whole seconds.
struct BootTimer {
  std::uint64_t delay_secs = 0;
  bool operator==(const BootTimer&) const = default;
};

/// A repeating interval in whole seconds, counted from the last due instant.
struct UnitActiveTimer {
  std::uint64_t interval_secs = 0;
  bool operator==(const UnitActiveTimer&) const = default;
};

/// One scheduled job: its timer, its name in the configuration's job list,
/// and its RandomizedDelaySec text exactly as configured (parsed at each
/// firing).
struct JobScheduleEntry {
  std::variant<CronSchedule, BootTimer, UnitActiveTimer> kind;
  std::string job_name;
  std::string randomized_delay;
  bool operator==(const JobScheduleEntry&) const = default;
};

/// When the job being launched fires next, as the loop sees it once the
/// run has ended; nullopt when it never fires again. Valid only while the
/// launch operation runs.
using NextFiringQuery = std::function<std::optional<Timestamp>()>;

/// Starts one run of the named job and completes when the run has ended.
/// It owns the outcome: whatever happens to the run, it returns normally.
using LaunchOperation =
    std::function<boost::asio::awaitable<void>(std::string job_name, NextFiringQuery next_firing)>;

/// The longest OnBootSec/OnUnitActiveSec duration accepted (200 years). A
/// longer one would put its instant beyond the end of the calendar range
/// (cron.h: kMaxCronYear), so it is refused like an invalid duration.
inline constexpr std::uint64_t kMaxTimerDurationSecs = 200ull * 146097 * 86400 / 400;

/// The error text when no job could be scheduled.
inline constexpr std::string_view kNoSchedulableJobs =
    "no enabled jobs with valid scheduler (OnCalendar, OnBootSec, or OnUnitActiveSec) in config";

class CronScheduler {
 public:
  /// Builds one entry per enabled job whose scheduler entry is usable, in the
  /// order the job collection yields them; logs a WARN (target "app") for a
  /// job naming a missing scheduler or holding an unusable value, and skips
  /// disabled jobs and unknown timer types silently. Keeps nothing else from
  /// `config`. Fails with an invalid-data error (kNoSchedulableJobs) when no
  /// entry was built.
  static Result<CronScheduler> from_config(const Config& config, LaunchOperation launch);

  const std::vector<JobScheduleEntry>& entries() const noexcept { return entries_; }

  /// The main loop: waits for the earliest timer, fires the jobs due at that
  /// instant in entry order (each after its randomized delay, each waiting
  /// for its run to end), and repeats; completes when no timer can fire any
  /// more. Never fails. `clock` and this scheduler must outlive the operation.
  boost::asio::awaitable<void> run(Clock& clock);

 private:
  CronScheduler(std::vector<JobScheduleEntry> entries, LaunchOperation launch)
      : entries_(std::move(entries)), launch_(std::move(launch)) {}

  std::vector<JobScheduleEntry> entries_;
  LaunchOperation launch_;
};

/// The randomized delay of one firing: none (0) when `text` is exactly "0s",
/// does not parse, or parses to 0; otherwise, with M its whole seconds,
/// (whole seconds since the Unix epoch + the nanoseconds of the second) of
/// `wall_clock` modulo M, so always below M. A clock before the epoch gives 0.
std::uint64_t randomized_delay_secs(std::string_view text, UtcInstant wall_clock);

}  // namespace dravik
