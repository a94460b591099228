// Reading a `_bulk_get` answer for one batch: the body written back as
// compact JSON (the object the worker stores) and what it says about the
// requested documents.
//
//   WorkerScratch scratch;  // reused across batches
//   auto answer = read_bulk_get_response(body, batch.doc_ids, scratch);
//   if (!answer) return answer.error();
//   store(answer->content);
//
// Pure parsing, no I/O. A WorkerScratch belongs to one worker at a time.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <simdjson.h>

#include "pipeline/messages.h"
#include "util/error.h"
#include "util/json_writer.h"

namespace dravik {

/// The most keys and values one entry of `results` (or one other top-level
/// value) may hold. Parsed, each costs up to about 24 bytes of tree whatever
/// its text, so this bounds the tree of one entry to about 100 MB; the JSON
/// re-serialisation of CouchDB's widest documents (its default
/// max_document_size of 8 MB holds at most 4 million values) stays below it.
inline constexpr std::size_t kMaxEntryValues = std::size_t{4} << 20;

/// Per-worker scratch state reused across batches (parser and writer buffers).
struct WorkerScratch {
  simdjson::dom::parser parser;
  JsonWriter writer;
  /// The key of the worker's last object write, so that a failure is judged
  /// without it (is_fatal_cloud_error).
  std::string object_key;
  /// The buffer of the last `_bulk_get` answer (which became its stored
  /// content), handed to the next request to receive its answer in: a
  /// batch's megabytes stay mapped from one batch to the next.
  std::string answer_buffer;
};

/// What one `_bulk_get` answer holds for a batch.
struct BulkGetResponse {
  std::string content;              ///< the body as compact JSON, keys sorted
  std::uint64_t saved_count = 0;    ///< requested ids with a stored ("ok") revision
  /// Requested ids with no stored revision in the answer, in request order.
  std::vector<std::string> missing_doc_ids;
  /// Ids that came back with two or more revisions, in answer order.
  std::vector<std::string> conflicting_doc_ids;
  /// Requested ids whose entry could not be stored (nested too deeply), in
  /// request order; the object holds the other entries.
  std::vector<std::string> failed_doc_ids;
};

/// Reads the answer to a `_bulk_get` of `requested`. Integers beyond 64 bits
/// are kept as doubles.
/// `body` is consumed: its storage is reused for `content`, so its value
/// afterwards is unspecified. Memory beyond the body: one entry of `results`
/// parsed at a time, and the rewrite only where it would overtake the reading
/// (a body whose top-level keys are not sorted, or escapes written longer).
/// An entry nested more deeply than the parser allows fails only its
/// document (`failed_doc_ids`).
/// An entry (or another top-level value) of more than kMaxEntryValues keys
/// and values fails the whole answer with TooLarge, as an answer over the
/// body limit does: asked for in halves, only that document is left out.
/// Errors: invalid data "error decoding response body: ..." when the body is
/// not JSON; invalid data "duplicate field in _bulk_get response" when a
/// top-level key repeats (what is counted and what is stored would differ);
/// "error in response" when the answer holds an `error` key.
Result<BulkGetResponse> read_bulk_get_response(std::string& body, std::span<const DocRev> requested,
                                               WorkerScratch& scratch);

}  // namespace dravik
