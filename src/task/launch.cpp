#include "task/launch.h"

#include <cstdlib>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "log/log.h"
#include "task/metrics_file.h"
#include "task/run_log_retention.h"
#include "task/status.h"
#include "util/async_mutex.h"
#include "util/blocking_threads.h"
#include "util/url.h"
#include "util/uuid.h"

namespace dravik {

namespace asio = boost::asio;

namespace {

std::string whole_seconds_text(Timestamp from, Timestamp to) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
  return std::to_string(std::max<std::int64_t>(secs, 0));
}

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
  return "failed";
}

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
  const std::shared_ptr<Clock> clock = task.clock ? task.clock : system_clock();
  const std::string job_name = task.job_name;
  const std::string task_id = task.task_id.to_string();
  report.started = clock->utc_now();
  task.shard = settings.shard;
  task.started = report.started;
  TaskHandle handle = Task::spawn(executor, std::move(task));
  Result<TaskOutcome> joined = co_await TaskHandle::join(std::move(handle));
  report.ended = clock->utc_now();
  report.outcome = outcome_of(joined);
  if (joined) {
    report.counts = *joined;
  } else {
    report.error = joined.error();
  }
  const std::optional<Timestamp> next = next_firing ? next_firing() : std::nullopt;
  log_run_finished(task_id, job_name, report, next);

  if (settings.metrics_file) {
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
    auto write = [path = *settings.metrics_file, metrics = std::move(metrics)] {
      return write_metrics_file(path, metrics);
    };
    Status written = co_await files.async_run(std::move(write));
    if (!written.ok()) {
      DLOG_WARN("app", "metrics file not written", log::f("job_name", job_name),
                log::f("error", written.error().message()));
    }
  }
  co_return report;
}

asio::awaitable<Result<ProcessSetup>> async_set_up_process(std::string config_path, std::string secrets_path) {
  // Opt-in settings of every run, checked before either file is read: a bad
  // one stops the program as a bad file does.
  auto settings = run_settings_from_environment();
  if (!settings) co_return std::move(settings).error();

  // The loaders' texts say what is wrong and where inside the file; which of
  // the two files it is, only this level knows.
  auto secrets = load_secrets_file(secrets_path);
  if (!secrets) co_return Error::invalid_data(fmt::format("secrets file {}: {}", secrets_path, secrets.error().message()));

  auto config = Config::from_yaml_file(config_path, *secrets);
  if (!config) co_return Error::invalid_data(fmt::format("configuration file {}: {}", config_path, config.error().message()));

  ProcessSetup process;
  process.settings = std::move(*settings);
  process.config = *config;
  // The one real clock of the process, and the factory of real destinations;
  // everything below reads time and opens stores through them.
  process.clock = system_clock();
  process.stores = url_object_store_factory(process.clock);

  auto built_engine = build_template_engine(*config, process.clock);
  if (!built_engine) co_return std::move(built_engine).error();
  process.templates = std::move(*built_engine);

  process.shared_secrets = std::make_shared<AsyncGuarded<Secrets>>(std::move(*secrets));
  process.shared_config = std::make_shared<AsyncGuarded<Config>>(std::move(*config));

  if (auto proxy = find_proxy_variable()) {
    // Not redact_url: curl reads proxy values that are no URL at all
    // ("user:pass@host:3128"), and a password may hold "/", "#" or "?".
    DLOG_INFO("app", "HTTP proxy enabled", log::f("var", proxy->first), log::f("value", strip_user_info(proxy->second)));
  }

  auto executor = co_await asio::this_coro::executor;
  process.registries = RouterRegistries::create();
  auto [router_sender, router_handle] = router::spawn(executor, process.registries, kRouterChannelCapacity);
  process.router = std::move(router_sender);
  process.router_handle = std::move(router_handle);
  process.state_root = state_root_from_environment();
  co_return process;
}

asio::awaitable<Result<TaskOutcome>> async_launch_job(const ProcessSetup& process, std::string job_name,
                                                      NextFiring next_firing) {
  auto executor = co_await asio::this_coro::executor;
  Task task{job_name,           process.shared_config, process.shared_secrets, Uuid::new_v4(),
            process.router,     process.registries,    process.templates,      process.clock,
            process.stores,     process.state_root};
  RunReport report = co_await async_run_job(executor, std::move(task), process.settings, std::move(next_firing));
  Result<TaskOutcome> outcome = report.error ? Result<TaskOutcome>(std::move(*report.error))
                                             : Result<TaskOutcome>(std::move(report.counts));
  if (const auto days = process.config.general.run_log_retention_days) {
    const std::size_t removed = prune_run_logs(process.state_root, std::chrono::hours(24) * *days,
                                               std::filesystem::file_time_type::clock::now());
    if (removed > 0) {
      DLOG_INFO("app", "old run logs removed", log::f("directories", removed), log::f("older_than_days", *days));
    }
  }
  co_return outcome;
}

std::optional<std::pair<std::string, std::string>> find_proxy_variable() {
  for (const char* name : {"HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy"}) {
    if (const char* value = std::getenv(name)) return std::make_pair(std::string(name), std::string(value));
  }
  return std::nullopt;
}

}  // namespace dravik
