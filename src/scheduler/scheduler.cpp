/*
 * Turns the enabled jobs of a configuration into timer entries, then serves them from one loop
 * that sleeps until the earliest next instant and launches the entries due at it one after
 * another. Instants are computed from `reference`, the last instant served, and not from the
 * clock, so those that pass during a long launch are served late instead of being dropped. The
 * loop's state is local to run(), and the entries stay in the order from_config put them in, since
 * that state is indexed by position.
 */
#include "scheduler/scheduler.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>


#include "log/log.h"
#include "util/duration.h"
#include "scheduler/text.h"

namespace dravik {

namespace asio = boost::asio;
using std::chrono::nanoseconds;
using std::chrono::seconds;

namespace {

constexpr std::string_view kNoDelay = "0s";

// Asio adds a wait to the steady clock's now, which must not overflow; longer
// waits are served in slices of this length.

// Adds whole seconds, saturating at the end of the calendar range, so that no
// arithmetic on instants can overflow however long the process lives.
UtcInstant add_secs(UtcInstant t, std::uint64_t secs) {
  const UtcInstant last = last_calendar_instant();
  // Keeps the room below from being negative, which the cast to unsigned relies on.
  if (t >= last) return last;
  const auto room = std::chrono::duration_cast<seconds>(last - t).count();
  // The room is cut to whole seconds: with 10.5 seconds left it is 10, so adding 10 already gives
  // the last instant and adding 9 still adds normally. Below this line the count fits a signed
  // 64-bit value.
  if (secs >= static_cast<std::uint64_t>(room)) return last;
  return t + seconds(static_cast<std::int64_t>(secs));
}

// Parses an OnBootSec/OnUnitActiveSec value; durations beyond the calendar
// range count as invalid.
std::optional<std::uint64_t> timer_duration(std::string_view value) {
  auto secs = parse_duration_secs(value);
  if (!secs || *secs > kMaxTimerDurationSecs) return std::nullopt;
  return secs;
}

}  // namespace

// Takes the delay from the clock reading instead of a random generator: whole seconds plus the
// nanosecond fraction, modulo the maximum. With a maximum of 10 seconds, a clock at 100 s and 7 ns
// gives 107 % 10 = 7. The result stays below the maximum, and text that does not parse means no
// delay.
std::uint64_t randomized_delay_secs(std::string_view text, UtcInstant wall_clock) {
  if (text == kNoDelay) return 0;
  const std::optional<std::uint64_t> max = parse_duration_secs(text);
  // A zero maximum must leave here, as it would be the divisor below.
  if (!max || *max == 0) return 0;
  const nanoseconds since_epoch = wall_clock.time_since_epoch();
  // A negative time would wrap to a huge value in the unsigned casts.
  if (since_epoch < nanoseconds::zero()) return 0;
  const auto secs = std::chrono::duration_cast<seconds>(since_epoch);
  const auto nanos = static_cast<std::uint64_t>((since_epoch - secs).count());
  return (static_cast<std::uint64_t>(secs.count()) + nanos) % *max;
}

// A job with a missing scheduler or an invalid value is logged and skipped, so one bad job does
// not stop the others. An error is returned only when no entry is left.
Result<CronScheduler> CronScheduler::from_config(const Config& config, LaunchOperation launch) {
  std::vector<JobScheduleEntry> entries;
  for (const auto& [job_name, job] : config.jobs) {
    if (!job.enabled) continue;
    const Scheduler* timer = config.scheduler.get(job.scheduler);
    if (timer == nullptr) {
      DLOG_WARN("app", "job references missing scheduler, skipping", log::f("job", job_name),
                log::f("scheduler", job.scheduler));
      continue;
    }
    const std::string_view value = scheduler_text::trim(timer->value);
    // The BootTimer is a placeholder: each branch that reaches push_back replaces it with the
    // parsed timer.
    JobScheduleEntry entry{BootTimer{}, job_name, timer->randomized_delay_sec};
    if (timer->type == "OnCalendar") {
      auto schedule = parse_cron(value);
      if (!schedule) {
        DLOG_WARN("app", "skipping invalid cron expression", log::f("job", job_name),
                  log::f("scheduler", job.scheduler), log::f("value", value),
                  log::f("error", schedule.error().message()));
        continue;
      }
      entry.kind = std::move(*schedule);
    } else if (timer->type == "OnBootSec") {
      const auto delay = timer_duration(value);
      if (!delay) {
        DLOG_WARN("app", "OnBootSec: invalid duration, skipping", log::f("job", job_name),
                  log::f("scheduler", job.scheduler), log::f("value", value));
        continue;
      }
      entry.kind = BootTimer{*delay};
    } else if (timer->type == "OnUnitActiveSec") {
      const auto interval = timer_duration(value);
      if (!interval) {
        DLOG_WARN("app", "OnUnitActiveSec: invalid duration, skipping", log::f("job", job_name),
                  log::f("scheduler", job.scheduler), log::f("value", value));
        continue;
      }
      entry.kind = UnitActiveTimer{*interval};
    } else {
      continue;
    }
    entries.push_back(std::move(entry));
  }
  if (entries.empty()) return Error::invalid_data(std::string(kNoSchedulableJobs));
  return CronScheduler(std::move(entries), std::move(launch));
}

// `start` is taken anew on each call, so boot delays and first intervals count from the moment
// run() begins.
asio::awaitable<void> CronScheduler::run(Clock& clock) {
  const UtcInstant start = clock.utc_now();
  UtcInstant reference = start;
  // Per-entry state, indexed like entries_ (job names are unique keys, so an
  // entry stands for its job): boot timers that fired, and the next instant
  // of each unit-active timer.
  std::vector<bool> boot_done(entries_.size(), false);
  std::vector<UtcInstant> unit_active_next(entries_.size(), start);
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (const auto* unit = std::get_if<UnitActiveTimer>(&entries_[i].kind)) {
      unit_active_next[i] = add_secs(start, unit->interval_secs);
    }
  }

