#include "pipeline/worker.h"

#include <span>
#include <unordered_set>

#include <fmt/format.h>

#include "log/log.h"
#include "pipeline/attachments.h"
#include "pipeline/compression.h"
#include "pipeline/termination.h"
#include "target/cloud_error.h"
#include "format/backup_layout.h"
#include "format/backup_object.h"
#include "format/backup_summary.h"
#include "util/percent.h"
#include "util/wait_first.h"

namespace dravik {

namespace {

// Why a document alone over the response limit is failed: its own answer,
// or the content of its attachments.
constexpr const char* kDocumentTooLarge = "document larger than the response limit";
constexpr const char* kAttachmentsTooLarge = "attachment content larger than the response limit";
// Answer buffers kept from one batch to the next at most this large.
constexpr std::size_t kMaxKeptAnswerBuffer = std::size_t{64} << 20;

std::string request_body(std::span<const DocRev> docs, bool with_rev) {
  std::string body;
  body.reserve(16 + docs.size() * 64);
  body.append("{\"docs\":[");
  bool first = true;
  for (const auto& doc : docs) {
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

// CouchDB answers `attachments=true` as multipart when the client accepts
// it; JSON is asked for explicitly.
//
// `att_encoding_info=true` marks the attachments CouchDB keeps compressed
// (`encoding`, `encoded_length`): their `digest` is that of the compressed
// form, which the content alone cannot confirm. A write of inline data
// ignores both members.
constexpr std::string_view kContentQuery = "?attachments=true&att_encoding_info=true";
http::Headers json_exchange() { return {{"Content-Type", "application/json"}, {"Accept", "application/json"}}; }

}  // namespace

namespace {

ObjectKind object_kind(DocType type) {
  switch (type) {
    case DocType::Design: return ObjectKind::Design;
    case DocType::Deleted: return ObjectKind::Deleted;
    case DocType::Data: break;
  }
  return ObjectKind::Data;
}

}  // namespace

std::string batch_object_name(const Batch& batch, Compression compression) {
  return dravik::batch_object_name(object_kind(batch.doc_type), batch.loop_id, 0, compression);
}

std::string batch_part_object_name(const Batch& batch, Compression compression, std::uint64_t part) {
  return dravik::batch_object_name(object_kind(batch.doc_type), batch.loop_id, static_cast<std::uint32_t>(part),
                                   compression);
}

namespace {

// What the parts of one batch came to.
struct Fetched {
  std::vector<std::string> missing;
  std::vector<std::string> conflicting;
  std::vector<std::string> failed;
  std::vector<FailedDoc> reasons;
  std::uint64_t saved = 0;
  std::uint64_t attachments = 0;
  std::uint64_t attachment_bytes = 0;
  std::uint64_t attachment_stubs = 0;
  std::vector<StoredObject> objects;
};

// Only a stored answer that holds this text can carry attachments (inside a
// string value the quotes would be escaped), so most batches are not
// scanned at all.
constexpr std::string_view kAttachmentsKey = "\"_attachments\":";

// Brings the content of the answer's attachment stubs into `answer`: one
// `_bulk_get?attachments=true` for the revisions that have stubs, merged
// in. Documents whose content did not come back leave the answer and are
// failed; `scan` then counts what the merged answer stores (no stub is left:
// a revision either got its content or left with its document). An answer
// over the limit fails with TooLarge (kAttachmentsTooLarge), so that the
// caller asks again for fewer documents.
boost::asio::awaitable<Status> fetch_attachment_content(const std::string& bulk_get_url,
                                                        std::span<const DocRev> docs, BulkGetResponse& answer,
                                                        AttachmentScan& scan, const WorkerInputs& in,
                                                        WorkerScratch& scratch, Fetched& fetched) {
  const std::string url = bulk_get_url + std::string(kContentQuery);
  http::Request request = http::Request::post(url, request_body(scan.stub_revisions, true), json_exchange());
  auto response = co_await in.request.client->async_send(std::move(request));
  if (!response) {
    if (response.error().kind() == ErrorKind::TooLarge) co_return response.error().context(kAttachmentsTooLarge);
    co_return response.error();
  }
  if (response->status >= 400) co_return http::status_error(response->status, url);
  auto merged = merge_attachment_content(answer.content, response->body, scan.stub_revisions, scratch);
  if (!merged) co_return merged.error();
  scan.stubs = 0;
  scan.with_content = merged->attachments;
  scan.content_bytes = merged->bytes;
  if (merged->failed.empty()) co_return Status();

  // A failed document was counted saved: it had a stored revision.
  std::unordered_set<std::string> failed_ids;
  for (auto& f : merged->failed) {
    DLOG_WARN("workers", "attachment content not returned, document not backed up", log::f("doc_id", f.id));
    failed_ids.insert(f.id);
    fetched.reasons.push_back(std::move(f));
  }
  for (const auto& doc : docs) {
    if (failed_ids.count(doc.id) == 0) continue;
    answer.failed_doc_ids.push_back(doc.id);
    if (answer.saved_count > 0) --answer.saved_count;
  }
  std::erase_if(answer.conflicting_doc_ids, [&](const std::string& id) { return failed_ids.count(id) != 0; });
  co_return Status();
}

// The next answer is received into the buffer of this one once nothing
// else holds it (a store may keep the bytes it was given, as an object
// stored without compression is the content itself). A buffer grown past
// what a batch usually needs is let go, so that an idle worker does not
// keep the largest answer it ever had.
void keep_answer_buffer(std::shared_ptr<std::string> content, WorkerScratch& scratch) {
  if (content.use_count() != 1 || content->capacity() > kMaxKeptAnswerBuffer) return;
  scratch.answer_buffer = std::move(*content);
  scratch.answer_buffer.clear();
}

// Compresses `content` as configured and stores it as `name` in the
// batch's database folder; the entry the summary lists for it once it is
// stored, with the digest of its stored bytes so that readers take exactly
// what this run wrote (its `docs` are the caller's to fill in). Holds
// nothing of `content` once it returns.
boost::asio::awaitable<Result<StoredObject>> store_object(const Batch& batch, const std::string& name, Bytes content,
                                                          const WorkerInputs& in, WorkerScratch& scratch) {
  auto key = database_object_key(batch.database_name, name, in.destination, in.resolver);
  if (!key) co_return Error::invalid_input(key.error().message());
  scratch.object_key = key->str();
  auto compressed = compress(content, in.compression, std::nullopt);
  content.reset();
  if (!compressed) co_return compressed.error().to_error(ErrorKind::InvalidData);
  Bytes object = std::move(compressed).value();
  StoredObject listed{name, 0, object->size(), stored_sha256(*object)};
  Status stored = co_await in.destination.put(*key, std::move(object));
  if (!stored.ok()) co_return stored.error();
  co_return listed;
}

// Fetches `docs` with one `_bulk_get` and stores the answer as `name`.
// Returns the answer's error as it is, so that an answer too large can be
// asked for again in parts.
boost::asio::awaitable<Status> fetch_and_store(Batch& batch, std::span<const DocRev> docs, const std::string& name,
                                               const WorkerInputs& in, WorkerScratch& scratch, Fetched& fetched) {
  const auto segment = database_path_segment(batch.database_name);
  if (!segment) co_return Error::invalid_input(kUnstorableDatabaseName);
  const std::string url = trim_trailing_slashes(in.request.url) + "/" + *segment + "/_bulk_get";
  http::Request request =
      http::Request::post(url, request_body(docs, in.backup_all_docs_revision), json_content_type());
  request.answer_storage = std::move(scratch.answer_buffer);
  auto response = co_await in.request.client->async_send(std::move(request));
  if (!response) co_return response.error();
  batch.response_timestamp = in.clock->utc_now();
  if (response->status >= 400) co_return http::status_error(response->status, url);

  auto answer = read_bulk_get_response(response->body, docs, scratch);
  if (!answer) co_return answer.error();

  AttachmentScan scan;
  if (answer->content.find(kAttachmentsKey) != std::string::npos) {
    auto scanned = scan_attachments(answer->content, scratch);
    if (!scanned) co_return scanned.error();
    scan = std::move(*scanned);
    if (in.attachments == AttachmentMode::Content && !scan.stub_revisions.empty()) {
      Status merged = co_await fetch_attachment_content(url, docs, *answer, scan, in, scratch, fetched);
      if (!merged.ok()) co_return merged.error();
    }
  }

  auto content = std::make_shared<std::string>(std::move(answer->content));
  Result<StoredObject> listed = co_await store_object(batch, name, content, in, scratch);
  keep_answer_buffer(std::move(content), scratch);
  if (!listed) co_return listed.error();
  listed->docs = answer->saved_count;
  fetched.objects.push_back(std::move(*listed));

  auto append = [](std::vector<std::string>& to, std::vector<std::string>& from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  };
  append(fetched.missing, answer->missing_doc_ids);
  append(fetched.conflicting, answer->conflicting_doc_ids);
  append(fetched.failed, answer->failed_doc_ids);
  fetched.saved += answer->saved_count;
  fetched.attachments += scan.with_content;
  fetched.attachment_bytes += scan.content_bytes;
  fetched.attachment_stubs += scan.stubs;
  co_return Status();
}

// Moves what the batch's parts came to into the batch.
void record_fetched(Batch& batch, Fetched fetched) {
  if (!fetched.missing.empty()) {
    DLOG_WARN("workers", "worker: missing doc_ids in response", log::f("db", batch.database_name),
              log::f("missing_docs", fetched.missing.size()));
  }
  if (!fetched.conflicting.empty()) {
    DLOG_WARN("workers", "worker: doc_ids with two or more revisions", log::f("db", batch.database_name),
              log::f("conflicting_dos", fetched.conflicting.size()));
  }
  batch.missing_doc_ids = std::move(fetched.missing);
  batch.conflicting_doc_ids = std::move(fetched.conflicting);
  batch.failed_doc_ids = std::move(fetched.failed);
  batch.failure_reasons = std::move(fetched.reasons);
  batch.attachments = fetched.attachments;
  batch.attachment_bytes = fetched.attachment_bytes;
  batch.attachment_stubs = fetched.attachment_stubs;
  batch.objects = std::move(fetched.objects);
  batch.requested_counter = batch.doc_ids.size();
  batch.saved_counter = fetched.saved;
}

}  // namespace

namespace {

// A layer's deletions are stored as the feed gave them: nothing to fetch.
boost::asio::awaitable<Status> store_deletions(Batch& batch, const WorkerInputs& in, WorkerScratch& scratch) {
  batch.request_timestamp = in.clock->utc_now();
  batch.status = BatchStatus::Processing;
  batch.requested_counter = batch.doc_ids.size();
  batch.response_timestamp = batch.request_timestamp;
  Result<StoredObject> listed = co_await store_object(
      batch, batch_object_name(batch, in.compression),
      std::make_shared<const std::string>(deletions_object_json(batch.doc_ids)), in, scratch);
  if (!listed) co_return listed.error();
  listed->docs = batch.doc_ids.size();
  batch.objects.push_back(std::move(*listed));
  batch.saved_counter = batch.doc_ids.size();
  batch.complete_timestamp = in.clock->utc_now();
  batch.status = BatchStatus::Completed;
  co_return Status();
}

}  // namespace

boost::asio::awaitable<Status> process_batch(Batch& batch, const WorkerInputs& in, WorkerScratch& scratch) {
  if (batch.doc_type == DocType::Deleted && !batch.doc_ids.empty()) co_return co_await store_deletions(batch, in, scratch);
  if (batch.doc_ids.empty()) {
    const Timestamp now = in.clock->utc_now();
    batch.request_timestamp = now;
    batch.response_timestamp = now;
    batch.complete_timestamp = now;
    batch.status = BatchStatus::Completed;
    co_return Status();
  }

  batch.request_timestamp = in.clock->utc_now();
  batch.status = BatchStatus::Processing;
  batch.requested_counter = batch.doc_ids.size();

  // The same documents fall into the same batch on every run: a batch whose
  // answer is over the body limit would never be backed up. It is asked for
  // again in halves, each stored as a part of its own, one at a time, so a
  // worker never holds more than one answer; a single document over the
  // limit is failed alone.
  Fetched fetched;
  const std::span<const DocRev> all(batch.doc_ids);
  std::vector<std::span<const DocRev>> pending{all};  // a stack: the next part is at the back
  std::uint64_t parts = 0;
  while (!pending.empty()) {
    const std::span<const DocRev> docs = pending.back();
    pending.pop_back();
    const bool whole = docs.size() == all.size() && parts == 0;
    const std::string name =
        whole ? batch_object_name(batch, in.compression) : batch_part_object_name(batch, in.compression, parts + 1);
    Status done = co_await fetch_and_store(batch, docs, name, in, scratch, fetched);
    if (done.ok()) {
      if (!whole) ++parts;
      continue;
    }
    if (done.error().kind() != ErrorKind::TooLarge) {
      // What the stored parts hold counts as saved; the documents of this
      // part and of those not yet fetched are failed.
      for (const auto& doc : docs) fetched.failed.push_back(doc.id);
      for (const auto& rest : pending) {
        for (const auto& doc : rest) fetched.failed.push_back(doc.id);
      }
      record_fetched(batch, std::move(fetched));
      co_return done.error();
    }
    if (docs.size() == 1) {
      DLOG_WARN("workers", "document larger than the response limit, not backed up", log::f("db", batch.database_name),
                log::f("doc_id", docs[0].id), log::f("error", done.error().message()));
      fetched.failed.push_back(docs[0].id);
      const bool attachments = done.error().message() == kAttachmentsTooLarge;
      fetched.reasons.push_back(FailedDoc{docs[0].id, attachments ? kAttachmentsTooLarge : kDocumentTooLarge});
      continue;
    }
    const std::size_t half = docs.size() / 2;
    pending.push_back(docs.subspan(half));
    pending.push_back(docs.first(half));
  }

  record_fetched(batch, std::move(fetched));
  batch.complete_timestamp = in.clock->utc_now();
  batch.status = !batch.failed_doc_ids.empty()  ? BatchStatus::Failed
                 : !batch.missing_doc_ids.empty() ? BatchStatus::Partial
                                                  : BatchStatus::Completed;
  DLOG_DEBUG("workers", "batch processed", log::f("batch_uuid", batch.uuid), log::f("db", batch.database_name),
             log::f("parts", parts));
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
    scratch.object_key.clear();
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
    const std::string_view written_key[] = {scratch.object_key};
    if (is_fatal_cloud_error(error, written_key)) {
      RunTermination termination{in.router, in.job.name, batch.task_uuid, in.termination_sent};
      log::Field about = log::f("batch_uuid", batch.uuid);
      std::string reason = cleaned;
      co_await termination.async_request(std::move(about), std::move(reason));
      co_return;
    }
    DLOG_WARN("workers", "batch processing error", log::f("batch_uuid", batch.uuid), log::f("error", cleaned));
    batch.complete_timestamp = in.clock->utc_now();
    batch.status = BatchStatus::Failed;
    // The parts stored before the failure stay saved and listed (process_batch
    // recorded them); every other document of the batch is failed.
    if (batch.failed_doc_ids.empty()) {
      for (const auto& doc : batch.doc_ids) batch.failed_doc_ids.push_back(doc.id);
    }
    StatusMessage report = std::move(batch);
    (void)co_await in.status.async_send(std::move(report));
  }
}

}  // namespace dravik
