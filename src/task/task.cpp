#include "task/task.h"

#include <atomic>
#include <exception>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "http/client.h"
#include "log/log.h"
#include "task/chain.h"
#include "task/selection.h"
#include "pipeline/batcher.h"
#include "target/counting_store.h"
#include "util/url.h"
#include "pipeline/termination.h"
#include "target/cloud_error.h"
#include "util/runtime.h"
#include "util/wait_first.h"

namespace dravik {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kTerminateChannelCapacity = 8;
constexpr std::size_t kStatusChannelCapacity = 32;
constexpr std::size_t kBatchChannelCapacity = 64;
// One slot is enough, because a second stop request would add nothing to the first.
constexpr std::size_t kStopChannelCapacity = 1;

// Starts `body` as its own coroutine; the returned receiver reports its end.
// An exception that escapes is an abnormal end: reported, never fatal.
template <class T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> body) {
  // Wrapping the result means the completion handler gets an empty optional when the body throws,
  // so T needs no default constructor.
  co_return co_await std::move(body);
}

// Starts `body` as its own coroutine where `placed` says (util/runtime.h:
// place_task for a thread of its own as far as there are, place_task_on for
// tasks kept together); the returned receiver reports its end. An exception
// that escapes is an abnormal end: reported, never fatal.
template <class T>
OneShotReceiver<T> spawn_tracked(TaskPlacement placed, std::string name, asio::awaitable<T> body, T abnormal) {
  auto [tx, rx] = make_oneshot<T>();
  asio::co_spawn(placed.executor, as_optional(std::move(body)),
                 [tx = std::make_shared<OneShotSender<T>>(std::move(tx)), name = std::move(name),
                  abnormal = std::move(abnormal),
                  hold = std::move(placed.hold)](std::exception_ptr failure, std::optional<T> value) mutable {
                   if (failure || !value) {
                     try {
                       if (failure) std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       DLOG_ERROR("workers", "task ended abnormally", log::f("task", name), log::f("error", e.what()));
                     } catch (...) {
                       DLOG_ERROR("workers", "task ended abnormally", log::f("task", name));
                     }
                     std::move(*tx).send(std::move(abnormal));
                     return;
                   }
                   std::move(*tx).send(std::move(*value));
                 });
  return std::move(rx);
}

OneShotReceiver<bool> spawn_void(TaskPlacement placed, std::string name, asio::awaitable<void> body) {
  auto wrapped = [](asio::awaitable<void> b) -> asio::awaitable<bool> {
    co_await std::move(b);
    co_return true;
  };
  return spawn_tracked<bool>(std::move(placed), std::move(name), wrapped(std::move(body)), false);
}

struct Supervision {
  std::vector<OneShotReceiver<bool>> batchers;
  std::vector<OneShotReceiver<bool>> workers;
  Sender<Batch> batch_sender;
  Sender<StatusMessage> status_sender;
  OneShotReceiver<StatusOutcome> status;
  RouterRegistries registries;
  Uuid task_id;
  Sender<RouterMessage> router;
};

asio::awaitable<StatusOutcome> supervise(Supervision s) {
  const std::string task = s.task_id.to_string();
  for (auto& b : s.batchers) (void)co_await b.async_receive();
  DLOG_INFO("workers", "batchers threads finished", log::f("task_id", task));
  s.batch_sender.reset();
  for (auto& w : s.workers) (void)co_await w.async_receive();
  DLOG_INFO("workers", "workers threads finished");
  // The batchers' finish reports go through the router: the status channel
  // stays registered until the router has handed on all of them.
  auto [flushed_tx, flushed_rx] = make_oneshot<bool>();
  RouterMessage flush = RouterFlush{s.task_id, std::make_shared<OneShotSender<bool>>(std::move(flushed_tx))};
  SendResult<RouterMessage> handed = co_await s.router.async_send(std::move(flush));
  if (handed) (void)co_await flushed_rx.async_receive();
  co_await router::unregister_status(s.registries, s.task_id);
  s.status_sender.reset();
  std::optional<StatusOutcome> outcome = co_await s.status.async_receive();
  DLOG_INFO("workers", "status thread finished");
  co_return outcome.value_or(StatusOutcome{});
}

