#include "app/startup.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "log/log.h"
#include "config/config.h"
#include "http/client.h"
#include "task/router.h"
#include "task/job_run.h"
#include "task/task.h"
#include "util/async_mutex.h"
#include "scheduler/scheduler.h"
#include "target/object_store.h"
#include "template/engine.h"
#include "util/clock.h"
#include "util/url.h"

namespace dravik {

extern const char* const kGitRevision;

namespace asio = boost::asio;

namespace {

void print_usage(std::string_view program) {
  std::fputs(fmt::format("Usage: {} <config.yaml> <secrets.yaml>\n", program).c_str(), stderr);
  std::fputs(fmt::format("       {} --version  show version and git commit\n", program).c_str(), stderr);
}

int fail(const std::string& text) {
  std::fputs(fmt::format("Error: {}\n", text).c_str(), stderr);
  return 1;
}

// Everything after the argument check runs here, on the runtime's main task.
asio::awaitable<int> startup(std::string config_path, std::string secrets_path) {
  log::init();

  // Opt-in settings of every run, checked before either file is read: a bad
  // one stops the program as a bad file does.
  auto settings = run_settings_from_environment();
  if (!settings) co_return fail(settings.error().message());

  // The loaders' texts say what is wrong and where inside the file; which of
  // the two files it is, only this level knows.
  auto secrets = load_secrets_file(secrets_path);
  if (!secrets) co_return fail(fmt::format("secrets file {}: {}", secrets_path, secrets.error().message()));

  auto config = Config::from_yaml_file(config_path, *secrets);
  if (!config) co_return fail(fmt::format("configuration file {}: {}", config_path, config.error().message()));

  Config scheduler_config = *config;

  // The one real clock of the process, and the factory of real destinations;
  // everything below reads time and opens stores through them.
  const std::shared_ptr<Clock> clock = system_clock();
  const std::shared_ptr<const ObjectStoreFactory> stores = url_object_store_factory(clock);

  auto built_engine = build_template_engine(*config, clock);
  if (!built_engine) co_return fail(built_engine.error().message());
  SharedTemplateEngine template_engine = std::move(*built_engine);

  auto shared_secrets = std::make_shared<AsyncGuarded<Secrets>>(std::move(*secrets));
  auto shared_config = std::make_shared<AsyncGuarded<Config>>(std::move(*config));

  if (auto proxy = find_proxy_variable()) {
    // Not redact_url: curl reads proxy values that are no URL at all
    // ("user:pass@host:3128"), and a password may hold "/", "#" or "?".
    DLOG_INFO("app", "HTTP proxy enabled", log::f("var", proxy->first), log::f("value", strip_user_info(proxy->second)));
  }

  auto executor = co_await asio::this_coro::executor;
  RouterRegistries registries = RouterRegistries::create();
  auto [router_sender, router_handle] = router::spawn(executor, registries, kRouterChannelCapacity);

  // Each firing runs one task and waits for it; its outcome is only reported,
  // so a failed run never stops the scheduler.
  LaunchOperation launch = [executor, registries, router_sender = router_sender, shared_config, shared_secrets,
                            template_engine, clock, stores, settings = *settings](
                               std::string job_name, NextFiringQuery next_firing) -> asio::awaitable<void> {
    Task task{job_name,        shared_config, shared_secrets, Uuid::new_v4(), router_sender,
              registries,      template_engine, clock,        stores,         state_root_from_environment()};
    (void)co_await async_run_job(executor, std::move(task), settings, std::move(next_firing));
  };
  auto scheduler = CronScheduler::from_config(scheduler_config, std::move(launch));
  if (!scheduler) co_return fail(scheduler.error().message());
  co_await scheduler->run(*clock);

  co_return 0;
}

}  // namespace

std::string version_line() { return fmt::format("dravik {} (git commit: {})", DRAVIK_VERSION, kGitRevision); }

std::optional<std::pair<std::string, std::string>> find_proxy_variable() {
  for (const char* name : {"HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy"}) {
    if (const char* value = std::getenv(name)) return std::make_pair(std::string(name), std::string(value));
  }
  return std::nullopt;
}

int run_process(int argc, char** argv) {
  // A closed standard output must cost log lines, not the process.
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  const std::string program = args.empty() ? std::string("dravik") : args[0];

  if (args.size() == 2 && (args[1] == "-V" || args[1] == "--version")) {
    std::fputs((version_line() + "\n").c_str(), stdout);
    std::fflush(stdout);
    return 0;
  }
  if (args.size() != 3) {
    print_usage(program);
    return 1;
  }

  asio::io_context runtime;
  auto work = asio::make_work_guard(runtime);
  const unsigned thread_count = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  threads.reserve(thread_count);
  for (unsigned i = 0; i < thread_count; ++i) {
    threads.emplace_back([&runtime] {
      for (;;) {
        try {
          runtime.run();
          return;
        } catch (const std::exception& e) {
          // An escaped exception is a fault of one task; the runtime goes on.
          std::fputs(fmt::format("dravik: task ended abnormally: {}\n", e.what()).c_str(), stderr);
        }
      }
    });
  }

  int status = 1;
  try {
    status = asio::co_spawn(runtime, startup(args[1], args[2]), asio::use_future).get();
  } catch (const std::exception& e) {
    status = fail(e.what());
  }
  // Nothing sends after this point; a request still running (a cancelled
  // task's) is abandoned with the runtime rather than completed into it.
  http::stop_transfers();
  work.reset();
  runtime.stop();
  for (auto& t : threads) t.join();
  std::fflush(stdout);
  return status;
}

}  // namespace dravik
