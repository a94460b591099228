// What a process builds once from its two files and shares with every run,
// and one firing of one job over it. The worker's scheduler fires through
// async_launch_job, and so does dravik-run: a run started by hand writes the
// same logs, files and summaries as a timer's.
//
// A ProcessSetup is built once on the startup path and read, never changed,
// by every run; async_launch_job may be called from any coroutine of the
// runtime that built it, one run at a time.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/config.h"
#include "target/object_store.h"
#include "task/router.h"
#include "task/task.h"
#include "template/engine.h"
#include "util/clock.h"
#include "util/error.h"

namespace dravik {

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
};

/// Startup from the secrets file on: loads it and the configuration, builds
/// the template engine, reports a proxy variable (INFO "HTTP proxy enabled")
/// and starts the router on the caller's executor. Fails with the text the
/// worker prints after "Error: ": "secrets file <path>: ...",
/// "configuration file <path>: ..." or the engine builder's text.
boost::asio::awaitable<Result<ProcessSetup>> async_set_up_process(std::string config_path, std::string secrets_path);

/// One firing of `job_name`: a fresh task id, Task::spawn, and the wait for
/// its end. Returns the run's outcome, or the error of a failed preparation
/// or an abnormal end.
boost::asio::awaitable<Result<TaskOutcome>> async_launch_job(const ProcessSetup& process, std::string job_name);

/// The first proxy variable set (HTTPS_PROXY, HTTP_PROXY, https_proxy,
/// http_proxy, in that order; empty counts as set), as (name, value), or nullopt.
std::optional<std::pair<std::string, std::string>> find_proxy_variable();

}  // namespace dravik
