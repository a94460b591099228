#include "pipeline/bulk_get.h"

#include <string_view>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace dravik {

namespace {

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

// Parses the body and writes it back compactly in its own storage: both
// parsers keep copies of every string, so the text read is no longer needed
// once parsed, and a batch holds one body-sized buffer instead of two.
// simdjson refuses integers beyond 64 bits, which are valid JSON that
// CouchDB stores; such bodies go through the slower reader, which turns them
// into doubles.
Result<BulkGetSummary> parse_and_rewrite(std::string& body, WorkerScratch& scratch) {
  body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
  simdjson::dom::element root;
  const auto err = scratch.parser.parse(body.data(), body.size(), false).get(root);
  if (err == simdjson::SUCCESS) {
    body.clear();
    scratch.writer.write(root, body);
    return summarise(root);
  }
  if (err != simdjson::NUMBER_ERROR) {
    return Error::invalid_data(fmt::format("error decoding response body: {}", simdjson::error_message(err)));
  }
  nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded()) {
    return Error::invalid_data(fmt::format("error decoding response body: {}", simdjson::error_message(err)));
  }
  body.clear();
  scratch.writer.write(value, body);
  return summarise(value);
}

}  // namespace

Result<BulkGetResponse> read_bulk_get_response(std::string& body, const std::vector<DocRev>& requested,
                                               WorkerScratch& scratch) {
  auto parsed = parse_and_rewrite(body, scratch);
  if (!parsed) return std::move(parsed).error();
  BulkGetResponse out;
  out.content = std::move(body);
  BulkGetSummary& summary = *parsed;
  if (summary.has_error_key) return Error::other("error in response");

  // An id counts as missing when no stored revision of it came back: absent
  // from the answer, or present only with an error entry (a revision that no
  // longer exists), so a document never silently goes unsaved.
  for (const auto& doc : requested) {
    if (!summary.has_results || summary.stored_ids.count(doc.id) == 0) out.missing_doc_ids.push_back(doc.id);
  }
  out.conflicting_doc_ids = std::move(summary.conflicting);
  out.saved_count = summary.saved_count;
  return out;
}

}  // namespace dravik