// All batchers are started at once and queue here for a permit. The permit is a local variable, so
// it is held through the whole of run_changes and given back when the coroutine ends, also by an
// exception.
asio::awaitable<void> batcher_body(BatcherInputs inputs, std::shared_ptr<AsyncSemaphore> limit,
                                   std::shared_ptr<std::atomic<std::size_t>> remaining, std::string task) {
  auto permit = co_await limit->async_acquire();
  co_await run_changes(std::move(inputs));
  // fetch_sub returns the count before the subtraction: with 3 batchers remaining it gives 3, and
  // `left` is 2. The count is used for the log line alone.
  const std::size_t left = remaining->fetch_sub(1) - 1;
  DLOG_INFO("workers", "batcher thread exited", log::f("task_id", task), log::f("batchers_remaining", left));
}

// Writes the summary that marks `identity`'s database unfinished before its
// first object, and reports a failure itself: a fatal one ends the run the
// way a worker's does; one met only because the destination already failed
// fatally was reported by whoever met that first.
asio::awaitable<Status> mark_unfinished(ObjectStoreClient destination, TargetBaseResolver resolver,
                                        DatabaseSummary identity, RunTermination termination) {
  Status marked = co_await async_write_unfinished_summary(destination, resolver, identity);
  if (marked.ok() || marked.error().message() == kFuseBlownText) co_return marked;
  const std::string& db = identity.database_name;
  auto key = database_object_key(db, kSummaryFileName, destination, resolver);
  const std::string written = key ? key->str() : std::string();
  const std::string_view written_key[] = {written};
  std::string cleaned = clean_cloud_error_message(marked.error());
  if (is_fatal_cloud_error(marked.error(), written_key)) {
    log::Field about = log::f("db", db);
    co_await termination.async_request(std::move(about), std::move(cleaned));
  } else {
    DLOG_ERROR("workers", "failed to mark the backup unfinished before its first object", log::f("db", db),
               log::f("error", cleaned));
  }
  co_return marked;
}

// Drops the databases whose objects could not be kept below the target (a
// name such as "..", or a rendered base that would leave the root), with one
// warning each, before anything is requested or written for them. Returns
// how many were dropped: each leaves the run incomplete.
std::size_t skip_unstorable_databases(std::vector<std::string>& databases, const ObjectStoreClient& destination,
                                      const TargetBaseResolver& resolver, const std::string& task_id) {
  return std::erase_if(databases, [&](const std::string& db) {
    auto key = database_object_key(db, kSummaryFileName, destination, resolver);
    if (key) return false;
    DLOG_WARN("app", "database skipped: it cannot be stored safely", log::f("task_id", task_id),
              log::f("database_name", db), log::f("error", key.error().message()));
    return true;
  });
}

// The run's first line for an operator: which job, where it writes, and how
// many databases it backs up (of how many selected, when sharded).
void log_run_started(const Task& task, const PreparedRun& run, const std::string& target_value) {
  const std::string task_id = task.task_id.to_string();
  const std::string target = strip_user_info(target_value);
  if (task.shard) {
    DLOG_INFO("app", "run started", log::f("task_id", task_id), log::f("job_name", task.job_name),
              log::f("target", target), log::f("databases_selected", run.selected_databases),
              log::f("databases_kept", run.databases.size()), log::f("shard", task.shard->text()));
  } else {
    DLOG_INFO("app", "run started", log::f("task_id", task_id), log::f("job_name", task.job_name),
              log::f("target", target), log::f("databases_selected", run.selected_databases),
              log::f("databases_kept", run.databases.size()));
  }
}

