#include "task/status.h"


#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "log/log.h"
#include "target/cloud_error.h"
#include "util/append_file.h"
#include "util/oneshot.h"
#include "util/percent.h"
#include "util/yaml_writer.h"

namespace dravik {

namespace {

using Instant = std::chrono::steady_clock::time_point;

constexpr std::size_t kSampleIds = 10;
constexpr std::size_t kSummariesInFlight = 16;
// Databases not running whose log stays open for batches on their way. A
// few cover a run's usual overlap (a database's last batches and the next
// ones' first); past them a batch opens its log for one append, as the
// files a run may hold beside them (its running logs, connections, objects
// being written) must fit a process limit of 64.
constexpr std::size_t kLingeringLogs = 8;

void warn_no_object_path(const std::string& database_name, const std::string& file_name, const Error& error) {
  DLOG_WARN("workers", "invalid doc_ids yaml object path", log::f("database_name", database_name),
            log::f("file", file_name), log::f("error", error.message()));
}

boost::asio::awaitable<void> put_summary(ObjectStoreClient destination, ObjectKey key, Bytes text,
                                         OneShotSender<Status> done) {
  Status put = co_await destination.put(std::move(key), std::move(text));
  std::move(done).send(std::move(put));
}

std::vector<std::string> sample(const std::vector<std::string>& ids) {
  return {ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), kSampleIds))};
}

std::uint64_t whole_secs_between(Instant from, Instant to) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

struct Collector {
  explicit Collector(StatusCollectorInputs& inputs) : in(inputs), task(inputs.task_uuid.to_string()) {}

  Instant now() const { return in.clock->monotonic_now(); }

  StatusCollectorInputs& in;
  std::string task;
  struct FinishReport {
    std::uint64_t sent = 0;
    bool feed_complete = false;
    std::optional<std::string> last_seq;
  };
  // Finish reports may come before the batches they count (workers report
  // directly, batchers through the router), so they are kept apart and
  // folded into the summary whenever it is read.
  std::unordered_map<std::string, FinishReport> finish_reports;

  void apply_finish(DatabaseSummary& s) const {
    if (auto it = finish_reports.find(s.database_name); it != finish_reports.end()) {
      s.sent_batches = it->second.sent;
      s.feed_complete = it->second.feed_complete;
      if (s.layer) s.layer->last_seq = it->second.last_seq;
    }
  }

  // A database that no batch reached: complete only when its feed was read
  // to its end and it sent nothing.
  bool complete_without_summary(const std::string& db) const {
    DatabaseSummary s;
    s.database_name = db;
    apply_finish(s);
    return s.complete();
  }
  std::unordered_map<std::string, DatabaseSummary> summaries;
  enum class LogState { Created, Failed };
  std::unordered_map<std::string, AppendFile> logs;  // open logs only
  // Databases not running whose log stays open for batches on their way.
  std::unordered_set<std::string> lingering;
  std::unordered_map<std::string, LogState> log_states;
  std::unordered_set<std::string> running;  // started, no finish report yet
  std::unordered_map<std::string, Instant> start_times;
  std::unordered_map<std::string, Instant> last_progress;
  std::unordered_map<std::string, std::uint64_t> expected;

  DatabaseSummary& summary_of(const std::string& db) {
    auto it = summaries.find(db);
    if (it != summaries.end()) return it->second;
    DatabaseSummary s;
    s.task_uuid = in.task_uuid.to_string();
    s.job_name = in.job_name;
    s.cluster_name = in.cluster_name;
    s.database_name = db;
    s.attachment_mode = in.attachments;
    s.objects.emplace();
    s.shard = in.shard;
    if (in.run_started) s.run_started = format_rfc3339(*in.run_started);
    if (auto layer = in.layers.find(db); layer != in.layers.end()) s.layer = layer->second.info;
    return summaries.emplace(db, std::move(s)).first->second;
  }

