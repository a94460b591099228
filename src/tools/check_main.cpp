// dravik-check: a configuration checked as a run would check it, without
// waiting for a timer. See docs/service.md.
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "check/check.h"
#include "tools/tool_support.h"

namespace dravik {
namespace {

constexpr const char* kUsage =
    "Usage: dravik-check CONFIG SECRETS [--connect]\n"
    "\n"
    "Checks the configuration CONFIG with the secrets file SECRETS as the\n"
    "worker and its runs would: start-up, every timer (strictly: a value the\n"
    "worker would skip is an error here), every selector pattern, every target\n"
    "rendered for a sample database, every target URL and local directory,\n"
    "the AWS credential chain when a job writes to S3 (at once, without the\n"
    "worker's waits), and keys the configuration does not know. Prints, per\n"
    "job, the next three firings, where backups would go and which AWS\n"
    "credential source answered (never the keys).\n"
    "\n"
    "  --connect   also list each job's databases (GET /_all_dbs with its\n"
    "              login) and, in each S3 bucket, the empty prefix\n"
    "              dravik-check-probe/ (nothing is written)\n"
    "\n"
    "Exit status: 0 no errors (warnings allowed); 1 errors found; 2 a usage\n"
    "error.\n";

// Arguments are read from left to right and the first decisive one ends the reading: "--help
// --bogus" prints the usage to stdout and succeeds, while "--bogus --help" is a usage error.
// --connect may stand before, between or after the files.
int run(int argc, char** argv) {
  std::vector<std::string> files;
  bool connect = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return tools::kExitOk;
    }
    if (arg == "--connect") {
      connect = true;
    } else if (arg.starts_with("-")) {
      std::fputs(kUsage, stderr);
      return tools::kExitAccess;
    } else {
      // The order of the files counts: the first is the configuration, the second the secrets. A
      // path that begins with a dash has to be written as "./-name", or it is taken for an option.
      files.emplace_back(arg);
    }
  }
  if (files.size() != 2) {
    std::fputs(kUsage, stderr);
    return tools::kExitAccess;
  }
  check::Report report;
  // The coroutine hands its result over by filling report through the reference capture; its own
  // return value does not decide the exit status. report therefore has to outlive the coroutine.
  tools::run_on_runtime(tools::threads_for(1), [&]() -> boost::asio::awaitable<int> {
    report = co_await check::async_check_configuration(files[0], files[1], connect);
    co_return tools::kExitOk;
  });
  std::fputs(check::format_report(report).c_str(), stdout);
  std::fflush(stdout);
  // Warnings do not change the status: a report with three warnings and no error still gives
  // kExitOk.
  return report.errors() > 0 ? tools::kExitProblems : tools::kExitOk;
}

}  // namespace
}  // namespace dravik

int main(int argc, char** argv) { return dravik::tools::guarded_main("dravik-check", argc, argv, dravik::run); }
