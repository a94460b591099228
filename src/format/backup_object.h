// Reading one stored batch object back: the gzip member checked against its
// CRC-32 and length, then the `_bulk_get` answer it holds, read completely
// and strictly before anything may use it.
//
// A parsed object keeps the object's text and, for every stored revision,
// where its exact bytes lie, so a document can be sent on byte for byte:
// numbers keep their text (integers beyond 64 bits, "1e300", "-0.0"), keys
// their order. Pure functions over values; safe from any thread.
//
//   auto text = read_object_text(bytes, ObjectCompression::Gzip);
//   if (!text) return text.error();             // "gzip CRC mismatch", ...
//   auto object = parse_backup_object(std::move(*text));
//   if (!object) return object.error();         // "invalid JSON at byte 17: ..."
//   for (const StoredDocument& d : object->documents) send(object->json(d));
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "format/backup_layout.h"
#include "util/error.h"
#include "util/json_writer.h"

namespace dravik {

/// Nesting of one entry of a stored answer's `results`, the entry itself
/// being level 1: the worker stores no entry nested deeper, and the reader
/// accepts every entry up to it.
inline constexpr std::size_t kMaxEntryDepth = 2048;
/// Nesting of a whole stored object: its root object and `results` array
/// around the entries.
inline constexpr std::size_t kMaxStoredDepth = kMaxEntryDepth + 2;

/// The JSON text of an object as stored: gunzipped for Gzip, as is for None.
Result<std::string> read_object_text(std::string_view bytes, ObjectCompression compression);

/// One attachment of a stored revision, as written (nothing checked yet).
struct StoredAttachment {
  std::string name;              ///< unescaped
  bool has_data = false;         ///< false: a stub
  std::size_t data_offset = 0;   ///< the text between the quotes of "data",
  std::size_t data_length = 0;   ///< within ParsedObject::text
  bool data_escaped = false;     ///< that text holds JSON escapes
  std::optional<std::string> digest;      ///< when a string
  std::optional<std::uint64_t> length;    ///< when a whole number
  /// Kept compressed by the cluster (`encoding` other than "identity"): its
  /// digest is that of the compressed form.
  bool encoded = false;
};

/// One stored revision ("ok" entry) of a `_bulk_get` answer.
struct StoredDocument {
  std::size_t offset = 0;  ///< its JSON text within ParsedObject::text
  std::size_t length = 0;
  /// The bytes that leave out the `_attachments` member (with its comma),
  /// empty when the document has none.
  std::size_t attachments_offset = 0;
  std::size_t attachments_length = 0;
  /// `_attachments` holds an entry without inline "data": the stored form
  /// never carries attachment content, so writing it back cannot succeed.
  bool attachment_stubs = false;
  /// Every entry of `_attachments`, in text order.
  std::vector<StoredAttachment> attachments;
  bool deleted = false;
  std::size_t result = 0;  ///< index of its entry in ParsedObject::results
  /// Its `_id` text between the quotes, within ParsedObject::text.
  std::size_t id_offset = 0;
  std::size_t id_length = 0;
  bool id_escaped = false;
  /// It has both `_id` and `_rev`; without them it cannot be written back.
  bool identified = false;
};

/// One entry of `results`: an id and what came back for it.
struct StoredResult {
  std::string id;               ///< unescaped
  std::size_t revisions = 0;    ///< "ok" entries
  std::size_t errors = 0;       ///< "error" entries
};

struct ParsedObject {
  std::string text;
  std::vector<StoredResult> results;
  std::vector<StoredDocument> documents;  ///< in text order

  std::string_view json(const StoredDocument& d) const { return std::string_view(text).substr(d.offset, d.length); }
  /// The content of an attachment with data: its "data" text, unescaped
  /// where needed, Base64-decoded; nullopt when that is not Base64.
  std::optional<std::string> attachment_content(const StoredAttachment& a) const;
  /// Appends the document's text without its `_attachments` member.
  void append_without_attachments(const StoredDocument& d, std::string& out) const;
};

/// The JSON text of a "deleted-" object: the deletions a layer's feed read,
/// in feed order, each as the `_bulk_get` entry of its tombstone
/// {"id": id, "docs": [{"ok": {"_deleted": true, "_id": id, "_rev": rev}}]},
/// keys sorted as in every stored document. `Deletion` has `id` and `rev`.
template <class Deletions>
std::string deletions_object_json(const Deletions& deletions) {
  std::string out = R"({"results":[)";
  bool first = true;
  for (const auto& d : deletions) {
    out += first ? R"({"id":)" : R"(,{"id":)";
    first = false;
    append_json_string(d.id, out);
    out += R"(,"docs":[{"ok":{"_deleted":true,"_id":)";
    append_json_string(d.id, out);
    out += R"(,"_rev":)";
    append_json_string(d.rev, out);
    out += "}}]}";
  }
  out += "]}";
  return out;
}

/// Reads `text` as a stored `_bulk_get` answer: valid UTF-8 JSON (RFC 8259,
/// nesting at most kMaxStoredDepth) whose root object has a "results" array
/// of {"id": string, "docs": [{"ok": document} | {"error": object}]}, each
/// document an object whose `_id` and `_rev`, where present, are strings
/// (its `_id` its entry's id). An answer without a "results" array holds no
/// document. Other members are
/// allowed and ignored. Errors (InvalidData): "invalid JSON at byte N: ..."
/// and "unexpected shape: ...".
Result<ParsedObject> parse_backup_object(std::string text);

}  // namespace dravik
