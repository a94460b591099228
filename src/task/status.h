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
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.h"
#include "pipeline/fused_store.h"
#include "pipeline/messages.h"
#include "pipeline/termination.h"
#include "target/object_layout.h"
#include "target/object_store.h"
#include "template/engine.h"
#include "util/channel.h"
#include "util/clock.h"
#include "util/uuid.h"

namespace dravik {

/// Where run logs live unless a caller (a test) says otherwise.
inline constexpr const char* kDefaultStateRoot = "/var/lib/dravik";
/// The environment variable that moves the run logs elsewhere (a user
/// without write access to /var/lib, tests).
inline constexpr const char* kStateDirEnv = "DRAVIK_STATE_DIR";

/// DRAVIK_STATE_DIR when set and not empty, else /var/lib/dravik.
std::filesystem::path state_root_from_environment();

/// One database's counts in a run; the fields are the keys of summary.yaml,
/// in order.
struct DatabaseSummary {
  Uuid task_uuid;
  std::string job_name;
  std::string cluster_name;
  std::string database_name;
  std::uint64_t received_batches = 0;
  std::uint64_t successful_batches = 0;
  std::uint64_t partial_batches = 0;
  std::uint64_t failed_batches = 0;
  std::uint64_t total_docs = 0;
  std::uint64_t saved_docs = 0;
  std::uint64_t missing_docs = 0;
  std::vector<std::string> missing_doc_ids;
  std::uint64_t failed_docs = 0;
  std::vector<std::string> failed_doc_ids;
  std::uint64_t conflicting_docs = 0;
  std::vector<std::string> conflicting_doc_ids;
  /// The batcher's count, or nullopt when its finish report never arrived.
  std::optional<std::uint64_t> sent_batches;
  /// True only when the database's feed was read to its end.
  bool feed_complete = false;
  // Written after the keys above (readers of older summaries skip them).
  /// Attachments stored with their content, and their decoded bytes.
  std::uint64_t attachments = 0;
  std::uint64_t attachment_bytes = 0;
  /// Attachments stored as stubs only: their content is in no object.
  std::uint64_t attachment_stubs = 0;
  /// The option profile's `attachments`: stubs means stubs are by choice.
  AttachmentMode attachment_mode = AttachmentMode::Content;
  /// Why documents of `failed_doc_ids` failed, where the cause was theirs alone.
  std::vector<FailedDoc> failed_doc_reasons;

  /// The one meaning of `complete` (summary.yaml, logs, the run's outcome):
  /// the feed was read to its end, every sent batch was received, and no
  /// batch failed. Missing documents do not make a backup incomplete: a
  /// document changed or deleted between the feed and the fetch comes back
  /// missing, and its newer change is read later in the same feed.
  bool complete() const {
    return feed_complete && sent_batches.has_value() && received_batches >= *sent_batches && failed_batches == 0;
  }
};

/// Adds one batch report to a summary.
void add_batch_to_summary(DatabaseSummary& summary, const Batch& batch);

/// The YAML text of summary.yaml.
std::string summary_to_yaml(const DatabaseSummary& summary);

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
  /// How a summary write that fails fatally ends the run; none: it is
  /// reported as any other failed write.
  std::optional<RunTermination> termination = std::nullopt;
};

/// What a finished collector reports to its task.
struct StatusOutcome {
  /// Databases of the run that were not completely backed up.
  std::size_t incomplete_databases = 0;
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
