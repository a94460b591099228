/*
 * Runs one task of a job from start to report. async_run_job stamps the start, spawns the task,
 * waits for it, and turns the result into an outcome, counts or an error. It then logs the run
 * and, if asked, writes a metrics file. A failed task or metrics write ends up in the report or
 * the log and is not returned as an error.
 */
#include "task/job_run.h"

#include <cstdlib>

#include "log/log.h"
#include "task/metrics_file.h"
#include "util/blocking_threads.h"

namespace dravik {

namespace {

std::string whole_seconds_text(Timestamp from, Timestamp to) {
  // Fractions are cut, so 2.9 seconds give "2". A clock set back during the run would give a
  // negative length, which is shown as 0.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
  return std::to_string(std::max<std::int64_t>(secs, 0));
}

// The order matters: a terminated run is reported as such even when it also left databases
// incomplete.
RunOutcome outcome_of(const Result<TaskOutcome>& joined) {
  if (!joined) return RunOutcome::Failed;
  if (joined->terminated) return RunOutcome::Terminated;
  return joined->incomplete_databases > 0 ? RunOutcome::Incomplete : RunOutcome::Complete;
}

void log_run_finished(const std::string& task_id, const std::string& job_name, const RunReport& report,
                      const std::optional<Timestamp>& next) {
  const TaskOutcome& c = report.counts;
  DLOG_INFO("app", "run finished", log::f("task_id", task_id), log::f("job_name", job_name),
            log::f("outcome", run_outcome_word(report.outcome)),
            log::f("duration_secs", whole_seconds_text(report.started, report.ended)),
            log::f("complete_databases", c.complete_databases()),
            log::f("incomplete_databases", c.incomplete_databases), log::f("documents", c.documents_saved),
            log::f("bytes", c.bytes_written), log::f("next_firing", next ? format_rfc3339(*next) : "none"));
}

}  // namespace

const char* run_outcome_word(RunOutcome outcome) noexcept {
  switch (outcome) {
    case RunOutcome::Complete: return "complete";
    case RunOutcome::Incomplete: return "incomplete";
    case RunOutcome::Terminated: return "terminated";
    case RunOutcome::Failed: return "failed";
  }
  // Reached only by a value outside the enum. With no default in the switch, compilers can warn
  // when a new outcome lacks a word.
  return "failed";
}

// An unusable shard setting is an error, while an empty metrics variable counts as unset.
Result<RunSettings> run_settings_from_environment() {
  auto shard = shard_from_environment();
  if (!shard) return std::move(shard).error();
  RunSettings settings;
  settings.shard = *shard;
  if (const char* metrics = std::getenv(kMetricsFileEnv); metrics != nullptr && *metrics != '\0') {
    settings.metrics_file = std::filesystem::path(metrics);
  }
  return settings;
}

boost::asio::awaitable<RunReport> async_run_job(boost::asio::any_io_executor executor, Task task,
                                                RunSettings settings, NextFiring next_firing) {
  RunReport report;
  // The clock, job name and task id are copied out now because `task` is moved into the spawned
  // task below, and they are needed after it ends.
  const std::shared_ptr<Clock> clock = task.clock ? task.clock : system_clock();
  const std::string job_name = task.job_name;
  const std::string task_id = task.task_id.to_string();
  report.started = clock->utc_now();
  task.shard = settings.shard;
  // The task gets the same instant as the report, so the two cannot differ by a second clock
  // reading.
  task.started = report.started;
  TaskHandle handle = Task::spawn(executor, std::move(task));
  Result<TaskOutcome> joined = co_await TaskHandle::join(std::move(handle));
  report.ended = clock->utc_now();
  report.outcome = outcome_of(joined);
  if (joined) {
    // After a failed join the counts keep their defaults, and the log line and metrics below use
    // those.
    report.counts = *joined;
  } else {
    report.error = joined.error();
  }
  // Asked after the run has ended, so a long run does not give a time worked out at its start. An
  // empty function gives "none" in the log.
  const std::optional<Timestamp> next = next_firing ? next_firing() : std::nullopt;
  log_run_finished(task_id, job_name, report, next);

  if (settings.metrics_file) {
    // Values are matched by position: swapping the two times or two of the counts could still
    // compile, so keep the order of RunMetrics.
    RunMetrics metrics{job_name,
                       settings.shard,
                       report.outcome == RunOutcome::Complete,
                       report.started,
                       report.ended,
                       report.counts.complete_databases(),
                       report.counts.incomplete_databases,
                       report.counts.documents_saved,
                       report.counts.bytes_written};
    // A small file, but a write, a close and a rename all may wait on the
    // disk: not on a thread that serves the network.
    BlockingThreads files(1);
    // The lambda owns its path and metrics, so the worker thread touches nothing of this
    // coroutine's frame.
    auto write = [path = *settings.metrics_file, metrics = std::move(metrics)] {
      return write_metrics_file(path, metrics);
    };
    Status written = co_await files.async_run(std::move(write));
    if (!written.ok()) {
      // A warning is enough here: the backup's outcome is already settled and the report is
      // returned unchanged.
      DLOG_WARN("app", "metrics file not written", log::f("job_name", job_name),
                log::f("error", written.error().message()));
    }
  }
  co_return report;
}

}  // namespace dravik