  // A database's batches log is open while its batcher runs, from its start
  // to its finish report, and also around that time while batches of it are
  // on their way: from a batch that comes before the start report (which
  // comes through the router, the batches straight from the workers), and
  // after the finish until the batches it counts have all come (workers
  // store a database's last batches after its feed was read). The files
  // open at once follow the run's concurrency and the batches in flight, not
  // the size of the cluster; past kLingeringLogs such databases a batch opens
  // the log for its one append. The first opening of a run truncates; every
  // later one appends.
  void ensure_log(const std::string& db) {
    if (logs.count(db) != 0) return;
    const auto [state, first] = log_states.try_emplace(db, LogState::Created);
    if (!first && state->second == LogState::Failed) return;
    const std::optional<std::string> segment = database_path_segment(db);
    const auto path = batches_log_yaml_path(in.state_root, in.task_uuid, segment.value_or(""));
    auto file = !segment ? Result<AppendFile>(Error::invalid_input(kUnstorableDatabaseName))
                : first  ? AppendFile::create(path)
                         : AppendFile::open_for_append(path);
    if (!file) {
      DLOG_WARN("app", "failed to create batches log file", log::f("task_uuid", task), log::f("database_name", db),
                log::f("path", path.string()), log::f("error", file.error().message()));
      state->second = LogState::Failed;
      return;
    }
    logs.insert_or_assign(db, std::move(*file));
  }

  // Keeps the open log of a database that is not running, within the bound.
  bool keep_lingering(const std::string& db) {
    if (logs.count(db) == 0) return false;
    if (lingering.count(db) != 0) return true;
    if (lingering.size() >= kLingeringLogs) return false;
    lingering.insert(db);
    return true;
  }

  void close_log(const std::string& db) {
    logs.erase(db);
    lingering.erase(db);
  }

  void log_finished(const std::string& db, std::uint64_t batch_counter) {
    auto it = summaries.find(db);
    DatabaseSummary* s = it == summaries.end() ? nullptr : &it->second;
    if (s != nullptr) apply_finish(*s);
    auto start = start_times.find(db);
    const bool complete = s != nullptr ? s->complete() : complete_without_summary(db);
    DLOG_INFO("app", "database backup finished", log::f("task_uuid", task), log::f("database_name", db),
              log::f("elapsed_secs", start == start_times.end() ? 0 : whole_secs_between(start->second, now())),
              log::f("batch_counter", batch_counter), log::f("received_batches", s ? s->received_batches : 0),
              log::f("processed_docs", s ? s->saved_docs : 0), log::f("requested_docs", s ? s->total_docs : 0),
              log::f("complete", complete));
    expected.erase(db);
    start_times.erase(db);
    last_progress.erase(db);
  }

  void on_started(const BatcherStarted& m) {
    const Instant started = now();
    start_times[m.database_name] = started;
    last_progress[m.database_name] = started;
    running.insert(m.database_name);
    lingering.erase(m.database_name);
    ensure_log(m.database_name);
    DLOG_DEBUG("app", "database backup started", log::f("task_uuid", task), log::f("database_name", m.database_name));
  }

  void on_batch(const Batch& batch) {
    const std::string& db = batch.database_name;
    DatabaseSummary& s = summary_of(db);
    add_batch_to_summary(s, batch);

    ensure_log(db);
    if (auto log = logs.find(db); log != logs.end()) {
      Status written = log->second.append(batches_to_yaml(std::span<const Batch>(&batch, 1)));
      if (!written.ok()) {
        DLOG_WARN("app", "failed to append batch to batches log", log::f("task_uuid", task), log::f("database_name", db),
                  log::f("error", written.error().message()));
      }
    }
    auto exp = expected.find(db);
    const bool more_to_come = exp != expected.end() && s.received_batches < exp->second;
    // Not running and not done: its start report has not come yet (it comes
    // through the router, batches come straight from the workers), or it has
    // finished with batches still to come.
    const bool done = finish_reports.count(db) != 0 && !more_to_come;
    if (running.count(db) == 0 && (done || !keep_lingering(db))) close_log(db);

    if (in.progress_interval_secs != 0) {
      if (auto start = start_times.find(db); start != start_times.end()) {
        const auto interval = std::chrono::seconds(in.progress_interval_secs);
        const Instant at = now();
        auto last = last_progress.find(db);
        if (at - start->second >= interval && (last == last_progress.end() || at - last->second >= interval)) {
          DLOG_INFO("app", "database backup progress", log::f("task_uuid", task), log::f("database_name", db),
                    log::f("elapsed_secs", whole_secs_between(start->second, at)), log::f("processed_docs", s.saved_docs),
                    log::f("requested_docs", s.total_docs));
          last_progress[db] = at;
        }
      }
    }

    if (exp != expected.end() && !more_to_come) log_finished(db, exp->second);
  }

