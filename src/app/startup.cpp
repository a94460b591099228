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

#include "http/client.h"
#include "log/log.h"
#include "task/launch.h"
#include "scheduler/scheduler.h"
#include "util/runtime.h"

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

  auto process = co_await async_set_up_process(std::move(config_path), std::move(secrets_path));
  if (!process) co_return fail(process.error().message());
  const ProcessSetup& shared = *process;

  // Each firing runs one task and waits for it; its outcome is only reported,
  // so a failed run never stops the scheduler.
  LaunchOperation launch = [&shared](std::string job_name, NextFiringQuery next_firing) -> asio::awaitable<void> {
    (void)co_await async_launch_job(shared, std::move(job_name), std::move(next_firing));
  };
  auto scheduler = CronScheduler::from_config(shared.config, std::move(launch));
  if (!scheduler) co_return fail(scheduler.error().message());
  co_await scheduler->run(*shared.clock);

  co_return 0;
}

}  // namespace

std::string version_line() { return fmt::format("dravik {} (git commit: {})", DRAVIK_VERSION, kGitRevision); }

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

  // An escaped exception is a fault of one task; the runtime goes on.
  Runtime runtime(std::max(1u, std::thread::hardware_concurrency()), [](std::string_view what) {
    std::fputs(fmt::format("dravik: task ended abnormally: {}\n", what).c_str(), stderr);
  });

  int status = 1;
  try {
    status = asio::co_spawn(runtime.executor(), startup(args[1], args[2]), asio::use_future).get();
  } catch (const std::exception& e) {
    status = fail(e.what());
  }
  // Nothing sends after this point; a request still running (a cancelled
  // task's) is abandoned with the runtime rather than completed into it.
  http::stop_transfers();
  runtime.stop();
  std::fflush(stdout);
  return status;
}

}  // namespace dravik
