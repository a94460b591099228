#include "tools/restore_tool.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "config/config.h"
#include "couch/request.h"
#include "format/backup_summary.h"
#include "restore/backup_reader.h"
#include "restore/location.h"
#include "restore/newest_ids.h"
#include "tools/tool_support.h"
#include "util/async_mutex.h"
#include "util/oneshot.h"
#include "util/text.h"

namespace dravik::tools {
namespace {

// The cluster client: a `_bulk_docs` of several megabytes may take a while
// on a busy cluster, but someone waits for the tool: one request, retries
// included, ends within about kMaxRetryTime plus one request time-out, a
// trickling answer at the low-speed limit, and a cluster that was never
// reached at its first failure.
constexpr std::uint64_t kConnectTimeoutMs = 10'000;
constexpr std::uint64_t kRequestTimeoutMs = 120'000;
constexpr std::uint64_t kRetryAttempts = 10;
constexpr std::chrono::seconds kMaxRetryTime{120};
constexpr std::chrono::seconds kMaxBackoff{15};
constexpr std::size_t kLowSpeedBytes = 1024;
constexpr std::chrono::seconds kLowSpeedTime{60};
// `_bulk_docs` answers carry one short entry per document sent.
constexpr std::uint64_t kMaxAnswerBytes = std::uint64_t{64} << 20;
constexpr std::chrono::milliseconds kTerminalTick{500};
constexpr std::chrono::seconds kLogInterval{5};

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

// A summary kept from the choice of the chains to its database's restore:
// read without its id lists, which only verify reads (a list of a million
// ids is tens of megabytes, its object list a few kilobytes); the reasons
// of failed documents go too.
void drop_failure_reasons(SummaryRead& read) {
  if (read.summary) std::vector<FailedDoc>().swap(read.summary->failed_doc_reasons);
}

// Reads the summary of every backup of `wanted` into `facts`, `jobs` at a
// time, and keeps each in `summaries` for the restore (without id lists), so
// that none is read twice. The text of an access failure, nullopt otherwise
// (a summary that does not read is a fact like any other).
boost::asio::awaitable<std::optional<std::string>> async_read_facts(std::shared_ptr<const ObjectStore> store,
                                                                    const BackupListing& listing,
                                                                    const std::vector<WantedDatabase>& wanted,
                                                                    std::size_t jobs,
                                                                    std::vector<std::optional<LayerFacts>>& facts,
                                                                    std::vector<std::optional<SummaryRead>>& summaries) {
  std::vector<std::size_t> backups;
  for (const auto& w : wanted) backups.insert(backups.end(), w.backups.begin(), w.backups.end());
  facts.assign(listing.databases.size(), std::nullopt);
  summaries.assign(listing.databases.size(), std::nullopt);
  std::optional<std::string> failure;
  std::mutex mutex;
  std::atomic<std::size_t> next{0};
  // Named, already a JobBody, before the co_await: g++ 12 destroys a
  // temporary inside a co_await expression twice.
  JobBody read_summaries = [&](std::size_t) -> boost::asio::awaitable<void> {
    for (std::size_t i = next++; i < backups.size(); i = next++) {
      SummaryRead read = co_await read_summary(*store, listing.databases[backups[i]], SummaryIdLists::Skip);
      if (read.access_error) {
        std::lock_guard lock(mutex);
        failure = *read.access_error;
        continue;
      }
      // Each index is read by one job only.
      facts[backups[i]] = layer_facts(read);
      drop_failure_reasons(read);
      summaries[backups[i]] = std::move(read);
    }
  };
  co_await async_run_jobs(jobs, read_summaries);
  co_return failure;
}

// Requests a job builds or has in flight at once, over its databases: as
// many as one database may have in flight, and the one being built.
constexpr std::size_t kRequestsPerJob = kBulkDocsInFlight + 1;
// Databases a job restores at once: for small databases, the one whose
// objects are being read and checked, the one being cut into requests and
// the one whose last answers are still to come (measured: 200 databases of
// 500 documents with --jobs 4, 0.84 of the least-work restore's rate with
// two, 0.89 to 0.97 with three, 0.84 with four).
constexpr std::size_t kDatabasesPerJob = 3;

// The runtime's threads: with the checks of the objects and the requests
// on threads of their own, what is left for it is the cutting of checked
// objects into requests, the decisions of the newest entries and the
// hand-overs between them, which one thread keeps up with; a second only
// added hand-overs (measured: 200 databases of 500 documents with --jobs 4,
// 1.57 of the least-work restore's processor time on one thread, 1.68 on
// two, at the same rate; one database of 100,000 as fast on one).
constexpr unsigned kRuntimeThreads = 1;

// Contexts of their own the requests are sent from (restore.h,
// SenderContexts). A context drives all of its transfers on one strand, and
// with the runtime's alone that strand was busy for the whole of a restore
// of many small databases, copying bytes into sockets (measured: 200
// databases of 500 documents with --jobs 4, 0.80 of the least-work
// restore's rate with the runtime's strand, 0.97 to 1.09 with two contexts,
// no more with four, at more processor time).
unsigned sender_contexts() { return threads_for(2); }

// The closing line, and the exit status the reports come to.
int print_total(const std::vector<RestoreReport>& reports, bool folders_skipped) {
  std::uint64_t written = 0;
  std::size_t restored = 0;
  bool access = false;
  for (const auto& r : reports) {
    written += r.documents_written;
    restored += r.ok() ? 1 : 0;
    // A report never filled in: its job ended before it got there.
    access = access || r.access_error.has_value() || !r.finished;
  }
  std::fputs(fmt::format("total: {} of {} databases restored, {} documents written\n", restored, reports.size(), written)
                 .c_str(),
             stdout);
  std::fflush(stdout);
  if (access) return kExitAccess;
  return restored == reports.size() && !folders_skipped ? kExitOk : kExitProblems;
}

}  // namespace

Result<RestoreSettings> restore_settings(const std::string& cluster_url, const std::optional<std::string>& secrets_file,
                                         const std::optional<std::string>& secret_name, std::shared_ptr<Clock> clock) {
  std::optional<Secret> secret;
  if (secrets_file && secret_name) {
    auto secrets = load_secrets_file(*secrets_file);
    if (!secrets) return Error::invalid_input("secrets file: " + secrets.error().message());
    const Secret* found = secrets->get(*secret_name);
    if (found == nullptr) return Error::invalid_input(fmt::format("no secret named {} in the secrets file", *secret_name));
    secret = *found;
  }
  OptionProfile profile;
  profile.connect_timeout = kConnectTimeoutMs;
  profile.request_timeout = kRequestTimeoutMs;
  profile.retry_attempts = kRetryAttempts;
  profile.max_response_bytes = kMaxAnswerBytes;
  const ClientBounds bounds{kMaxRetryTime, kMaxBackoff, kLowSpeedBytes, kLowSpeedTime, true};
  auto request = RequestConfig::from_cluster(Cluster{"restore", cluster_url}, profile, secret, std::move(clock), bounds);
  if (!request) return std::move(request).error();
  RestoreSettings settings;
  settings.cluster_url = trim_trailing_slashes(cluster_url);
  settings.client = request->client;
  if (secret) settings.sent_secrets = sent_credentials(secret->login, secret->pass);
  return settings;
}

Result<std::vector<WantedDatabase>> wanted_databases(const BackupListing& listing, const RestoreRequest& request,
                                                     std::vector<std::string>& skipped) {
  std::map<std::string, std::vector<std::size_t>> by_name;
  for (std::size_t i = 0; i < listing.databases.size(); ++i) by_name[listing.databases[i].database].push_back(i);
  const std::set<std::string> wanted(request.databases.begin(), request.databases.end());
  for (const auto& name : wanted) {
    if (by_name.count(name) == 0) {
      return Error::invalid_input(fmt::format("no backup of database {} below {}", name, request.location));
    }
  }
  std::vector<WantedDatabase> out;
  for (auto& [name, backups] : by_name) {
    if (!wanted.empty() && wanted.count(name) == 0) continue;
    // A system database comes back only when named: a planted
    // `_replicator` document would make a fresh cluster replicate out.
    if (wanted.empty() && name.starts_with('_')) {
      skipped.push_back(fmt::format("skipped {}: a system database is restored only when named with --db", name));
      continue;
    }
    out.push_back({name, std::move(backups)});
  }
  if (request.rename && out.size() > 1) {
    return Error::invalid_input(
        fmt::format("--as renames one database, but {} are selected (choose one with --db)", out.size()));
  }
  return out;
}

Result<std::vector<SelectedDatabase>> select_backups(const BackupListing& listing, const RestoreRequest& request,
                                                     const std::vector<WantedDatabase>& wanted,
                                                     const std::vector<std::optional<LayerFacts>>& facts,
                                                     std::vector<std::string>& notes) {
  const FolderIndex folders = index_folders(listing.databases);
  std::vector<SelectedDatabase> out;
  for (const auto& w : wanted) {
    auto choice = choose_chain(listing.databases, folders, facts, w.backups, request.at);
    if (!choice && choice.error().kind() == ErrorKind::NotFound && request.databases.empty()) {
      notes.push_back(fmt::format("skipped {}: {}", w.database, choice.error().message()));
      continue;
    }
    if (!choice) return std::move(choice).error();
    notes.insert(notes.end(), choice->notes.begin(), choice->notes.end());
    SelectedDatabase selected{w.database, {}, std::move(choice->broken), 0};
    for (std::size_t i : choice->layers) {
      selected.layers.push_back(&listing.databases[i]);
      if (facts[i]) selected.documents += facts[i]->documents;
    }
    if (!choice->layers.empty() && facts[choice->layers.front()] && facts[choice->layers.front()]->layer) {
      const LayerFacts& head = *facts[choice->layers.front()];
      notes.push_back(fmt::format("{}: restoring {} layers, the newest {} (its run ended {})", w.database,
                                  choice->layers.size(), chain_folder_name(listing.databases[choice->layers.front()]),
                                  head.run_ended ? format_rfc3339(*head.run_ended) : std::string("-")));
    }
    out.push_back(std::move(selected));
  }
  return out;
}

std::string restore_report_line(const RestoreReport& r) {
  const std::string name = r.database == r.target ? r.database : fmt::format("{} -> {}", r.database, r.target);
  std::string line = fmt::format("{}: {} documents written from {} objects", name, r.documents_written, r.objects);
  if (r.layers > 0) line += fmt::format(" of {} layers", r.layers);
  if (r.deleted > 0) line += fmt::format(", {} deleted documents not written", r.deleted);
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

int run_restore(const RestoreRequest& request, RestoreSettings settings, std::shared_ptr<Clock> clock) {
  // Objects are checked on threads of their own, so that the runtime's
  // threads stay free for the requests, which a check of a few
  // milliseconds would otherwise hold up: as many as one database may hold
  // objects, or one per job when there are more jobs (up to the cores).
  // More would only spread the same work, and the memory each thread's heap
  // keeps, over more threads.
  if (!settings.checks) {
    settings.checks = std::make_shared<BlockingThreads>(threads_for(std::max(request.jobs, kObjectsHeld)));
  }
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
  std::vector<SelectedDatabase> selected;
  // Per listed backup, its summary as read for the choice, until its
  // database's restore takes it.
  std::vector<std::optional<SummaryRead>> summaries;
  std::vector<RestoreReport> reports;
  std::atomic<std::size_t> next{0};
  bool folders_skipped = false;

  // The crypto library's setup, which the first database's table of ids
  // would otherwise wait for (restore/newest_ids.h), while the location is
  // listed and its summaries read. Joined on every way out.
  std::jthread crypto_setup([] {
    try {
      NewestIds::prepare();
    } catch (const std::exception&) {
      // It fails again where a table is made, which reports it.
    }
  });
  if (!settings.senders) settings.senders = std::make_shared<SenderContexts>(sender_contexts());
  const int run_status = run_on_runtime(kRuntimeThreads, [&]() -> boost::asio::awaitable<int> {
    // The sender contexts end with the body, before the runtime: whatever
    // they might still run (nothing, once every answer was taken in) refers
    // to the runtime.
    struct SendersEnd {
      RestoreSettings& settings;
      ~SendersEnd() { settings.senders.reset(); }
    } senders_end{settings};
    auto where = co_await open_backup_location(request.location, clock);
    if (!where) {
      failure = where.error().chain_text(": ");
      co_return kExitAccess;
    }
    auto objects = co_await where->store->async_list(where->prefix);
    if (!objects) {
      failure = objects.error().chain_text(": ");
      co_return kExitAccess;
    }
    const BackupListing listing = find_database_backups(*objects, where->prefix);
    objects = Result<std::vector<ObjectInfo>>(std::vector<ObjectInfo>());
    // A folder that cannot be read as a database backup leaves the restore
    // short of what the location holds, as it fails a verify.
    folders_skipped = !listing.skipped.empty() && request.databases.empty();
    for (const auto& skipped : listing.skipped) {
      print(fmt::format("skipped folder {}: {}\n", printable(skipped.folder), skipped.reason), stderr);
    }
    std::vector<std::string> not_taken;
    auto wanted = wanted_databases(listing, request, not_taken);
    for (const auto& text : not_taken) print(printable(text) + "\n", stderr);
    if (!wanted) {
      failure = wanted.error().message();
      co_return kExitAccess;
    }
    // Every summary first: choosing a chain needs them, the progress
    // display needs the total, and a summary that cannot be reached stops
    // the restore before it writes.
    auto store = where->store;
    std::vector<std::optional<LayerFacts>> facts;
    failure = co_await async_read_facts(store, listing, *wanted, request.jobs, facts, summaries);
    if (failure) co_return kExitAccess;
    not_taken.clear();
    auto chosen = select_backups(listing, request, *wanted, facts, not_taken);
    for (const auto& text : not_taken) print(printable(text) + "\n", stderr);
    if (!chosen) {
      failure = chosen.error().message();
      co_return kExitAccess;
    }
    selected = std::move(*chosen);
    // Only the summaries of the layers taken are kept for the restore.
    {
      std::vector<bool> taken(listing.databases.size(), false);
      for (const auto& s : selected) {
        for (const DatabaseBackup* layer : s.layers) taken[static_cast<std::size_t>(layer - listing.databases.data())] = true;
      }
      for (std::size_t i = 0; i < summaries.size(); ++i) {
        if (!taken[i]) summaries[i].reset();
      }
    }
    if (selected.empty()) {
      failure = request.at ? fmt::format("no database backups below {} ended at or before {}", request.location,
                                         format_rfc3339(*request.at))
                           : fmt::format("no database backups found below {}", request.location);
      co_return kExitProblems;
    }
    for (const auto& s : selected) progress.documents_total += s.documents;

    display.emplace(progress, selected.size());
    reports.resize(selected.size());
    next = 0;
    // One database of a job: its restore follows the one before it
    // (restore.h, RestoreSequence), its line is printed after that one's.
    auto restore_one = [&, store](std::size_t i, RestoreSequence sequence,
                                  std::optional<OneShotReceiver<bool>> previous_printed,
                                  OneShotSender<bool> done, OneShotSender<bool> printed,
                                  AsyncSemaphore::Permit open) -> boost::asio::awaitable<void> {
      const std::string target = request.rename ? *request.rename : selected[i].database;
      try {
        if (selected[i].broken) {
          reports[i].database = selected[i].database;
          reports[i].target = target;
          reports[i].add_problem(*selected[i].broken + ": the chain is not restored");
          reports[i].finished = true;
          // Its end, too, means the end of the one before it.
          if (sequence.previous_done) (void)co_await sequence.previous_done->async_receive();
        } else {
          std::vector<std::optional<SummaryRead>> read;
          for (const DatabaseBackup* layer : selected[i].layers) {
            auto& kept = summaries[static_cast<std::size_t>(layer - listing.databases.data())];
            read.push_back(std::move(kept));
            kept.reset();
          }
          // Made before the co_await: g++ 12 destroys the temporaries of
          // a co_await expression (here the arguments) a second time.
          auto restoring = restore_database(*store, selected[i].layers, std::move(read), target, settings, progress,
                                            std::move(sequence));
          reports[i] = co_await std::move(restoring);
        }
      } catch (const std::exception& e) {
        reports[i].database = selected[i].database;
        reports[i].target = target;
        reports[i].access_error = fmt::format("internal error: {}", e.what());
      }
      std::move(done).send(true);
      if (previous_printed) (void)co_await previous_printed->async_receive();
      ++progress.databases_done;
      print(restore_report_line(reports[i]), stdout);
      std::move(printed).send(true);
      open.release();
    };
    // A job starts its next database once every object of the current one
    // is read or being read (restore.h, RestoreSequence), so that the next
    // one's target and objects are looked at and its requests sent while
    // the current one is cut and answered; its answers are taken in after
    // the current one's end. What a job holds stays as for one database:
    // kObjectsHeld objects and kRequestsPerJob requests over all of its
    // databases (one pool of permits each per job), and the answers and
    // tables of ids of at most kDatabasesPerJob databases.
    JobBody restore_each = [&](std::size_t) -> boost::asio::awaitable<void> {
      const auto executor = co_await boost::asio::this_coro::executor;
      auto requests = std::make_shared<AsyncSemaphore>(kRequestsPerJob);
      auto held = std::make_shared<AsyncSemaphore>(kObjectsHeld);
      AsyncSemaphore databases(kDatabasesPerJob);
      std::optional<OneShotReceiver<bool>> previous_done;
      std::optional<OneShotReceiver<bool>> previous_printed;
      for (std::size_t i = next++; i < selected.size(); i = next++) {
        AsyncSemaphore::Permit open = co_await databases.async_acquire();
        auto [cut_tx, cut_rx] = make_oneshot<bool>();
        auto [done_tx, done_rx] = make_oneshot<bool>();
        auto [printed_tx, printed_rx] = make_oneshot<bool>();
        RestoreSequence sequence{std::move(previous_done), std::move(cut_tx), requests, held};
        boost::asio::co_spawn(executor,
                              restore_one(i, std::move(sequence), std::move(previous_printed), std::move(done_tx),
                                          std::move(printed_tx), std::move(open)),
                              boost::asio::detached);
        previous_done = std::move(done_rx);
        previous_printed = std::move(printed_rx);
        (void)co_await cut_rx.async_receive();
      }
      // The job ends with its last database's line, which comes after all
      // the others of the job.
      if (previous_printed) (void)co_await previous_printed->async_receive();
    };
    co_await async_run_jobs(request.jobs, restore_each);
    display->stop();
    co_return kExitOk;
  });
  if (failure) {
    std::fputs(fmt::format("dravik-restore: {}\n", printable(*failure)).c_str(), stderr);
    return run_status == kExitOk ? kExitAccess : run_status;
  }

  return print_total(reports, folders_skipped);
}

}  // namespace dravik::tools
