// dravik-run: one job of a configuration, once, now, through the same code
// path as a timer's firing; the exit status tells how it went. See
// docs/service.md.
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "task/launch.h"
#include "tools/tool_support.h"
#include "util/text.h"

namespace dravik {
namespace {

constexpr const char* kUsage =
    "Usage: dravik-run CONFIG SECRETS JOB\n"
    "\n"
    "Runs the job JOB of the configuration CONFIG (with the secrets file\n"
    "SECRETS) once, now, as the worker runs it when its timer fires: the same\n"
    "log lines (on standard error), run logs, backup objects and summaries.\n"
    "The job runs even when it is disabled or its timer would not fire.\n"
    "\n"
    "Exit status: 0 every selected database was backed up completely; 1 the\n"
    "run ended with incomplete databases or was stopped; 2 the job could not\n"
    "run (configuration, login, destination: a refused or missing AWS\n"
    "credential ends the run at its first write) or a usage error.\n";

// Sorted, so the message for an unknown job lists the names the same way whatever order
// config.jobs is walked in: jobs "b" and "a" give "a, b".
std::string job_names(const Config& config) {
  std::vector<std::string> names;
  for (const auto& [name, job] : config.jobs) names.push_back(name);
  std::sort(names.begin(), names.end());
  return fmt::format("{}", fmt::join(names, ", "));
}

// Returns the exit status as well as printing, so a caller can end with `co_return fail(...)`. The
// text can hold a job name or path from the command line, hence printable().
int fail(const std::string& text) {
  std::fputs(fmt::format("dravik-run: {}\n", printable(text)).c_str(), stderr);
  return tools::kExitAccess;
}

int run(int argc, char** argv) {
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::fputs(kUsage, stdout);
    return tools::kExitOk;
  }
  // argc counts the program's own name, so 4 means exactly three arguments. Help is recognised
  // only when it stands alone: "CONFIG --help" has argc 3 and ends here with status 2.
  if (argc != 4) {
    std::fputs(kUsage, stderr);
    return tools::kExitAccess;
  }
  // The coroutine below captures these by reference; they outlive it because run_on_worker_runtime
  // returns only after the body has finished.
  const std::string config_path = argv[1];
  const std::string secrets_path = argv[2];
  const std::string job = argv[3];
  // The run is the worker's, on the worker's runtime.
  return tools::run_on_worker_runtime("dravik-run", [&]() -> boost::asio::awaitable<int> {
    auto process = co_await async_set_up_process(config_path, secrets_path);
    if (!process) co_return fail(process.error().message());
    // Looked up before the launch, so that a mistyped name is answered with the names that exist.
    if (process->config.jobs.get(job) == nullptr) {
      co_return fail(fmt::format("no job '{}' in {}; its jobs: {}", job, config_path, job_names(process->config)));
    }
    auto outcome = co_await async_launch_job(*process, job);
    if (!outcome) co_return fail(fmt::format("job '{}' could not run: {}", job, outcome.error().message()));
    // The destination refused the run's first writes: nothing of it could be done.
    if (outcome->fatal_error) co_return fail(fmt::format("job '{}' could not run: {}", job, *outcome->fatal_error));
    // Tested after fatal_error, so a run that could do nothing gives status 2 even if it also
    // counts incomplete databases. A stopped run is a problem even with none incomplete: "job x: 0
    // incomplete databases, run stopped".
    if (outcome->terminated || outcome->incomplete_databases > 0) {
      std::fputs(fmt::format("job {}: {} incomplete databases{}\n", job, outcome->incomplete_databases,
                             outcome->terminated ? ", run stopped" : "")
                     .c_str(),
                 stdout);
      co_return tools::kExitProblems;
    }
    std::fputs(fmt::format("job {}: complete\n", job).c_str(), stdout);
    co_return tools::kExitOk;
  });
}

}  // namespace
}  // namespace dravik

int main(int argc, char** argv) { return dravik::tools::guarded_main("dravik-run", argc, argv, dravik::run); }
