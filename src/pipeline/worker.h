// The backup worker: takes batches from the run's shared batch receiver,
// fetches their documents with one `_bulk_get` each, stores the response as
// one (optionally gzip-compressed) JSON object and reports the batch to the
// status collector. A fatal destination or credential error ends the whole
// run through the router instead.
//
// A run starts several workers on the shared runtime; they share the batch
// receiver (behind an async mutex), the destination client and the resolver,
// all of which are safe for concurrent use.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/config.h"
#include "couch/request.h"
#include "pipeline/bulk_get.h"
#include "pipeline/messages.h"
#include "target/object_store.h"
#include "template/engine.h"
#include "util/async_mutex.h"
#include "util/channel.h"
#include "util/clock.h"

namespace dravik {

/// The batch channel's receiving end, shared by a run's workers. A worker
/// holds the mutex only while it waits for its next batch.
struct SharedBatchReceiver {
  explicit SharedBatchReceiver(Receiver<Batch> r) : receiver(std::move(r)) {}
  AsyncMutex mutex;
  Receiver<Batch> receiver;
};

struct WorkerInputs {
  Receiver<StopSignal> stop;
  std::shared_ptr<SharedBatchReceiver> batches;
  Sender<StatusMessage> status;
  Sender<RouterMessage> router;
  RequestConfig request;
  ObjectStoreClient destination;
  TargetBaseResolver resolver;
  Job job;
  bool backup_all_docs_revision = true;
  Compression compression = Compression::Gzip;
  /// Content: revisions with attachments are fetched again with their
  /// content and stored with it. Stubs: stored as the first answer has them.
  AttachmentMode attachments = AttachmentMode::Content;
  /// Stamps each batch's request, response and completion.
  std::shared_ptr<Clock> clock = system_clock();
  /// Set once this worker's termination request was taken by the router
  /// (RunTermination::sent, shared with the task); may be null.
  std::shared_ptr<std::atomic<bool>> termination_sent = nullptr;
};

/// Runs until stopped, until the batch channel is closed and drained, or
/// until it has sent a termination request.
boost::asio::awaitable<void> run_worker_thread(WorkerInputs inputs);

/// Backs up one batch, updating its timestamps, counters, id lists and
/// status. An answer over the client's body limit is fetched again in
/// halves, each stored as a part (batch_part_object_name); a document over
/// the limit on its own is failed, and so is its batch (status Failed,
/// `failed_doc_ids` with `failure_reasons`), while the rest is stored.
/// With attachment content, an answer holding stubs is followed by one
/// `_bulk_get?attachments=true` for just those revisions, merged in before
/// the object is written; the limit applies to that answer too, and a
/// document whose content cannot be had is failed, never stored as stubs.
/// An answer without `_attachments` makes no second request. On error the
/// fields set so far stay as they are, and the counters and id lists are
/// untouched.
boost::asio::awaitable<Status> process_batch(Batch& batch, const WorkerInputs& inputs, WorkerScratch& scratch);

/// The file name of a batch's object in its database's folder
/// (database_object_key): "<data|design>-<loop id, at least 6
/// digits>.<suffix>".
std::string batch_object_name(const Batch& batch, Compression compression);

/// The file name of part `part` (from 1) of a batch whose answer was too
/// large to fetch whole: "<data|design>-<loop id, at least 6
/// digits>-part<part, at least 3 digits>.<suffix>".
std::string batch_part_object_name(const Batch& batch, Compression compression, std::uint64_t part);

}  // namespace dravik