// Takes every database's folder for the run, and drops, with one warning
// each, the databases whose folder another run holds: two runs writing one
// folder at once would leave objects of both under one summary. A folder
// that cannot be locked at all is written unlocked; its writes meet the
// same fault and report it. Returns how many were dropped.
std::size_t skip_databases_of_other_runs(std::vector<std::string>& databases, const ObjectStoreClient& destination,
                                         const TargetBaseResolver& resolver, const std::string& task_id,
                                         std::vector<FolderLock>& held) {
  return std::erase_if(databases, [&](const std::string& db) {
    auto folder = database_object_key(db, "", destination, resolver);
    if (!folder) return false;  // not reached: unstorable names are dropped before
    auto lock = destination.try_lock_folder(*folder);
    if (!lock) {
      DLOG_WARN("app", "database folder not locked", log::f("task_id", task_id), log::f("database_name", db),
                log::f("error", lock.error().message()));
      return false;
    }
    if (!*lock) {
      DLOG_WARN("app", "database skipped: another run is backing it up", log::f("task_id", task_id),
                log::f("database_name", db));
      return true;
    }
    held.push_back(std::move(**lock));
    return false;
  });
}

struct RunEnd {
  bool terminated = false;
  std::optional<std::string> fatal_error;  ///< a TerminateTask's reason
};

RunEnd terminated_by(const TerminateTask& request) {
  return RunEnd{true, request.reason.value_or("fatal destination error")};
}

// Waits until the run ends: by itself (its stages finished), or by a stop
// request or a TerminateTask from the router, which terminate it. The
// terminate channel is read only once; a closed one leaves the wait.
asio::awaitable<RunEnd> async_wait_for_end(Receiver<StopSignal>& stop_requests, Receiver<TerminateTask>& terminate_rx,
                                           OneShotReceiver<StatusOutcome>& supervisor,
                                           const RunTermination& termination, const std::string& task_id) {
  bool watch_terminate = true;
  for (;;) {
    std::size_t which = watch_terminate ? co_await async_wait_first(stop_requests, terminate_rx, supervisor)
                                        : co_await async_wait_first(stop_requests, supervisor) * 2;
    if (which == 0) {
      DLOG_INFO("app", "task received terminate request", log::f("task_id", task_id));
      co_return RunEnd{true, std::nullopt};
    }
    if (which == 1) {
      if (std::optional<TerminateTask> request = terminate_rx.try_receive()) {
        DLOG_INFO("app", "task received TerminateTask from router", log::f("task_id", task_id));
        co_return terminated_by(*request);
      }
      watch_terminate = false;
      continue;
    }
    // The stages have ended. One of them may have asked for the run's end
    // just before: its request is then still on its way through the router,
    // and the run ends as terminated whichever of the two came first.
    if (watch_terminate && termination.requested()) {
      std::optional<TerminateTask> request = co_await terminate_rx.async_receive();
      if (request) {
        DLOG_INFO("app", "task received TerminateTask from router", log::f("task_id", task_id));
        co_return terminated_by(*request);
      }
    }
    co_return RunEnd{};  // the supervisor finished: the run ended by itself
  }
}

void log_task_end(const TaskOutcome& outcome, const std::string& task_id) {
  if (outcome.incomplete_databases > 0) {
    DLOG_WARN("app", "backup incomplete", log::f("task_id", task_id),
              log::f("incomplete_databases", outcome.incomplete_databases));
  }
  if (outcome.terminated) {
    DLOG_INFO("workers", "task thread exiting (terminated)", log::f("task_id", task_id));
  } else {
    DLOG_INFO("workers", "task thread exiting (status and workers finished)", log::f("task_id", task_id));
  }
}