  // Gives the entry's next instant as seen from `reference`, or nullopt when it will not fire
  // again. Calendar entries look strictly after `reference`, so the instant just served does not
  // come back.
  const auto next_instant = [&](size_t i) -> std::optional<UtcInstant> {
    const JobScheduleEntry& entry = entries_[i];
    if (const auto* calendar = std::get_if<CronSchedule>(&entry.kind)) return calendar->next_after(reference);
    if (const auto* boot = std::get_if<BootTimer>(&entry.kind)) {
      // A boot instant is fixed at start plus delay and does not move with `reference`; without
      // this flag it would stay the earliest forever.
      if (boot_done[i]) return std::nullopt;
      return add_secs(start, boot->delay_secs);
    }
    const auto& unit = std::get<UnitActiveTimer>(entry.kind);
    if (unit_active_next[i] <= reference) unit_active_next[i] = add_secs(reference, unit.interval_secs);
    return unit_active_next[i];
  };

  DLOG_INFO("app", "scheduler started, waiting for upcoming events", log::f("count", entries_.size()));

  for (size_t i = 0; i < entries_.size(); ++i) {
    const auto next = next_instant(i);
    if (!next) continue;
    const JobScheduleEntry& entry = entries_[i];
    const char* message = std::holds_alternative<CronSchedule>(entry.kind) ? "scheduled job next fire"
                          : std::holds_alternative<BootTimer>(entry.kind) ? "OnBootSec next fire"
                                                                          : "OnUnitActiveSec next fire";
    if (entry.randomized_delay == kNoDelay) {
      DLOG_INFO("app", message, log::f("job", entry.job_name), log::f("next", format_utc_instant(*next)));
    } else {
      DLOG_INFO("app", message, log::f("job", entry.job_name), log::f("next", format_utc_instant(*next)),
                log::f("random_delay_up_to", entry.randomized_delay));
    }
  }

  std::vector<size_t> due;
  for (;;) {
    std::optional<UtcInstant> earliest;
    due.clear();
    for (size_t i = 0; i < entries_.size(); ++i) {
      const auto next = next_instant(i);
      if (!next) continue;
      if (!earliest || *next < *earliest) {
        // An earlier instant throws away the ties gathered so far. For instants 5, 3, 3 the due
        // list goes from {0} to {1} to {1, 2}.
        earliest = next;
        due.assign(1, i);
      } else if (*next == *earliest) {
        due.push_back(i);
      }
    }
    // Reached once every boot timer has fired and no calendar entry has an instant left; a single
    // unit-active entry keeps the loop going.
    if (!earliest) {
      DLOG_INFO("app", "scheduler finishing: no OnCalendar or OnUnitActiveSec timers and all OnBootSec completed");
      co_return;
    }

    const UtcInstant due_at = *earliest;
    const nanoseconds wait = due_at - clock.utc_now();
    if (wait > nanoseconds::zero()) co_await clock.async_sleep_for(wait);
    // Set to the due instant, not to the current time. If a minutely job fires at 10:00:00 and its
    // launch takes 150 seconds, 10:01 and 10:02 are then served without a wait, and the loop
    // sleeps until 10:03.
    reference = due_at;

    // All due entries move on before the first launch, because a launch may ask for its next
    // firing and must not get the instant being served. Intervals count from the due instant, so a
    // slow launch does not shift them.
    for (size_t i : due) {
      if (std::holds_alternative<BootTimer>(entries_[i].kind)) boot_done[i] = true;
      if (const auto* unit = std::get_if<UnitActiveTimer>(&entries_[i].kind)) {
        unit_active_next[i] = add_secs(due_at, unit->interval_secs);
      }
    }

    // The log line below carries the planned instant, without the random delay.
    const std::string next_text = format_utc_instant(due_at);
    for (size_t i : due) {
      const JobScheduleEntry& entry = entries_[i];
      // Reads the clock again for each job. Launches are awaited in turn, so a later job's delay
      // starts only after the launch before it has completed.
      const std::uint64_t delay = randomized_delay_secs(entry.randomized_delay, clock.utc_now());
      if (delay > 0) {
        DLOG_DEBUG("app", "applying random delay before fire", log::f("job", entry.job_name),
                   log::f("delay_secs", delay));
        // The delay is below the seconds since the epoch plus one billion,
        // far inside the range of a nanosecond wait; the cap only keeps that so.
        co_await clock.async_sleep_for(seconds(static_cast<std::int64_t>(std::min(delay, kMaxTimerDurationSecs))));
      }
      DLOG_INFO("app", "scheduler firing", log::f("job", entry.job_name), log::f("next", next_text));
      // The launch operation owns the run's outcome; should one throw anyway,
      // the fault ends that run, not the process's main loop.
      NextFiringQuery next_firing = [&next_instant, i]() { return next_instant(i); };
      try {
        co_await launch_(entry.job_name, next_firing);
      } catch (const std::exception& e) {
        DLOG_ERROR("app", "job launch failed", log::f("job", entry.job_name), log::f("error", e.what()));
      }
    }
  }
}

}  // namespace dravik
