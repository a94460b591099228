// Attachment content in a batch's stored answer. A `_bulk_get` without
// `attachments=true` answers with stubs (digest, length, no content); the
// worker asks again, with `attachments=true`, for just the revisions that
// carry stubs, and merges those revisions into the answer before storing it.
//
//   auto scan = scan_attachments(answer.content, scratch);
//   if (!scan->stub_revisions.empty()) {
//     std::string body = fetch_with_attachments(scan->stub_revisions);
//     auto merged = merge_attachment_content(answer.content, body, scratch);
//   }
//
// Both functions read `content` as read_bulk_get_response writes it (compact
// JSON, keys sorted, numbers beyond a double kept as text) and parse one
// entry of `results` at a time; entries without stubs are copied byte for
// byte. Pure, no I/O; a WorkerScratch belongs to one worker at a time.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/bulk_get.h"
#include "pipeline/messages.h"
#include "util/error.h"

namespace dravik {

/// The reason given for a document whose attachment content was asked for
/// and did not come back (the revision went away in between).
inline constexpr const char* kAttachmentContentMissing = "attachment content not returned by the cluster";

/// What a stored answer holds of attachments, counting stored ("ok")
/// revisions only.
struct AttachmentScan {
  /// Revisions with at least one stub, in answer order: `id` is the
  /// document's `_id`, `rev` its `_rev`.
  std::vector<DocRev> stub_revisions;
  std::uint64_t stubs = 0;           ///< attachments without `data`
  std::uint64_t with_content = 0;    ///< attachments with `data`
  std::uint64_t content_bytes = 0;   ///< decoded size of that `data`
};

/// Reads `content` (a stored answer). Errors: invalid data when an entry
/// does not parse (content not written by read_bulk_get_response).
Result<AttachmentScan> scan_attachments(std::string& content, WorkerScratch& scratch);

struct MergedAttachments {
  /// Attachments the merged answer stores with content, and their decoded
  /// size (every entry's, not only the replaced ones).
  std::uint64_t attachments = 0;
  std::uint64_t bytes = 0;
  /// Documents left out of `content` entirely (every entry of the id): a
  /// revision of theirs had stubs and its content did not come back.
  std::vector<FailedDoc> failed;
};

/// Replaces, in `content`, each stored revision that has stubs by the same
/// revision (`_id` and `_rev`) from `with_content`, the raw answer to
/// `_bulk_get?attachments=true` for those revisions; an attachment there
/// without `length` takes the stub's. A revision with stubs that has no
/// counterpart whose every attachment carries `data` fails its document:
/// the document's entries are left out, so nothing is stored as a stub.
/// Both strings are consumed (their values afterwards are unspecified, but
/// `content` then holds the merged answer). Memory: the two answers, the
/// revisions taken from the second as compact text, the merged result and
/// the trees of one entry and one revision at a time. Errors: those of
/// read_bulk_get_response for `with_content`, invalid data for content
/// that does not parse.
Result<MergedAttachments> merge_attachment_content(std::string& content, std::string& with_content,
                                                   std::span<const DocRev> asked, WorkerScratch& scratch);

}  // namespace dravik