// Each database's layer of an incremental job, decided a few at a time (a
// decision is three small reads), and one line for each full one saying why.
asio::awaitable<std::unordered_map<std::string, LayerDecision>> plan_layers(const ChainContext& context,
                                                                           const std::vector<std::string>& databases,
                                                                           const std::string& task_id) {
  // As many as the connections a runtime opens to one host: past them
  // requests only queue for a connection, and on 10,000 unchanged databases
  // 32 took 0.85 of the time of 64 at the same CPU (16, 128 and 256 were
  // slower too).
  constexpr std::size_t kPlansInFlight = static_cast<std::size_t>(http::kMaxHostConnections);
  auto executor = co_await asio::this_coro::executor;
  std::vector<std::optional<LayerDecision>> decisions(databases.size());
  // The planners share the task's thread: a decision is light work between
  // answers, and with its planners spread over the runtime's threads each
  // answer woke one (10,000 unchanged databases: 0.8 of the time and 0.65 of
  // the CPU together). A planner still counts as a task of its own there.
  std::atomic<std::size_t> next{0};
  // Outlives every coroutine it starts: they read its captures.
  auto planner = [&]() -> asio::awaitable<void> {
    for (std::size_t i = next++; i < databases.size(); i = next++) {
      decisions[i] = co_await plan_layer(context, databases[i]);
    }
  };
  std::vector<OneShotReceiver<bool>> planners;
  for (std::size_t k = 0; k < std::min(kPlansInFlight, databases.size()); ++k) {
    planners.push_back(spawn_void(place_task_on(executor), "chain-planner", planner()));
  }
  for (auto& running : planners) (void)co_await running.async_receive();
  std::unordered_map<std::string, LayerDecision> out;
  for (std::size_t i = 0; i < databases.size(); ++i) {
    if (!decisions[i]) continue;  // its planner ended abnormally: backed up as configured
    if (decisions[i]->full_reason) {
      DLOG_INFO("app", "full backup of the database", log::f("task_id", task_id), log::f("database_name", databases[i]),
                log::f("reason", *decisions[i]->full_reason));
    }
    out.emplace(databases[i], std::move(*decisions[i]));
  }
  co_return out;
}

// Decides each database's layer of an incremental run, drops the databases
// that have not changed since their base (done, and complete), and puts
// every other database's objects into its layer's folder.
asio::awaitable<std::unordered_map<std::string, LayerDecision>> layer_the_run(const Task& task, PreparedRun& run,
                                                                             TargetBaseResolver& resolver,
                                                                             const std::string& target_value) {
  const std::string task_id = task.task_id.to_string();
  // Every layer has a folder of its own: no other run writes into it.
  ChainContext context{run.destination.get(), resolver,      target_url_of(target_value), &run.request,
                       task.job_name,         run.full_every, *task.started,               task.task_id};
  auto layers = co_await plan_layers(context, run.databases, task_id);
  const std::size_t unchanged = std::erase_if(run.databases, [&](const std::string& db) {
    auto layer = layers.find(db);
    return layer != layers.end() && layer->second.unchanged;
  });
  if (unchanged > 0) {
    DLOG_INFO("app", "databases unchanged since their base, nothing to back up", log::f("task_id", task_id),
              log::f("databases", unchanged));
  }
  auto segments = std::make_shared<std::unordered_map<std::string, std::string>>();
  for (const auto& [db, layer] : layers) segments->emplace(db, layer.segment);
  resolver = layered_resolver(std::move(resolver), target_url_of(target_value), std::move(segments));
  co_return layers;
}

// The run's stages besides the task itself: the channels they share and
// what the task keeps to stop them.
struct RunStages {
  std::vector<Sender<StopSignal>> batcher_stops;
  std::vector<OneShotReceiver<bool>> batchers;
  std::vector<Sender<StopSignal>> worker_stops;
  std::vector<OneShotReceiver<bool>> workers;
};

