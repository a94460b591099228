#include "task/launch.h"

#include <cstdlib>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "log/log.h"
#include "task/run_log_retention.h"
#include "task/status.h"
#include "util/async_mutex.h"
#include "util/url.h"
#include "util/uuid.h"

namespace dravik {

namespace asio = boost::asio;

asio::awaitable<Result<ProcessSetup>> async_set_up_process(std::string config_path, std::string secrets_path) {
  // The loaders' texts say what is wrong and where inside the file; which of
  // the two files it is, only this level knows.
  auto secrets = load_secrets_file(secrets_path);
  if (!secrets) co_return Error::invalid_data(fmt::format("secrets file {}: {}", secrets_path, secrets.error().message()));

  auto config = Config::from_yaml_file(config_path, *secrets);
  if (!config) co_return Error::invalid_data(fmt::format("configuration file {}: {}", config_path, config.error().message()));

  ProcessSetup process;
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

asio::awaitable<Result<TaskOutcome>> async_launch_job(const ProcessSetup& process, std::string job_name) {
  auto executor = co_await asio::this_coro::executor;
  Task task{job_name,           process.shared_config, process.shared_secrets, Uuid::new_v4(),
            process.router,     process.registries,    process.templates,      process.clock,
            process.stores,     process.state_root};
  TaskHandle handle = Task::spawn(executor, std::move(task));
  Result<TaskOutcome> outcome = co_await TaskHandle::join(std::move(handle));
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
