#include "pipeline/worker.h"

#include <fmt/format.h>

#include "app/log.h"
#include "pipeline/cloud_error.h"
#include "pipeline/compression.h"
#include "util/percent.h"
#include "util/wait_first.h"

namespace dravik {

namespace {

constexpr std::size_t kMinLoopIdDigits = 6;

std::string request_body(const Batch& batch, bool with_rev) {
  std::string body;
  body.reserve(16 + batch.doc_ids.size() * 64);
  body.append("{\"docs\":[");
  bool first = true;
  for (const auto& doc : batch.doc_ids) {
    if (!first) body.push_back(',');
    first = false;
    body.append("{\"id\":");
    append_json_string(doc.id, body);
    if (with_rev) {
      body.append(",\"rev\":");
      append_json_string(doc.rev, body);
    }
    body.push_back('}');
  }
  body.append("]}");
  return body;
}

http::Headers json_content_type() { return {{"Content-Type", "application/json"}}; }

std::string_view suffix_of(Compression c) {
  switch (c) {
    case Compression::None: return "json";
    case Compression::Gzip: return "json.gz";
    case Compression::Zstd: return "json.zst";
  }
  return "json";
}

}  // namespace

std::string batch_object_name(const Batch& batch, Compression compression) {
  return fmt::format("{}/{}-{:0{}}.{}", percent_encode(batch.database_name), doc_type_display(batch.doc_type),
                     batch.loop_id, kMinLoopIdDigits, suffix_of(compression));
}

boost::asio::awaitable<Status> process_batch(Batch& batch, const WorkerInputs& in, WorkerScratch& scratch) {
  if (batch.doc_ids.empty()) {
    const Timestamp now = now_utc();
    batch.request_timestamp = now;
    batch.response_timestamp = now;
    batch.complete_timestamp = now;
    batch.status = BatchStatus::Completed;
    co_return Status();
  }

  std::string body = request_body(batch, in.backup_all_docs_revision);
  batch.request_timestamp = now_utc();
  batch.status = BatchStatus::Processing;

  const auto segment = database_path_segment(batch.database_name);
  if (!segment) co_return Error::invalid_input(kUnstorableDatabaseName);
  const std::string url = trim_trailing_slashes(in.request.url) + "/" + *segment + "/_bulk_get";
  http::Request request = http::Request::post(url, std::move(body), json_content_type());
  auto response = co_await in.request.client.async_send(std::move(request));
  if (!response) co_return response.error();
  batch.response_timestamp = now_utc();
  if (response->status >= 400) co_return http::status_error(response->status, url);

  auto answer = read_bulk_get_response(response->body, batch.doc_ids, scratch);
  if (!answer) co_return answer.error();
  if (!answer->missing_doc_ids.empty()) {
    DLOG_WARN("workers", "worker: missing doc_ids in response", log::f("db", batch.database_name),
              log::f("missing_docs", answer->missing_doc_ids.size()));
    batch.missing_doc_ids = std::move(answer->missing_doc_ids);
  }
  if (!answer->conflicting_doc_ids.empty()) {
    DLOG_WARN("workers", "worker: doc_ids with two or more revisions", log::f("db", batch.database_name),
              log::f("conflicting_dos", answer->conflicting_doc_ids.size()));
    batch.conflicting_doc_ids = std::move(answer->conflicting_doc_ids);
  }
  batch.requested_counter = batch.doc_ids.size();
  batch.saved_counter = answer->saved_count;

  const std::string name = batch_object_name(batch, in.compression);
  auto key = in.destination.key_under_base(in.resolver(batch.database_name), name);
  if (!key) co_return Error::invalid_input(key.error().message());

  auto compressed = compress(std::make_shared<const std::string>(std::move(answer->content)), in.compression, std::nullopt);
  if (!compressed) co_return compressed.error().to_error(ErrorKind::InvalidData);

  Status stored = co_await in.destination.put(*key, *compressed);
  if (!stored.ok()) co_return stored.error();

  batch.complete_timestamp = now_utc();
  batch.status = batch.missing_doc_ids.empty() ? BatchStatus::Completed : BatchStatus::Partial;
  DLOG_DEBUG("workers", "batch processed", log::f("batch_uuid", batch.uuid), log::f("db", batch.database_name));
  co_return Status();
}

boost::asio::awaitable<void> run_worker_thread(WorkerInputs in) {
  WorkerScratch scratch;
  for (;;) {
    std::optional<Batch> next;
    bool stop = false;
    {
      auto guard = co_await in.batches->mutex.async_lock();
      const std::size_t which = co_await async_wait_first(in.stop, in.batches->receiver);
      if (which == 0) {
        stop = true;
      } else {
        next = in.batches->receiver.try_receive();
      }
    }
    if (stop) {
      DLOG_TRACE("workers", "task thread requested to stop worker thread");
      co_return;
    }
    if (!next) {
      DLOG_TRACE("workers", "workers batch channel is closed, exiting worker thread");
      co_return;
    }
    Batch batch = std::move(*next);
    DLOG_DEBUG("workers", fmt::format("processing batch with {} doc_ids", batch.doc_ids.size()),
               log::f("batch_uuid", batch.uuid));
    Status outcome = co_await process_batch(batch, in, scratch);
    if (outcome.ok()) {
      DLOG_INFO("workers", fmt::format("processed batch with {} doc_ids", batch.doc_ids.size()),
                log::f("batch_uuid", batch.uuid));
      StatusMessage report = std::move(batch);
      (void)co_await in.status.async_send(std::move(report));
      continue;
    }
    const Error& error = outcome.error();
    const std::string cleaned = clean_cloud_error_message(error);
    if (is_fatal_cloud_error(error)) {
      DLOG_ERROR("workers", "fatal cloud error, sending Terminate via router", log::f("batch_uuid", batch.uuid),
                 log::f("error", cleaned));
      RouterMessage terminate = TerminateTask{in.job.name, cleaned, batch.task_uuid};
      (void)co_await in.router.async_send(std::move(terminate));
      co_return;
    }
    DLOG_WARN("workers", "batch processing error", log::f("batch_uuid", batch.uuid), log::f("error", cleaned));
    batch.complete_timestamp = now_utc();
    batch.status = BatchStatus::Failed;
    // The response may have been counted before the write failed; nothing
    // of a failed batch was stored, so nothing of it counts as saved.
    batch.saved_counter = 0;
    StatusMessage report = std::move(batch);
    (void)co_await in.status.async_send(std::move(report));
  }
}

}  // namespace dravik
