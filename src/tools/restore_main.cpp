// dravik-restore: writes database backups found below a location back into
// a CouchDB cluster. See docs/restore.md.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "couch/request.h"
#include "tools/restore_tool.h"
#include "tools/tool_support.h"
#include "util/clock.h"
#include "util/text.h"
#include "util/url.h"

namespace dravik {
namespace {

constexpr std::size_t kMaxJobs = 256;
constexpr std::size_t kDefaultJobs = 1;

constexpr const char* kUsage =
    "Usage: dravik-restore LOCATION --to CLUSTER_URL [options]\n"
    "\n"
    "Writes the database backups found below LOCATION (a directory, a file://\n"
    "URL or s3://bucket/prefix) into the CouchDB cluster at CLUSTER_URL with\n"
    "_bulk_docs and new_edits false: every stored revision keeps its _id and\n"
    "_rev, and running the same restore again duplicates nothing.\n"
    "\n"
    "  --db NAME               restore this database (repeatable; default: all)\n"
    "  --as NEWNAME            restore the one selected database under this name\n"
    "  --create                create a target database that does not exist\n"
    "  --into-existing         write into a database that already holds documents\n"
    "                          (its older revisions become conflicts; also used to\n"
    "                          finish an interrupted restore)\n"
    "  --jobs N                restore N databases in parallel (default 1)\n"
    "  --secrets FILE          the secrets file (the worker's format) holding ...\n"
    "  --secret NAME           ... the cluster login to use\n"
    "  --drop-attachment-stubs write documents whose attachments were not backed\n"
    "                          up without their _attachments: THIS LOSES THE\n"
    "                          ATTACHMENTS of those documents\n"
    "\n"
    "Credentials come only from the secrets file, never from the command line.\n"
    "Exit status: 0 everything selected was restored; 1 something was not;\n"
    "2 a usage, access or network error.\n";

struct Options {
  std::string location;
  std::string cluster_url;
  std::vector<std::string> databases;
  std::optional<std::string> rename;
  bool create = false;
  bool into_existing = false;
  bool drop_attachment_stubs = false;
  std::size_t jobs = kDefaultJobs;
  std::optional<std::string> secrets_file;
  std::optional<std::string> secret_name;
};

int usage_error(const std::string& text) {
  std::fputs(fmt::format("dravik-restore: {}\n\n{}", printable(text), kUsage).c_str(), stderr);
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
  status = tools::kExitAccess;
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
      std::fputs(kUsage, stdout);
      status = tools::kExitOk;
      return std::nullopt;
    } else if (arg == "--create") {
      o.create = true;
    } else if (arg == "--into-existing") {
      o.into_existing = true;
    } else if (arg == "--drop-attachment-stubs") {
      o.drop_attachment_stubs = true;
    } else if (arg == "--to" || arg == "--db" || arg == "--as" || arg == "--jobs" || arg == "--secrets" ||
               arg == "--secret") {
      if (!(v = value(i, arg))) return std::nullopt;
      if (arg == "--to") {
        o.cluster_url = *v;
      } else if (arg == "--db") {
        o.databases.push_back(*v);
      } else if (arg == "--as") {
        o.rename = *v;
      } else if (arg == "--jobs") {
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
      usage_error(fmt::format("unexpected argument {}", arg));
      return std::nullopt;
    } else {
      o.location = std::string(arg);
    }
  }
  if (o.location.empty() || o.cluster_url.empty()) {
    usage_error("LOCATION and --to CLUSTER_URL are required");
    return std::nullopt;
  }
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

int run(int argc, char** argv) {
  int status = tools::kExitAccess;
  auto options = parse_arguments(argc, argv, status);
  if (!options) return status;

  auto cluster = parse_url(options->cluster_url);
  if (!cluster || (cluster->scheme() != "http" && cluster->scheme() != "https")) {
    return usage_error("--to takes an http or https URL of the cluster");
  }
  if (!cluster->username().empty() || !cluster->password().empty()) {
    return usage_error("--to must not carry credentials: give them with --secrets FILE --secret NAME");
  }
  const std::shared_ptr<Clock> clock = system_clock();
  auto client = tools::restore_client(options->cluster_url, options->secrets_file, options->secret_name, clock);
  if (!client) return fail(tools::kExitAccess, client.error().message());
  RestoreSettings settings{trim_trailing_slashes(options->cluster_url), *client, options->create,
                           options->into_existing, options->drop_attachment_stubs, {}};
  tools::RestoreRequest request{options->location, options->databases, options->rename, options->jobs};
  return tools::run_restore(request, std::move(settings), clock);
}

}  // namespace
}  // namespace dravik

int main(int argc, char** argv) { return dravik::tools::guarded_main("dravik-restore", argc, argv, dravik::run); }
