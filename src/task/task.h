// One run of one job: prepares the run (configuration snapshot, CouchDB
// client, selected databases, destination), registers with the router, runs
// one status collector, one batcher per database (at most `concurrency`
// reading at once) and `workers` workers, and ends when they have all
// finished or when it is asked to terminate.
//
// Task::spawn starts the run on the runtime and returns at once; the handle
// is joined by the scheduler's launch operation. Dropping the handle, or
// sending on its stop sender, asks the run to terminate.
//
// A task builds nothing that touches the outside world by itself: time comes
// from the Clock it is given and its destination from its store factory, so
// the program wires in the real ones and a test fakes.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "config/config.h"
#include "couch/request.h"
#include "pipeline/messages.h"
#include "pipeline/worker.h"
#include "target/object_store.h"
#include "task/router.h"
#include "task/shard.h"
#include "task/status.h"
#include "template/engine.h"
#include "util/async_mutex.h"
#include "util/channel.h"
#include "util/clock.h"
#include "util/oneshot.h"
#include "util/time.h"

namespace dravik {

using SharedConfig = std::shared_ptr<AsyncGuarded<Config>>;
using SharedSecrets = std::shared_ptr<AsyncGuarded<Secrets>>;

/// How a run ended.
struct TaskOutcome {
  bool terminated = false;              ///< ended by a stop request or a TerminateTask
  std::size_t incomplete_databases = 0;  ///< databases not completely backed up
  std::size_t selected_databases = 0;    ///< chosen by the job's selectors
  std::size_t kept_databases = 0;        ///< of those, this instance's shard
  std::uint64_t documents_saved = 0;
  std::uint64_t bytes_written = 0;       ///< objects and summaries written to the destination
  /// Set when a fatal error (is_fatal_cloud_error: a refused key, missing
  /// credentials, a refused permission) ended the run: the reason its
  /// TerminateTask carried, the cleaned text without secrets. Such a run
  /// could not do its work at all, unlike one stopped from outside.
  std::optional<std::string> fatal_error{};

  std::size_t complete_databases() const {
    return kept_databases > incomplete_databases ? kept_databases - incomplete_databases : 0;
  }
};

class TaskHandle {
 public:
  TaskHandle(Sender<StopSignal> stop_sender, OneShotReceiver<Result<TaskOutcome>> join_handle, Uuid task_id)
      : stop_sender(std::move(stop_sender)), join_handle(std::move(join_handle)), task_id(task_id) {}
  TaskHandle(TaskHandle&&) noexcept = default;
  TaskHandle& operator=(TaskHandle&&) noexcept = default;

  /// Waits until the run's body has ended and returns its outcome: an error
  /// for a failed preparation or an abnormal end. The stop sender stays alive
  /// while it waits.
  static boost::asio::awaitable<Result<TaskOutcome>> join(TaskHandle handle);

  Sender<StopSignal> stop_sender;
  OneShotReceiver<Result<TaskOutcome>> join_handle;
  Uuid task_id;
};

struct Task {
  std::string job_name;
  SharedConfig config;
  SharedSecrets secrets;
  Uuid task_id;
  Sender<RouterMessage> router;
  RouterRegistries registries;
  SharedTemplateEngine templates;
  /// The time of the run: batch stamps, progress reports, retry waits.
  std::shared_ptr<Clock> clock;
  /// Opens the run's destination from the job's target.
  std::shared_ptr<const ObjectStoreFactory> stores;
  /// Root of the local run logs.
  std::filesystem::path state_root = kDefaultStateRoot;
  /// This instance's share of the selected databases; unset: all of them.
  std::optional<Shard> shard{};
  /// When the run started (its summaries say so); unset: when its body starts.
  std::optional<Timestamp> started{};

  /// Starts the run on `executor` as "task-<job>" and returns its handle.
  static TaskHandle spawn(const boost::asio::any_io_executor& executor, Task task);
};

/// What a successful preparation hands to the run.
struct PreparedRun {
  /// The databases this run backs up: the selection, less other shards'.
  std::vector<std::string> databases;
  /// How many the job's selectors chose, before the shard filter.
  std::size_t selected_databases = 0;
  RequestConfig request;
  std::shared_ptr<const Predictor> predictor;
  std::shared_ptr<ObjectStoreClient> destination;
  std::uint32_t workers = 1;
  bool backup_all_docs_revision = true;
  Compression compression = Compression::Gzip;
  AttachmentMode attachments = AttachmentMode::Content;
  std::uint32_t progress_interval = OptionProfile{}.progress_interval;
  /// The option profile's `incremental` and `full_every`.
  bool incremental = false;
  std::uint64_t full_every = kDefaultFullEverySecs;
};

/// Looks up the job's option profile, predictor and secret, builds its
/// CouchDB client (retries waiting on `clock`), selects its databases, keeps
/// those of `shard` (all when unset) and opens its destination through
/// `stores`. Any error ends the run before anything starts.
boost::asio::awaitable<Result<PreparedRun>> prepare_task_run(const Config& config, const Secrets& secrets,
                                                             const JobEntries& job,
                                                             const TemplateEngine& templates,
                                                             const ObjectStoreFactory& stores,
                                                             std::shared_ptr<Clock> clock,
                                                             std::optional<Shard> shard = std::nullopt);

}  // namespace dravik
