// The status collector of a run: counts each database's batches and
// documents, appends every batch to a local batches log, logs progress and
// completion, and when its channel closes writes one summary.yaml per
// database next to that database's backup objects.
//
// One collector per run, on its own coroutine; all its state is private.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.h"
#include "format/backup_layout.h"
#include "format/backup_summary.h"
#include "pipeline/fused_store.h"
#include "pipeline/messages.h"
#include "pipeline/termination.h"
#include "task/chain.h"
#include "target/object_store.h"
#include "template/engine.h"
#include "util/channel.h"
#include "util/clock.h"
#include "util/time.h"
#include "util/uuid.h"

namespace dravik {

/// Where run logs live unless a caller (a test) says otherwise.
inline constexpr const char* kDefaultStateRoot = "/var/lib/dravik";
/// The environment variable that moves the run logs elsewhere (a user
/// without write access to /var/lib, tests).
inline constexpr const char* kStateDirEnv = "DRAVIK_STATE_DIR";

/// DRAVIK_STATE_DIR when set and not empty, else /var/lib/dravik.
std::filesystem::path state_root_from_environment();

/// One database's counts in a run: the summary.yaml it ends as.
using DatabaseSummary = BackupSummary;

/// Adds one batch report to a summary.
void add_batch_to_summary(DatabaseSummary& summary, const Batch& batch);

/// Replaces a database's summary.yaml by one that names the run in `run`
/// (task, job, cluster and database; counts empty) and says `complete:
/// false`. Written before the run's first object of the database, so that a
/// run stopped part-way never leaves an earlier run's verdict over objects
/// it has replaced. Errors: the destination's, or InvalidInput when no
/// summary path can be formed.
boost::asio::awaitable<Status> async_write_unfinished_summary(ObjectStoreClient destination,
                                                              TargetBaseResolver resolver,
                                                              DatabaseSummary run);

struct StatusCollectorInputs {
  Receiver<StatusMessage> status;
  Uuid task_uuid;
  std::string job_name;
  std::string cluster_name;
  std::vector<std::string> databases;
  ObjectStoreClient destination;
  TargetBaseResolver resolver;
  std::uint32_t progress_interval_secs = 300;
  std::filesystem::path state_root = kDefaultStateRoot;
  /// The run's destination fuse (the one its FusedObjectStore blows); once
  /// blown, no summary is written. Null: writes are always attempted.
  std::shared_ptr<const DestinationFuse> fuse;
  /// Measures each database's elapsed time and progress intervals.
  std::shared_ptr<Clock> clock = system_clock();
  /// Written into every summary (`attachment_mode`).
  AttachmentMode attachments = AttachmentMode::Content;
  /// Written into every summary (`shard`, `run_started`).
  std::optional<std::string> shard{};
  std::optional<Timestamp> run_started{};
  /// How a summary write that fails fatally ends the run; none: it is
  /// reported as any other failed write.
  std::optional<RunTermination> termination = std::nullopt;
  /// A job with incremental backups: each database's layer, written into
  /// its summary, and the chain record written once the layer is complete.
  std::unordered_map<std::string, LayerWrite> layers{};
};

/// What a finished collector reports to its task.
struct StatusOutcome {
  /// Databases of the run that were not completely backed up.
  std::size_t incomplete_databases = 0;
  /// Documents saved, over every database of the run.
  std::uint64_t documents_saved = 0;
};

/// Runs until the status channel is closed and the summaries are flushed.
boost::asio::awaitable<StatusOutcome> run_status_thread(StatusCollectorInputs inputs);

/// <state root>/<task uuid>/<encoded database>/batches_log.yaml
std::filesystem::path batches_log_yaml_path(const std::filesystem::path& state_root, const Uuid& task_uuid,
                                            const std::string& encoded_database);

/// database_object_key, with a warning ("invalid doc_ids yaml object path")
/// and nullopt when it fails.
std::optional<ObjectKey> resolve_db_yaml_object_path(const std::string& database_name, const std::string& file_name,
                                                     const ObjectStoreClient& destination,
                                                     const TargetBaseResolver& resolver);

}  // namespace dravik
