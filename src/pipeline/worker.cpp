#include "pipeline/worker.h"

#include <unordered_set>

#include <fmt/format.h>

#include "app/log.h"
#include "pipeline/cloud_error.h"
#include "pipeline/compression.h"
#include "task/status.h"
#include "util/percent.h"
#include "util/wait_first.h"

namespace dravik {

namespace {

constexpr std::size_t kMinLoopIdDigits = 6;

// What the worker needs from a `_bulk_get` answer, whichever parser read it.
struct BulkGetSummary {
  bool has_error_key = false;
  bool has_results = false;
  std::uint64_t saved_count = 0;
  // Ids that came back with at least one stored revision ("ok").
  std::unordered_set<std::string> stored_ids;
  std::vector<std::string> conflicting;
};

BulkGetSummary summarise(simdjson::dom::element root) {
  BulkGetSummary out;
  simdjson::dom::object object;
  if (root.get_object().get(object) != simdjson::SUCCESS) return out;
  simdjson::dom::element ignored;
  out.has_error_key = object.at_key("error").get(ignored) == simdjson::SUCCESS;
  simdjson::dom::array results;
  if (object.at_key("results").get_array().get(results) != simdjson::SUCCESS) return out;
  out.has_results = true;
  for (simdjson::dom::element entry : results) {
    ++out.saved_count;
    std::string_view id;
    if (entry.at_key("id").get_string().get(id) != simdjson::SUCCESS) continue;
    simdjson::dom::array docs;
    if (entry.at_key("docs").get_array().get(docs) != simdjson::SUCCESS) continue;
    std::size_t count = 0;
    bool stored = false;
    for (simdjson::dom::element doc : docs) {
      ++count;
      simdjson::dom::element ok;
      if (doc.at_key("ok").get(ok) == simdjson::SUCCESS) stored = true;
    }
    if (stored) out.stored_ids.emplace(id);
    if (count >= 2) out.conflicting.emplace_back(id);
  }
  return out;
}

BulkGetSummary summarise(const nlohmann::json& root) {
  BulkGetSummary out;
  if (!root.is_object()) return out;
  out.has_error_key = root.contains("error");
  auto results = root.find("results");
  if (results == root.end() || !results->is_array()) return out;
  out.has_results = true;
  for (const auto& entry : *results) {
    ++out.saved_count;
    if (!entry.is_object()) continue;
    auto id = entry.find("id");
    auto docs = entry.find("docs");
    if (id == entry.end() || !id->is_string() || docs == entry.end() || !docs->is_array()) continue;
    bool stored = false;
    for (const auto& doc : *docs) stored = stored || (doc.is_object() && doc.contains("ok"));
    if (stored) out.stored_ids.insert(id->get<std::string>());
    if (docs->size() >= 2) out.conflicting.push_back(id->get<std::string>());
  }
  return out;
}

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

// Parses the body and writes it back compactly. simdjson refuses integers
// beyond 64 bits, which are valid JSON that CouchDB stores; such bodies go
// through the slower reader, which turns them into doubles.
Result<BulkGetSummary> parse_and_rewrite(std::string& body, WorkerScratch& scratch, std::string& content) {
  body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
  simdjson::dom::element root;
  const auto err = scratch.parser.parse(body.data(), body.size(), false).get(root);
  if (err == simdjson::SUCCESS) {
    scratch.writer.write(root, content);
    return summarise(root);
  }
  if (err != simdjson::NUMBER_ERROR) {
    return Error::invalid_data(fmt::format("error decoding response body: {}", simdjson::error_message(err)));
  }
  nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded()) {
    return Error::invalid_data(fmt::format("error decoding response body: {}", simdjson::error_message(err)));
  }
  scratch.writer.write(value, content);
  return summarise(value);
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

  const std::string url =
      trim_trailing_slashes(in.request.url) + "/" + percent_encode(batch.database_name) + "/_bulk_get";
  http::Request request = http::Request::post(url, std::move(body), json_content_type());
  auto response = co_await in.request.client.async_send(std::move(request));
  if (!response) co_return response.error();
  batch.response_timestamp = now_utc();
  if (response->status >= 400) co_return http::status_error(response->status, url);

  std::string content;
  content.reserve(response->body.size());
  auto parsed = parse_and_rewrite(response->body, scratch, content);
  if (!parsed) co_return parsed.error();
  const BulkGetSummary& summary = *parsed;
  if (summary.has_error_key) co_return Error::other("error in response");

  // An id counts as missing when no stored revision of it came back: absent
  // from the answer, or present only with an error entry (a revision that no
  // longer exists), so a document never silently goes unsaved.
  std::vector<std::string> missing;
  for (const auto& doc : batch.doc_ids) {
    if (!summary.has_results || summary.stored_ids.count(doc.id) == 0) missing.push_back(doc.id);
  }
  if (!missing.empty()) {
    DLOG_WARN("workers", "worker: missing doc_ids in response", log::f("db", batch.database_name),
              log::f("missing_docs", missing.size()));
    batch.missing_doc_ids = std::move(missing);
  }
  if (!summary.conflicting.empty()) {
    DLOG_WARN("workers", "worker: doc_ids with two or more revisions", log::f("db", batch.database_name),
              log::f("conflicting_dos", summary.conflicting.size()));
    batch.conflicting_doc_ids = summary.conflicting;
  }
  batch.requested_counter = batch.doc_ids.size();
  batch.saved_counter = summary.saved_count;

  const std::string name = batch_object_name(batch, in.compression);
  auto key = object_key_under_base(in.resolver(batch.database_name), name);
  if (!key) co_return Error::invalid_input(key.error().message());

  auto compressed = compress(std::make_shared<const std::string>(std::move(content)), in.compression, std::nullopt);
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
    StatusMessage report = std::move(batch);
    (void)co_await in.status.async_send(std::move(report));
  }
}

}  // namespace dravik