  void on_finished(const BatcherFinished& m) {
    const std::string& db = m.database_name;
    running.erase(db);
    finish_reports[db] = FinishReport{m.batch_counter, m.feed_complete, m.last_seq};
    // A database whose reading ended early gets a summary even without any
    // batch, so the failure shows beside its objects. An empty database
    // read to its end has nothing to report.
    if (!m.feed_complete) summary_of(db);
    auto it = summaries.find(db);
    const std::uint64_t received = it == summaries.end() ? 0 : it->second.received_batches;
    if (received < m.batch_counter) {
      expected[db] = m.batch_counter;
      if (!keep_lingering(db)) close_log(db);
      return;
    }
    close_log(db);
    log_finished(db, m.batch_counter);
  }

  boost::asio::awaitable<void> flush(StatusOutcome& outcome) {
    // Flushed in the run's database order, which keeps summaries and logs
    // predictable; each listed database is checked for completeness.
    std::vector<const DatabaseSummary*> order;
    std::set<std::string> seen;
    const std::string ended = format_rfc3339(in.clock->utc_now());
    const auto add = [&](DatabaseSummary& s) {
      apply_finish(s);
      s.run_ended = ended;
      if (!s.complete()) ++outcome.incomplete_databases;
      outcome.documents_saved += s.saved_docs;
      order.push_back(&s);
    };
    for (const auto& db : in.databases) {
      if (!seen.insert(db).second) continue;
      auto it = summaries.find(db);
      if (it == summaries.end() && complete_without_summary(db)) continue;
      // Every other database gets a summary, even one that no batch or no
      // finish report reached (a terminated run drops them), so that an
      // unfinished backup never looks like an empty database.
      add(it != summaries.end() ? it->second : summary_of(db));
    }
    // Summaries of databases outside the run's list (not expected, but never dropped).
    for (auto& [db, s] : summaries) {
      if (seen.count(db) == 0) add(s);
    }
    std::size_t not_written = 0;
    co_await write_summaries(order, not_written);
    if (not_written > 0) {
      DLOG_ERROR("app", "summaries not written: the destination failed fatally", log::f("task_uuid", task),
                 log::f("summaries_not_written", not_written));
    }
  }

  // A summary write under way: its outcome comes through `outcome`; none
  // when it was never started.
  struct SummaryWrite {
    const DatabaseSummary* summary = nullptr;
    bool fuse_blown = false;
    std::optional<Error> no_key;
    std::string key;
    std::optional<OneShotReceiver<Status>> outcome;
  };

  // Summaries are written several at once: each is a round trip to S3 or two
  // syncs on a local disk, and one after another they made the end of a run
  // over many databases take as long as the rest of it. Their log lines still
  // come in the order of `order`. The first one goes alone: a destination
  // that has failed fatally is then tried once, not once per write in flight.
  boost::asio::awaitable<void> write_summaries(const std::vector<const DatabaseSummary*>& order,
                                               std::size_t& not_written) {
    const auto executor = co_await boost::asio::this_coro::executor;
    std::deque<SummaryWrite> in_flight;
    std::size_t next = 0;
    bool one_written = false;
    while (next < order.size() || !in_flight.empty()) {
      const std::size_t window = one_written ? kSummariesInFlight : 1;
      while (next < order.size() && in_flight.size() < window) in_flight.push_back(start_write(*order[next++], executor));
      SummaryWrite write = std::move(in_flight.front());
      in_flight.pop_front();
      if (co_await finish_write(write, not_written)) one_written = true;
    }
  }

  // Moves the job's chain of the database on to the layer just stored; only
  // a complete layer becomes a base. A record not written leaves the chain
  // at its earlier head, which stays a sound base.
  boost::asio::awaitable<void> write_chain_record(const DatabaseSummary& s) {
    if (!s.layer || !s.complete() || !s.layer->last_seq) co_return;
    auto layer = in.layers.find(s.database_name);
    if (layer == in.layers.end() || layer->second.record_key.empty()) co_return;
    ChainRecord record = layer->second.record;
    record.head = s.layer->folder;
    record.head_last_seq = *s.layer->last_seq;
    Status put = co_await in.destination.put(layer->second.record_key,
                                             std::make_shared<const std::string>(chain_record_to_yaml(record)));
    if (!put.ok()) {
      DLOG_WARN("workers", "failed to write the chain record", log::f("database_name", s.database_name),
                log::f("error", clean_cloud_error_message(put.error())));
    }
  }

