// dravik-restore: writes database backups found below a location back into
// a CouchDB cluster. See docs/restore.md.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "config/config.h"
#include "couch/request.h"
#include "format/backup_layout.h"
#include "format/backup_summary.h"
#include "restore/backup_reader.h"
#include "restore/location.h"
#include "restore/restore.h"
#include "restore/verify.h"
#include "tools/tool_support.h"
#include "util/clock.h"
#include "util/text.h"
#include "util/url.h"

namespace dravik {
namespace {

constexpr std::size_t kMaxJobs = 256;
constexpr std::size_t kDefaultJobs = 1;
// The cluster client: a `_bulk_docs` of several megabytes may take a while
// on a busy cluster; retries follow the worker's policy and count.
constexpr std::uint64_t kConnectTimeoutMs = 10'000;
constexpr std::uint64_t kRequestTimeoutMs = 300'000;
constexpr std::uint64_t kRetryAttempts = 10;
constexpr std::chrono::milliseconds kTerminalTick{500};
constexpr std::chrono::seconds kLogInterval{5};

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

// Shows progress until stopped: a live line on a terminal, else a line every
// few seconds.
class ProgressDisplay {
 public:
  ProgressDisplay(const RestoreProgress& progress, std::size_t databases)
      : progress_(progress), databases_(databases), terminal_(::isatty(STDERR_FILENO) == 1) {
    thread_ = std::thread([this] { loop(); });
  }
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;
  ~ProgressDisplay() { stop(); }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      stopped_ = true;
    }
    wake_.notify_all();
    thread_.join();
    if (terminal_ && shown_) std::fputs("\r\033[K", stderr);
  }

  // Lines written while the live line is shown go above it.
  void print(const std::string& line, FILE* stream) {
    std::lock_guard lock(mutex_);
    if (terminal_ && shown_) std::fputs("\r\033[K", stderr);
    std::fputs(line.c_str(), stream);
    std::fflush(stream);
    if (terminal_ && shown_) show_locked();
  }

 private:
  void loop() {
    const auto tick = terminal_ ? std::chrono::duration_cast<std::chrono::milliseconds>(kTerminalTick)
                                : std::chrono::duration_cast<std::chrono::milliseconds>(kLogInterval);
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, tick, [this] { return stopped_; })) show_locked();
  }

  void show_locked() {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const std::string text = restore_progress_text(progress_, databases_, elapsed);
    if (terminal_) {
      std::fputs(fmt::format("\r\033[K{}", text).c_str(), stderr);
      shown_ = true;
    } else {
      std::fputs(fmt::format("progress: {}\n", text).c_str(), stderr);
    }
    std::fflush(stderr);
  }

  const RestoreProgress& progress_;
  const std::size_t databases_;
  const bool terminal_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopped_ = false;  // guarded by mutex_
  bool shown_ = false;    // guarded by mutex_
  std::thread thread_;
};