// One batcher per database, at most `concurrency` reading at once.
void start_batchers(const Task& task, const PreparedRun& run, const Job& job, const ObjectStoreClient& destination,
                    const TargetBaseResolver& resolver, const RunTermination& termination,
                    const std::unordered_map<std::string, LayerDecision>& layers, const Sender<Batch>& batch_tx,
                    const asio::any_io_executor& executor, RunStages& stages) {
  const std::string task_id = task.task_id.to_string();
  auto limit = std::make_shared<AsyncSemaphore>(std::max<std::uint32_t>(job.concurrency, 1));
  DLOG_INFO("workers", "batchers limit", log::f("concurrency", job.concurrency), log::f("task_id", task_id),
            log::f("cluster", job.cluster), log::f("databases", run.databases.size()));
  const Timestamp started = *task.started;  // set at the run's start
  auto remaining = std::make_shared<std::atomic<std::size_t>>(run.databases.size());
  // Batchers take turns on as many threads as may read at once: the permits
  // go in the order the batchers were made, so the ones reading at a time
  // are on threads of their own, and a batcher that ends hands its permit to
  // the next on its own thread, which is awake, instead of waking another.
  const std::size_t concurrency = std::max<std::size_t>(job.concurrency, 1);
  const std::vector<asio::any_io_executor> threads =
      least_busy_threads(executor, std::max<std::size_t>(std::min(concurrency, run.databases.size()), 1));
  for (const auto& db : run.databases) {
    auto [stop_tx, stop_rx] = make_channel<StopSignal>(kStopChannelCapacity);
    stages.batcher_stops.push_back(std::move(stop_tx));
    BatcherInputs inputs{db, task.task_id, run.request, run.predictor, task.router, batch_tx, std::move(stop_rx),
                         task.state_root, {}};
    inputs.clock = task.clock;
    const auto layer = layers.find(db);
    if (layer != layers.end() && layer->second.write.info.incremental) {
      inputs.since = layer->second.since;
      inputs.record_deletions = true;
      inputs.split_the_rest = run.workers;
      inputs.mark_while_reading = true;
    }
    DatabaseSummary identity;
    identity.task_uuid = task_id;
    identity.job_name = task.job_name;
    identity.cluster_name = job.cluster;
    identity.database_name = db;
    identity.shard = task.shard ? std::optional<std::string>(task.shard->text()) : std::nullopt;
    identity.run_started = format_rfc3339(started);
    if (layer != layers.end()) identity.layer = layer->second.write.info;
    inputs.before_first_batch = [destination, resolver, identity = std::move(identity), termination]() {
      return mark_unfinished(destination, resolver, identity, termination);
    };
    stages.batchers.push_back(spawn_void(place_task_on(threads[stages.batchers.size() % threads.size()]),
                                         "batcher-" + task.job_name,
                                         batcher_body(std::move(inputs), limit, remaining, task_id)));
  }
}

void start_workers(const Task& task, const PreparedRun& run, const Job& job, const ObjectStoreClient& destination,
                   const TargetBaseResolver& resolver, const RunTermination& termination,
                   const Sender<StatusMessage>& status_tx, Receiver<Batch> batch_rx,
                   const asio::any_io_executor& executor, RunStages& stages) {
  auto shared_batches = std::make_shared<SharedBatchReceiver>(std::move(batch_rx));
  for (std::uint32_t i = 0; i < run.workers; ++i) {
    auto [stop_tx, stop_rx] = make_channel<StopSignal>(kStopChannelCapacity);
    stages.worker_stops.push_back(std::move(stop_tx));
    WorkerInputs inputs{std::move(stop_rx), shared_batches,      status_tx,    task.router,
                        run.request,        destination,         resolver,     job,
                        run.backup_all_docs_revision, run.compression, run.attachments};
    inputs.clock = task.clock;
    inputs.termination_sent = termination.sent;
    stages.workers.push_back(
        spawn_void(place_task(executor), "worker-" + task.job_name, run_worker_thread(std::move(inputs))));
  }
}

