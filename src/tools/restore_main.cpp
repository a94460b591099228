// dravik-restore: writes database backups found below a location back into
// a CouchDB cluster. See docs/restore.md.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tools/restore_tool.h"
#include "tools/tool_support.h"
#include "util/clock.h"
#include "util/text.h"
#include "util/time.h"
#include "util/url.h"

namespace dravik {
namespace {

// Upper end of what --jobs accepts. It goes both to the parser and into the error text, so the two
// stay in step.
constexpr std::size_t kMaxJobs = 256;
constexpr std::size_t kDefaultJobs = 1;

// The command line as parsed. An empty `location` or `cluster_url` means not given yet;
// parse_arguments relies on that to spot a second positional argument and missing required ones.
struct Options {
  std::string location;
  std::string cluster_url;
  std::vector<std::string> databases;
  std::optional<std::string> rename;
  std::optional<Timestamp> at;
  bool create = false;
  bool into_existing = false;
  bool drop_attachment_stubs = false;
  std::size_t jobs = kDefaultJobs;
  std::optional<std::string> secrets_file;
  std::optional<std::string> secret_name;
};

// Returns the exit status so that run can return the call directly. parse_arguments ignores the
// result, since its `status` already holds the same value.
int usage_error(const std::string& text) {
  std::fputs(fmt::format("dravik-restore: {}\n\n{}", printable(text), tools::kRestoreUsage).c_str(), stderr);
  return tools::kExitAccess;
}

int fail(int status, const std::string& text) {
  std::fputs(fmt::format("dravik-restore: {}\n", printable(text)).c_str(), stderr);
  return status;
}

// nullopt with the usage printed when the arguments are unusable; `status`
// then holds the exit status.
std::optional<Options> parse_arguments(int argc, char** argv, int& status) {
  Options o;
  // Set to failure up front, so each error path below only has to return nullopt; --help alone
  // changes it.
  status = tools::kExitAccess;
  // Takes `i` by reference and moves it onto the value, so the loop's own increment then steps
  // past it. The value isn't inspected: `--db --create` selects a database called "--create" and
  // leaves `create` false.
  const auto value = [&](int& i, std::string_view name) -> std::optional<std::string> {
    if (i + 1 >= argc) {
      usage_error(fmt::format("{} needs a value", name));
      return std::nullopt;
    }
    return std::string(argv[++i]);
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    std::optional<std::string> v;
    if (arg == "--help" || arg == "-h") {
      std::fputs(tools::kRestoreUsage, stdout);
      status = tools::kExitOk;
      return std::nullopt;
    } else if (arg == "--create") {
      o.create = true;
    } else if (arg == "--into-existing") {
      o.into_existing = true;
    } else if (arg == "--drop-attachment-stubs") {
      o.drop_attachment_stubs = true;
    } else if (arg == "--to" || arg == "--db" || arg == "--as" || arg == "--at" || arg == "--jobs" ||
               arg == "--secrets" || arg == "--secret") {
      if (!(v = value(i, arg))) return std::nullopt;
      if (arg == "--to") {
        o.cluster_url = *v;
      } else if (arg == "--db") {
        // --db accumulates; for the other options that take a value, the last one given wins.
        o.databases.push_back(*v);
      } else if (arg == "--as") {
        o.rename = *v;
      } else if (arg == "--at") {
        if (!(o.at = parse_rfc3339_time(*v))) {
          usage_error("--at takes an RFC 3339 time such as 2027-01-04T07:47:00Z");
          return std::nullopt;
        }
      } else if (arg == "--jobs") {
        // A result of 0 counts as a refusal, so `--jobs 0` ends here too.
        o.jobs = tools::parse_count(*v, kMaxJobs);
        if (o.jobs == 0) {
          usage_error(fmt::format("--jobs takes a whole number from 1 to {}", kMaxJobs));
          return std::nullopt;
        }
      } else if (arg == "--secrets") {
        o.secrets_file = *v;
      } else {
        o.secret_name = *v;
      }
    } else if (arg.starts_with("-") || !o.location.empty()) {
      // Reached by an unknown option or by a second location: with `a b`, `a` becomes the location
      // and `b` is refused.
      usage_error(fmt::format("unexpected argument {}", arg));
      return std::nullopt;
    } else {
      o.location = std::string(arg);
    }
  }
  // Checked only after the loop, because options and location may come in any order.
  if (o.location.empty() || o.cluster_url.empty()) {
    usage_error("LOCATION and --to CLUSTER_URL are required");
    return std::nullopt;
  }
  // True when exactly one of the two was given.
  if (o.secrets_file.has_value() != o.secret_name.has_value()) {
    usage_error("--secrets and --secret go together");
    return std::nullopt;
  }
  if (o.rename && o.rename->empty()) {
    usage_error("--as needs a database name");
    return std::nullopt;
  }
  return o;
}

// Parses, checks the cluster URL, builds the client settings, then hands over to run_restore,
// whose result becomes the exit status.
int run(int argc, char** argv) {
  int status = tools::kExitAccess;
  auto options = parse_arguments(argc, argv, status);
  if (!options) return status;

  // Parsed only for the checks here; restore_settings gets the original string.
  auto cluster = parse_url(options->cluster_url);
  if (!cluster || (cluster->scheme() != "http" && cluster->scheme() != "https")) {
    return usage_error("--to takes an http or https URL of the cluster");
  }
  if (!cluster->username().empty() || !cluster->password().empty()) {
    return usage_error("--to must not carry credentials: give them with --secrets FILE --secret NAME");
  }
  const std::shared_ptr<Clock> clock = system_clock();
  auto settings = tools::restore_settings(options->cluster_url, options->secrets_file, options->secret_name, clock);
  if (!settings) return fail(tools::kExitAccess, settings.error().message());
  // restore_settings knows nothing of these three switches, so they must be copied in before the
  // settings are moved into run_restore.
  settings->create = options->create;
  settings->into_existing = options->into_existing;
  settings->drop_attachment_stubs = options->drop_attachment_stubs;
  // Filled by position, so the order must follow RestoreRequest's fields, where `jobs` comes
  // before `at`, unlike in Options.
  tools::RestoreRequest request{options->location, options->databases, options->rename, options->jobs, options->at};
  return tools::run_restore(request, std::move(*settings), clock);
}

}  // namespace
}  // namespace dravik

int main(int argc, char** argv) { return dravik::tools::guarded_main("dravik-restore", argc, argv, dravik::run); }