  SummaryWrite start_write(const DatabaseSummary& s, const boost::asio::any_io_executor& executor) const {
    SummaryWrite write;
    write.summary = &s;
    // After a fatal destination error every write would fail the same way,
    // each through the store's whole credential and retry cycle: with many
    // databases the run would hang on for hours. Such summaries are counted
    // and reported once instead.
    if (in.fuse && in.fuse->blown()) {
      write.fuse_blown = true;
      return write;
    }
    auto key = database_object_key(s.database_name, std::string(kSummaryFileName), in.destination, in.resolver);
    if (!key) {
      write.no_key = std::move(key).error();
      return write;
    }
    write.key = key->str();
    auto [sender, receiver] = make_oneshot<Status>();
    boost::asio::co_spawn(executor,
                          put_summary(in.destination, std::move(*key),
                                      std::make_shared<const std::string>(summary_to_yaml(s)), std::move(sender)),
                          boost::asio::detached);
    write.outcome.emplace(std::move(receiver));
    return write;
  }

  // Logs the write's outcome; true when the summary was stored.
  boost::asio::awaitable<bool> finish_write(SummaryWrite& write, std::size_t& not_written) {
    if (write.fuse_blown) {
      ++not_written;
      co_return false;
    }
    const DatabaseSummary& s = *write.summary;
    const std::string& db = s.database_name;
    if (!s.missing_doc_ids.empty()) {
      DLOG_WARN("app", "missing doc ids detected while flushing summary", log::f("task_uuid", task),
                log::f("database_name", db), log::f("missing_docs", s.missing_doc_ids.size()),
                log::f("sample_missing_doc_ids", sample(s.missing_doc_ids)));
    }
    if (!s.failed_doc_ids.empty()) {
      DLOG_WARN("app", "failed doc ids detected while flushing summary", log::f("task_uuid", task),
                log::f("database_name", db), log::f("failed_docs", s.failed_doc_ids.size()),
                log::f("sample_failed_doc_ids", sample(s.failed_doc_ids)));
    }
    bool stored = false;
    if (write.no_key) {
      warn_no_object_path(db, std::string(kSummaryFileName), *write.no_key);
    } else {
      std::optional<Status> put = co_await write.outcome->async_receive();
      if (!put) put = Error::internal("summary write ended without an outcome");
      if (put->ok()) {
        stored = true;
        DLOG_INFO("workers", "wrote summary yaml", log::f("database_name", db));
        co_await write_chain_record(s);
      } else if (const std::string_view written_key[] = {write.key};
                 in.termination && is_fatal_cloud_error(put->error(), written_key)) {
        // The first summary write goes alone, so this is the run's first
        // fatal error: it ends the run as a worker's would.
        ++not_written;
        log::Field about = log::f("database_name", db);
        std::string reason = clean_cloud_error_message(put->error());
        co_await in.termination->async_request(std::move(about), std::move(reason));
      } else if (in.fuse && in.fuse->blown()) {
        ++not_written;
      } else {
        // Cleaned: an S3 refusal carries its whole XML body.
        DLOG_WARN("workers", "failed to write summary yaml", log::f("database_name", db),
                  log::f("error", clean_cloud_error_message(put->error())));
      }
    }
    DLOG_INFO("app", "status channel closed: flushed summary yaml", log::f("task_uuid", task),
              log::f("database_name", db));
    co_return stored;
  }
};

}  // namespace

std::filesystem::path state_root_from_environment() {
  const char* value = std::getenv(kStateDirEnv);
  return value != nullptr && *value != '\0' ? std::filesystem::path(value) : std::filesystem::path(kDefaultStateRoot);
}

