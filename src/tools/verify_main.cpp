// dravik-verify: reads every database backup below a location back and
// checks it against its summary. See docs/restore.md.
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "tools/tool_support.h"
#include "tools/verify_tool.h"
#include "util/clock.h"
#include "util/text.h"

namespace dravik {
namespace {

// Databases checked at once: reads of a remote store overlap; a local
// store is read by this many threads at most.
constexpr std::size_t kVerifyJobs = 4;

constexpr const char* kUsage =
    "Usage: dravik-verify LOCATION [--json]\n"
    "\n"
    "Checks every database backup below LOCATION (a directory, a file:// URL\n"
    "or s3://bucket/prefix): each object decompresses with matching CRC and\n"
    "length and parses, every inline attachment decodes to its length and\n"
    "digest, and the whole agrees with summary.yaml. Attachments kept as\n"
    "stubs only are reported; they leave a backup incomplete unless its\n"
    "option profile chose them (attachments: stubs).\n"
    "\n"
    "  --json   print one JSON document instead of lines (with an \"error\"\n"
    "           member when the location could not be read)\n"
    "\n"
    "Exit status: 0 every database verifies and is complete; 1 a problem was\n"
    "found; 2 a usage, access or network error.\n";

// Options and the location may come in either order. Arguments are judged left to right, so --help
// prints the help only if no earlier argument was already a usage error.
int run(int argc, char** argv) {
  std::string location;
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return tools::kExitOk;
    }
    if (arg == "--json") {
      // Anything else starting with a dash, a lone "-" included, is a usage error, and so is a
      // second location.
      json = true;
    } else if (arg.starts_with("-") || !location.empty()) {
      std::fputs(kUsage, stderr);
      return tools::kExitAccess;
    } else {
      location = std::string(arg);
    }
  }
  // An empty argument also ends here, as it leaves the location as if none had been given.
  if (location.empty()) {
    std::fputs(kUsage, stderr);
    return tools::kExitAccess;
  }

  const tools::VerifyOutcome outcome = tools::verify_location(location, kVerifyJobs, system_clock());
  // With --json a failure still yields a document on standard output; without it, only the line on
  // standard error.
  if (json || !outcome.failure) {
    std::fputs((json ? tools::verify_json(outcome) : tools::verify_text(outcome)).c_str(), stdout);
    // Flushed before the error line is written, so the document comes first when both streams go
    // to the same place.
    std::fflush(stdout);
  }
  if (outcome.failure) {
    std::fputs(fmt::format("dravik-verify: {}\n", printable(outcome.failure->chain_text(": "))).c_str(), stderr);
  }
  // The status depends on the outcome alone, so both output forms give the same one.
  return tools::verify_exit_status(outcome);
}

}  // namespace
}  // namespace dravik

int main(int argc, char** argv) { return dravik::tools::guarded_main("dravik-verify", argc, argv, dravik::run); }