asio::awaitable<Result<TaskOutcome>> run_task_thread(Task task, Receiver<StopSignal> stop_requests) {
  const std::string task_id = task.task_id.to_string();
  DLOG_INFO("workers", "task started", log::f("task_id", task_id), log::f("job_name", task.job_name));
  auto executor = co_await asio::this_coro::executor;

  Config config = *co_await task.config->async_lock();
  Secrets secrets = *co_await task.secrets->async_lock();
  if (!task.clock || !task.stores) co_return Error::internal("task built without a clock or a store factory");
  if (!task.started) task.started = task.clock->utc_now();
  // Looked up once: everything below reads the job through these entries.
  auto entries = resolve_job(config, task.job_name);
  if (!entries) co_return Error::internal("job validated at config processing: " + entries.error().message());
  const Job* job = entries->job;
  nlohmann::json base_context = prepare_template_context(*entries);

  auto prepared =
      co_await prepare_task_run(config, secrets, *entries, *task.templates, *task.stores, task.clock, task.shard);
  if (!prepared) {
    // Through the logger, so that a service manager files it with the run's
    // other lines, at error priority.
    DLOG_ERROR("app", "task failed to prepare", log::f("task_id", task_id), log::f("job_name", task.job_name),
               log::f("error", prepared.error().message()));
    co_return std::move(prepared).error();
  }
  PreparedRun run = std::move(*prepared);
  const std::string target_value = entries->target != nullptr ? entries->target->value : std::string();
  log_run_started(task, run, target_value);
  const std::size_t kept = run.databases.size();
  // Rendered once per database: a template that holds the time would
  // otherwise put objects and summary of one database in two folders when
  // the run crosses a boundary of it.
  TargetBaseResolver resolver =
      resolve_once_per_database(create_target_base_resolver(job->target, task.templates, base_context));
  std::size_t skipped = skip_unstorable_databases(run.databases, *run.destination, resolver, task_id);
  // Held until the run's last write, its summaries, is done.
  std::vector<FolderLock> folder_locks;
  std::unordered_map<std::string, LayerDecision> layers;
  if (run.incremental) {
    layers = co_await layer_the_run(task, run, resolver, target_value);
  } else {
    skipped += skip_databases_of_other_runs(run.databases, *run.destination, resolver, task_id, folder_locks);
  }

  auto [terminate_tx, terminate_rx] = make_channel<TerminateTask>(kTerminateChannelCapacity);
  auto [status_tx, status_rx] = make_channel<StatusMessage>(kStatusChannelCapacity);
  auto [batch_tx, batch_rx] = make_channel<Batch>(kBatchChannelCapacity);

  co_await router::register_task(task.registries, task.task_id, std::move(terminate_tx));
  co_await router::register_status(task.registries, task.task_id, status_tx);

  // Every writer of the run goes through one fuse: after a fatal destination
  // error nothing more is written in this run.
  auto fuse = std::make_shared<DestinationFuse>();
  auto bytes_written = std::make_shared<std::atomic<std::uint64_t>>(0);
  const RunTermination termination{task.router, task.job_name, task.task_id};
  const ObjectStoreClient destination = run.destination->with_store(std::make_shared<FusedObjectStore>(
      std::make_shared<CountingObjectStore>(run.destination->shared_store(), bytes_written), fuse));
  StatusCollectorInputs status_inputs{std::move(status_rx), task.task_id, task.job_name,     job->cluster,
                                      run.databases,        destination,  resolver,          run.progress_interval,
                                      task.state_root,      fuse};
  status_inputs.attachments = run.attachments;
  status_inputs.clock = task.clock;
  status_inputs.shard = task.shard ? std::optional<std::string>(task.shard->text()) : std::nullopt;
  status_inputs.run_started = task.started;
  status_inputs.termination = termination;
  for (const auto& [db, layer] : layers) status_inputs.layers.emplace(db, layer.write);
  auto status_done = spawn_tracked<StatusOutcome>(place_task(executor), "status-" + task.job_name,
                                                  run_status_thread(std::move(status_inputs)), StatusOutcome{});

  RunStages stages;
  // Workers first: each is placed on the runtime's least busy thread, so the
  // run's CPU-heavy tasks get threads apart from the collector's and from
  // each other's, before the batchers take the least busy of the others.
  start_workers(task, run, *job, destination, resolver, termination, status_tx, std::move(batch_rx), executor, stages);
  start_batchers(task, run, *job, destination, resolver, termination, layers, batch_tx, executor, stages);

  Supervision supervision{std::move(stages.batchers), std::move(stages.workers), std::move(batch_tx),
                          std::move(status_tx),       std::move(status_done),    task.registries,
                          task.task_id,               task.router};
  auto supervisor = spawn_tracked<StatusOutcome>(place_task(executor), "supervisor-" + task.job_name,
                                                 supervise(std::move(supervision)), StatusOutcome{});

  RunEnd end = co_await async_wait_for_end(stop_requests, terminate_rx, supervisor, termination, task_id);
  const bool terminated = end.terminated;
  if (terminated) {
    stages.batcher_stops.clear();
    for (auto& stop : stages.worker_stops) (void)stop.try_send(StopSignal{});
  }
  co_await router::unregister_task(task.registries, task.task_id);
  std::optional<StatusOutcome> status = co_await supervisor.async_receive();
  TaskOutcome outcome{terminated,
                      (status ? status->incomplete_databases : 0) + skipped,
                      run.selected_databases,
                      kept,
                      status ? status->documents_saved : 0,
                      bytes_written->load(),
                      std::move(end.fatal_error)};
  log_task_end(outcome, task_id);
  co_return outcome;
}

}  // namespace

