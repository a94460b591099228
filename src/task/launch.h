// What a process builds once from its two files and shares with every run,
// and one firing of one job over it. The worker's scheduler fires through
// async_launch_job, and so does dravik-run: a run started by hand writes the
// same logs, files and summaries as a timer's.
//
// A ProcessSetup is built once on the startup path and read, never changed,
// by every run; async_launch_job may be called from any coroutine of the
// runtime that built it, one run at a time.
//
// A firing logs the run's last line ("run finished": outcome, duration,
// databases, documents, bytes and the next firing) and, when a metrics file
// is set, replaces the job's metrics in it (async_run_job). The run settings
// come from the environment once, at start-up, so a bad value stops the
// program before any run.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "config/config.h"
#include "target/object_store.h"
#include "task/router.h"
#include "task/shard.h"
#include "task/task.h"
#include "template/engine.h"
#include "util/clock.h"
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

struct ProcessSetup {
  /// A copy of the loaded configuration, for the scheduler and for reading
  /// settings outside a run.
  Config config;
  SharedConfig shared_config;
  SharedSecrets shared_secrets;
  SharedTemplateEngine templates;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<const ObjectStoreFactory> stores;
  RouterRegistries registries;
  Sender<RouterMessage> router;
  /// Kept, never awaited: the router ends with the runtime.
  router::RouterHandle router_handle;
  std::filesystem::path state_root;
  /// The shard and metrics settings every run of the process shares.
  RunSettings settings;
};

/// Startup from the run settings on (run_settings_from_environment: a bad
/// shard setting fails first, naming its variable), then the secrets file:
/// loads it and the configuration, builds
/// the template engine, reports a proxy variable (INFO "HTTP proxy enabled")
/// and starts the router on the caller's executor. Fails with the text the
/// worker prints after "Error: ": "secrets file <path>: ...",
/// "configuration file <path>: ..." or the engine builder's text.
boost::asio::awaitable<Result<ProcessSetup>> async_set_up_process(std::string config_path, std::string secrets_path);

/// One firing of `job_name`: a fresh task id, async_run_job with the
/// process's settings (its end line, its metrics), and the pruning of old
/// run logs. Returns the run's outcome, or the error of a failed preparation
/// or an abnormal end. `next_firing` (empty: none) is told in the end line.
boost::asio::awaitable<Result<TaskOutcome>> async_launch_job(const ProcessSetup& process, std::string job_name,
                                                             NextFiring next_firing = {});

/// The first proxy variable set (HTTPS_PROXY, HTTP_PROXY, https_proxy,
/// http_proxy, in that order; empty counts as set), as (name, value), or nullopt.
std::optional<std::pair<std::string, std::string>> find_proxy_variable();

}  // namespace dravik