std::string report_line(const RestoreReport& r) {
  const std::string name = r.database == r.target ? r.database : fmt::format("{} -> {}", r.database, r.target);
  std::string line = fmt::format("{}: {} documents written from {} objects", name, r.documents_written, r.objects);
  if (r.leftover_objects > 0) {
    line += fmt::format(", {} objects in the folder that are not part of the backup ignored", r.leftover_objects);
  }
  if (r.dropped_attachments > 0) {
    line += fmt::format(", {} written without their attachment stubs", r.dropped_attachments);
  }
  if (r.document_errors > 0) line += fmt::format(", {} refused by the cluster", r.document_errors);
  if (r.stub_documents > 0) {
    std::string ids;
    for (const auto& id : r.stub_ids) ids += (ids.empty() ? "" : ", ") + fmt::format("\"{}\"", id);
    if (r.stub_documents > r.stub_ids.size()) ids += fmt::format(" and {} more", r.stub_documents - r.stub_ids.size());
    line += fmt::format(
        "; {} documents not written: their attachments are stubs without data (--drop-attachment-stubs writes them "
        "without attachments): {}",
        r.stub_documents, ids);
  }
  if (r.access_error) line += "; stopped: " + *r.access_error;
  for (std::size_t i = 0; i < r.problems.size(); ++i) line += (i == 0 ? "; " : "; ") + r.problems[i];
  if (r.problem_count > r.problems.size()) line += fmt::format("; and {} more problems", r.problem_count - r.problems.size());
  line += r.ok() ? " - restored" : " - NOT RESTORED COMPLETELY";
  return printable(line) + "\n";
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
  std::optional<Secret> secret;
  if (options->secrets_file) {
    auto secrets = load_secrets_file(*options->secrets_file);
    if (!secrets) return fail(tools::kExitAccess, "secrets file: " + secrets.error().message());
    const Secret* found = secrets->get(*options->secret_name);
    if (found == nullptr) return fail(tools::kExitAccess, fmt::format("no secret named {} in the secrets file", *options->secret_name));
    secret = *found;
  }
  OptionProfile profile;
  profile.connect_timeout = kConnectTimeoutMs;
  profile.request_timeout = kRequestTimeoutMs;
  profile.retry_attempts = kRetryAttempts;
  const std::shared_ptr<Clock> clock = system_clock();
  auto request = RequestConfig::from_cluster(Cluster{"restore", options->cluster_url}, profile, secret, clock);
  if (!request) return fail(tools::kExitAccess, request.error().message());

  RestoreSettings settings{trim_trailing_slashes(options->cluster_url), request->client, options->create,
                           options->into_existing, options->drop_attachment_stubs, {}};
  RestoreProgress progress;
  std::optional<ProgressDisplay> display;
  std::mutex print_mutex;
  const auto print = [&](const std::string& line, FILE* stream) {
    if (display) {
      display->print(line, stream);
      return;
    }
    std::lock_guard lock(print_mutex);
    std::fputs(line.c_str(), stream);
  };
  settings.on_document_error = [&](const std::string& text) {
    print("document error: " + printable(text) + "\n", stderr);
  };

  std::optional<std::string> failure;
  std::vector<const DatabaseBackup*> selected;
  std::vector<RestoreReport> reports;
  std::atomic<std::size_t> next{0};

  const int run_status = tools::run_on_runtime(tools::threads_for(options->jobs), [&]() -> boost::asio::awaitable<int> {
    auto where = co_await open_backup_location(options->location, clock);
    if (!where) {
      failure = where.error().chain_text(": ");
      co_return tools::kExitAccess;
    }
    auto objects = co_await where->store->async_list(where->prefix);
    if (!objects) {
      failure = objects.error().chain_text(": ");
      co_return tools::kExitAccess;
    }
    const BackupListing listing = find_database_backups(*objects, where->prefix);
    objects = Result<std::vector<ObjectInfo>>(std::vector<ObjectInfo>());
    for (const auto& skipped : listing.skipped) {
      print(fmt::format("skipped folder {}: {}\n", printable(skipped.folder), skipped.reason), stderr);
    }
    std::map<std::string, std::vector<const DatabaseBackup*>> by_name;
    for (const auto& db : listing.databases) by_name[db.database].push_back(&db);
    const std::set<std::string> wanted(options->databases.begin(), options->databases.end());
    for (const auto& name : wanted) {
      if (by_name.count(name) == 0) {
        failure = fmt::format("no backup of database {} below {}", name, options->location);
        co_return tools::kExitAccess;
      }
    }
    for (const auto& [name, backups] : by_name) {
      if (!wanted.empty() && wanted.count(name) == 0) continue;
      // A system database comes back only when named: a planted
      // `_replicator` document would make a fresh cluster replicate out.
      if (wanted.empty() && name.starts_with('_')) {
        print(fmt::format("skipped {}: a system database is restored only when named with --db\n", printable(name)),
              stderr);
        continue;
      }
      if (backups.size() > 1) {
        failure = fmt::format("database {} has backups in {} folders ({} and {}): point LOCATION at one of them", name,
                              backups.size(), backups[0]->folder, backups[1]->folder);
        co_return tools::kExitAccess;
      }
      selected.push_back(backups.front());
    }
    if (selected.empty()) {
      failure = fmt::format("no database backups found below {}", options->location);
      co_return tools::kExitProblems;
    }
    if (options->rename && selected.size() != 1) {
      failure = fmt::format("--as renames one database, but {} are selected (choose one with --db)", selected.size());
      co_return tools::kExitAccess;
    }

    // Every summary first: the progress display needs the total, and a
    // summary that cannot be reached stops the restore before it writes.
    // Only the counts are kept; each database reads its summary again.
    auto store = where->store;
    // Named, already a JobBody, before the co_await: g++ 12 destroys a
    // temporary inside a co_await expression twice.
    tools::JobBody read_summaries = [&, store](std::size_t) -> boost::asio::awaitable<void> {
      for (std::size_t i = next++; i < selected.size(); i = next++) {
        if (!selected[i]->summary_key) continue;
        auto bytes = co_await async_read_object(*store, *selected[i]->summary_key);
        if (!bytes) {
          if (is_access_error(bytes.error())) {
            std::lock_guard lock(print_mutex);
            failure = "summary.yaml: " + bytes.error().message();
          }
          continue;
        }
        auto summary = parse_backup_summary(**bytes);
        if (!summary) continue;  // reported by the restore of that database
        progress.documents_total += summary->saved_docs;
      }
    };
    co_await tools::async_run_jobs(options->jobs, read_summaries);
    if (failure) co_return tools::kExitAccess;

    display.emplace(progress, selected.size());
    reports.resize(selected.size());
    next = 0;
    tools::JobBody restore_each = [&, store](std::size_t) -> boost::asio::awaitable<void> {
      for (std::size_t i = next++; i < selected.size(); i = next++) {
        const std::string target = options->rename ? *options->rename : selected[i]->database;
        try {
          reports[i] = co_await restore_database(*store, *selected[i], target, settings, progress);
        } catch (const std::exception& e) {
          reports[i].database = selected[i]->database;
          reports[i].target = target;
          reports[i].access_error = fmt::format("internal error: {}", e.what());
        }
        ++progress.databases_done;
        print(report_line(reports[i]), stdout);
      }
    };
    co_await tools::async_run_jobs(options->jobs, restore_each);
    display->stop();
    co_return tools::kExitOk;
  });
  if (failure) return fail(run_status == tools::kExitOk ? tools::kExitAccess : run_status, *failure);

  std::uint64_t written = 0;
  std::size_t restored = 0;
  bool access = false;
  for (const auto& r : reports) {
    written += r.documents_written;
    restored += r.ok() ? 1 : 0;
    access = access || r.access_error.has_value();
  }
  std::fputs(fmt::format("total: {} of {} databases restored, {} documents written\n", restored, reports.size(), written)
                 .c_str(),
             stdout);
  std::fflush(stdout);
  if (access) return tools::kExitAccess;
  return restored == reports.size() ? tools::kExitOk : tools::kExitProblems;
}

}  // namespace
}  // namespace dravik

int main(int argc, char** argv) { return dravik::tools::guarded_main("dravik-restore", argc, argv, dravik::run); }