void add_batch_to_summary(DatabaseSummary& s, const Batch& b) {
  if (b.doc_type == DocType::Deleted) {
    // Deletions are no documents saved: a layer counts them apart.
    s.received_batches += 1;
    if (!s.objects) s.objects.emplace();
    s.objects->insert(s.objects->end(), b.objects.begin(), b.objects.end());
    if (!s.layer) s.layer.emplace();
    s.layer->deleted_docs += b.saved_counter;
    (b.status == BatchStatus::Failed ? s.failed_batches : s.successful_batches) += 1;
    return;
  }
  s.received_batches += 1;
  s.total_docs += b.requested_counter;
  s.saved_docs += b.saved_counter;
  s.missing_docs += b.missing_doc_ids.size();
  s.missing_doc_ids.insert(s.missing_doc_ids.end(), b.missing_doc_ids.begin(), b.missing_doc_ids.end());
  s.conflicting_docs += b.conflicting_doc_ids.size();
  s.conflicting_doc_ids.insert(s.conflicting_doc_ids.end(), b.conflicting_doc_ids.begin(), b.conflicting_doc_ids.end());
  s.attachments += b.attachments;
  s.attachment_bytes += b.attachment_bytes;
  s.attachment_stubs += b.attachment_stubs;
  s.failed_doc_reasons.insert(s.failed_doc_reasons.end(), b.failure_reasons.begin(), b.failure_reasons.end());
  if (!s.objects) s.objects.emplace();
  s.objects->insert(s.objects->end(), b.objects.begin(), b.objects.end());
  switch (b.status) {
    case BatchStatus::Failed:
      s.failed_batches += 1;
      if (b.failed_doc_ids.empty()) {
        s.failed_docs += b.doc_ids.size();
        for (const auto& doc : b.doc_ids) s.failed_doc_ids.push_back(doc.id);
      } else {
        s.failed_docs += b.failed_doc_ids.size();
        s.failed_doc_ids.insert(s.failed_doc_ids.end(), b.failed_doc_ids.begin(), b.failed_doc_ids.end());
      }
      break;
    case BatchStatus::Partial: s.partial_batches += 1; break;
    case BatchStatus::Completed: s.successful_batches += 1; break;
    case BatchStatus::Pending:
    case BatchStatus::Processing: break;
  }
}

boost::asio::awaitable<Status> async_write_unfinished_summary(ObjectStoreClient destination,
                                                              TargetBaseResolver resolver,
                                                              DatabaseSummary run) {
  auto key = resolve_db_yaml_object_path(run.database_name, std::string(kSummaryFileName), destination, resolver);
  if (!key) co_return Error::invalid_input("no summary path for the database");
  run.sent_batches.reset();
  run.feed_complete = false;
  // No list yet: readers take such a backup as unfinished, by the old rule.
  run.objects.reset();
  run.run_ended.reset();
  auto text = std::make_shared<const std::string>(summary_to_yaml(run));
  co_return co_await destination.put(*key, std::move(text));
}

std::filesystem::path batches_log_yaml_path(const std::filesystem::path& state_root, const Uuid& task_uuid,
                                            const std::string& encoded_database) {
  return state_root / task_uuid.to_string() / encoded_database / "batches_log.yaml";
}

std::optional<ObjectKey> resolve_db_yaml_object_path(const std::string& database_name, const std::string& file_name,
                                                     const ObjectStoreClient& destination,
                                                     const TargetBaseResolver& resolver) {
  auto key = database_object_key(database_name, file_name, destination, resolver);
  if (!key) {
    warn_no_object_path(database_name, file_name, key.error());
    return std::nullopt;
  }
  return std::move(*key);
}

boost::asio::awaitable<StatusOutcome> run_status_thread(StatusCollectorInputs inputs) {
  Collector c(inputs);
  DLOG_DEBUG("app", "status thread started", log::f("task_uuid", c.task), log::f("job_name", inputs.job_name),
             log::f("cluster_name", inputs.cluster_name), log::f("databases", inputs.databases.size()));
  // Not `while (auto m = co_await ...)`: g++ 12 destroys such a variable twice.
  for (;;) {
    std::optional<StatusMessage> message = co_await inputs.status.async_receive();
    if (!message) break;
    std::visit(
        [&](const auto& m) {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, Batch>) {
            c.on_batch(m);
          } else if constexpr (std::is_same_v<M, BatcherStarted>) {
            c.on_started(m);
          } else {
            c.on_finished(m);
          }
        },
        *message);
  }
  StatusOutcome outcome;
  co_await c.flush(outcome);
  DLOG_DEBUG("app", "status channel closed, status thread exiting", log::f("task_uuid", c.task));
  co_return outcome;
}

}  // namespace dravik
