/*
 * Gives the pipeline's enums their text forms and writes a Batch as YAML. Both entry points, for
 * one batch and for a list, create their own writer and pass it to write_batch_yaml, so a batch
 * has the same layout in either. Nothing here keeps state between calls.
 */
#include "pipeline/messages.h"

#include "util/yaml_writer.h"

namespace dravik {

std::string_view doc_type_yaml(DocType t) noexcept {
  switch (t) {
    case DocType::Design: return "Design";
    case DocType::Deleted: return "Deleted";
    case DocType::Data: break;
  }
  // Data leaves the switch by break and lands here, as would a value outside the enumerators, so
  // the function returns a name for any input.
  return "Data";
}

std::string_view doc_type_display(DocType t) noexcept {
  switch (t) {
    case DocType::Design: return "design";
    case DocType::Deleted: return "deleted";
    case DocType::Data: break;
  }
  return "data";
}

std::string_view batch_status_name(BatchStatus s) noexcept {
  switch (s) {
    case BatchStatus::Pending: return "Pending";
    case BatchStatus::Processing: return "Processing";
    case BatchStatus::Completed: return "Completed";
    case BatchStatus::Partial: return "Partial";
    case BatchStatus::Failed: return "Failed";
  }
  return "Pending";
}

const Uuid& router_message_task(const RouterMessage& m) noexcept {
  // Compiles only while every alternative of RouterMessage has a task_uuid member. The result
  // refers into `m`, so it must not outlive the message or be used after the message is
  // reassigned.
  return std::visit([](const auto& v) -> const Uuid& { return v.task_uuid; }, m);
}

namespace {

void write_timestamp(YamlWriter& w, const std::optional<Timestamp>& t) {
  if (t) {
    w.string(format_rfc3339(*t));
  } else {
    // An unset time is still written, as null, so the key does not disappear from the mapping.
    w.null();
  }
}

void write_strings(YamlWriter& w, const std::vector<std::string>& list) {
  w.begin_sequence();
  for (const auto& s : list) w.string(s);
  w.end_sequence();
}

}  // namespace

// Keys and values must alternate, so each bare key call is followed at once by the helper that
// writes its value. The members declared after failed_doc_ids, such as failure_reasons, the
// attachment counters and objects, are not part of this form.
void write_batch_yaml(YamlWriter& w, const Batch& b) {
  w.begin_mapping();
  w.key("uuid").string(b.uuid.to_string());
  w.key("task_uuid").string(b.task_uuid.to_string());
  w.key("database_name").string(b.database_name);
  w.key("loop_id").unsigned_integer(b.loop_id);
  w.key("doc_type").string(doc_type_yaml(b.doc_type));
  w.key("since_query_value").string(b.since_query_value);
  w.key("last_seq").string(b.last_seq);
  w.key("doc_ids").begin_sequence();
  for (const auto& d : b.doc_ids) {
    w.begin_mapping();
    w.key("id").string(d.id);
    w.key("rev").string(d.rev);
    w.end_mapping();
  }
  w.end_sequence();
  w.key("missing_doc_ids");
  write_strings(w, b.missing_doc_ids);
  w.key("conflicting_doc_ids");
  write_strings(w, b.conflicting_doc_ids);
  w.key("create_timestamp").string(format_rfc3339(b.create_timestamp));
  w.key("request_timestamp");
  write_timestamp(w, b.request_timestamp);
  w.key("response_timestamp");
  write_timestamp(w, b.response_timestamp);
  w.key("complete_timestamp");
  write_timestamp(w, b.complete_timestamp);
  w.key("requested_counter").unsigned_integer(b.requested_counter);
  w.key("saved_counter").unsigned_integer(b.saved_counter);
  w.key("status").string(batch_status_name(b.status));
  w.key("failed_doc_ids");
  write_strings(w, b.failed_doc_ids);
  w.end_mapping();
}

std::string batch_to_yaml(const Batch& b) {
  YamlWriter w;
  write_batch_yaml(w, b);
  return w.take();
}

std::string batches_to_yaml(std::span<const Batch> batches) {
  YamlWriter w;
  w.begin_sequence();
  for (const auto& b : batches) write_batch_yaml(w, b);
  w.end_sequence();
  return w.take();
}

}  // namespace dravik