asio::awaitable<Result<PreparedRun>> prepare_task_run(const Config& config, const Secrets& secrets,
                                                      const JobEntries& entries, const TemplateEngine& templates,
                                                      const ObjectStoreFactory& stores, std::shared_ptr<Clock> clock,
                                                      std::optional<Shard> shard) {
  const Job* job = entries.job;
  const OptionProfile* options = config.options.get(job->options);
  if (options == nullptr) co_return Error::internal("options validated at config processing");
  std::optional<Secret> secret;
  if (job->secret) {
    if (const Secret* found = secrets.get(*job->secret)) secret = *found;
  }
  const Predictor* predictor = config.predictors.get(job->predictor);
  if (predictor == nullptr) co_return Error::internal("predictor validated at config processing");

  auto request = RequestConfig::from_cluster(*entries.cluster, *options, secret, std::move(clock));
  if (!request) co_return std::move(request).error();

  auto databases = co_await discover_databases(config, entries, *request, templates);
  if (!databases) co_return std::move(databases).error();
  const std::size_t selected = databases->size();
  if (shard) std::erase_if(*databases, [&shard](const std::string& db) { return !shard->owns(db); });

  if (entries.target == nullptr) co_return Error::internal("target validated at config processing");
  auto destination = co_await stores.async_open(entries.target->value);
  if (!destination) co_return std::move(destination).error();

  PreparedRun run{std::move(*databases),
                  selected,
                  std::move(*request),
                  std::make_shared<const Predictor>(*predictor),
                  std::make_shared<ObjectStoreClient>(std::move(*destination)),
                  job->workers,
                  options->backup_all_docs_revision,
                  options->compression,
                  options->attachments,
                  options->progress_interval,
                  options->incremental,
                  options->full_every};
  co_return run;
}

TaskHandle Task::spawn(const asio::any_io_executor& executor, Task task) {
  auto [stop_tx, stop_rx] = make_channel<StopSignal>(kStopChannelCapacity);
  const Uuid id = task.task_id;
  std::string name = "task-" + task.job_name;
  auto done = spawn_tracked<Result<TaskOutcome>>(place_task(executor), std::move(name),
                                                 run_task_thread(std::move(task), std::move(stop_rx)),
                                                 Result<TaskOutcome>(Error::internal("task ended abnormally")));
  return TaskHandle(std::move(stop_tx), std::move(done), id);
}

// Taking the handle by value keeps all of it in this coroutine's frame. Waiting on a join_handle
// moved out of it would let the stop sender go and so ask the run to terminate.
asio::awaitable<Result<TaskOutcome>> TaskHandle::join(TaskHandle handle) {
  std::optional<Result<TaskOutcome>> outcome = co_await handle.join_handle.async_receive();
  // Reached when the sender vanished without a value, for example because the completion handler
  // was destroyed before it ran.
  if (!outcome) co_return Error::internal("task ended abnormally");
  co_return std::move(*outcome);
}

}  // namespace dravik
