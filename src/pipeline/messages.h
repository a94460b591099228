// Records that travel between the stages of a task run: the Batch (unit of
// work from a batcher to the workers, and from a worker to the status
// collector), its enums, and the router, status and terminate messages.
//
// Plain values, moved along channels and never shared; no behaviour beyond
// construction and the YAML form of a Batch (for the batches log).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include <memory>

#include "format/backup_summary.h"
#include "util/oneshot.h"
#include "util/time.h"
#include "util/uuid.h"

namespace dravik {

/// An empty message on a stop channel.
struct StopSignal {};

class YamlWriter;

/// One document of a batch: id and the revision the feed gave (may be empty).
struct DocRev {
  std::string id;
  std::string rev;
  bool operator==(const DocRev&) const = default;
};

enum class DocType : std::uint8_t {
  Data = 0,    ///< ordinary documents
  Design = 1,  ///< documents whose id begins with "_design/"
  /// Deletions an incremental layer read from its feed: stored as they
  /// are, never fetched.
  Deleted = 2,
};

/// "Data" / "Design" / "Deleted": the form inside a serialized Batch.
std::string_view doc_type_yaml(DocType t) noexcept;
/// "data" / "design" / "deleted": the form in object names and log fields.
std::string_view doc_type_display(DocType t) noexcept;

enum class BatchStatus : std::uint8_t {
  Pending = 0,     ///< built by the batcher, not yet taken
  Processing = 1,  ///< a worker is fetching and writing it
  Completed = 2,   ///< written, every requested id came back
  Partial = 3,     ///< written, some requested ids missing
  Failed = 4,      ///< some or all documents not stored (`failed_doc_ids`)
};

/// The variant name: "Pending", "Processing", "Completed", "Partial", "Failed".
std::string_view batch_status_name(BatchStatus s) noexcept;


struct Batch {
  Uuid uuid;
  Uuid task_uuid;
  std::string database_name;
  std::uint64_t loop_id = 0;
  DocType doc_type = DocType::Data;
  std::string since_query_value;
  std::string last_seq;
  std::vector<DocRev> doc_ids;
  std::vector<std::string> missing_doc_ids;
  std::vector<std::string> conflicting_doc_ids;
  Timestamp create_timestamp{};
  std::optional<Timestamp> request_timestamp;
  std::optional<Timestamp> response_timestamp;
  std::optional<Timestamp> complete_timestamp;
  std::uint64_t requested_counter = 0;
  std::uint64_t saved_counter = 0;
  BatchStatus status = BatchStatus::Pending;
  /// Documents of the batch not stored; for a Failed batch, empty means all.
  std::vector<std::string> failed_doc_ids;
  /// Why documents of `failed_doc_ids` were not stored, where a cause
  /// belongs to one document (too large for the response limit).
  std::vector<FailedDoc> failure_reasons;
  /// Attachments stored with their content, and their decoded bytes.
  std::uint64_t attachments = 0;
  std::uint64_t attachment_bytes = 0;
  /// Attachments stored as stubs only (digest and length, no content).
  std::uint64_t attachment_stubs = 0;
  /// The objects written for the batch (a whole batch, or its parts), also
  /// those of a batch that failed after some of its parts were stored.
  std::vector<StoredObject> objects;

  bool operator==(const Batch&) const = default;
};

/// A batcher's first report for its database.
struct BatcherStarted {
  std::string database_name;
  Uuid task_uuid;
  bool operator==(const BatcherStarted&) const = default;
};

/// A batcher's last report: how many batches it sent.
struct BatcherFinished {
  std::string database_name;
  Uuid task_uuid;
  std::uint64_t batch_counter = 0;
  /// True only when the feed was read to its end (an empty page); false when
  /// an error or a stop request ended the reading.
  bool feed_complete = false;
  /// The sequence the feed was read to, when it was read to its end (an
  /// incremental layer's next one reads from it).
  std::optional<std::string> last_seq{};
  bool operator==(const BatcherFinished&) const = default;
};

/// A request to end one task run.
struct TerminateTask {
  std::string job_name;
  std::optional<std::string> reason;
  Uuid task_uuid;
  bool operator==(const TerminateTask&) const = default;
};

/// Answered by the router once every message sent to it before has been
/// handed on: a task waits for it before it closes its status channel, so
/// that no batcher's last report is still on its way through the router.
struct RouterFlush {
  Uuid task_uuid;
  std::shared_ptr<OneShotSender<bool>> done;
  bool operator==(const RouterFlush& other) const { return task_uuid == other.task_uuid && done == other.done; }
};

/// The router channel's messages; the TerminateTask alternative is the
/// `Terminate` variant.
using RouterMessage = std::variant<Batch, BatcherStarted, BatcherFinished, TerminateTask, RouterFlush>;

/// A task's status channel messages.
using StatusMessage = std::variant<Batch, BatcherStarted, BatcherFinished>;

/// The task a router message is addressed to.
const Uuid& router_message_task(const RouterMessage& m) noexcept;

/// Writes `b` as one mapping with the keys in field order.
void write_batch_yaml(YamlWriter& w, const Batch& b);
/// A document holding one batch mapping.
std::string batch_to_yaml(const Batch& b);
/// A document holding a sequence of batch mappings ("[]" when empty). A
/// one-element list is the piece appended to the batches log.
std::string batches_to_yaml(std::span<const Batch> batches);

}  // namespace dravik

template <>
struct fmt::formatter<dravik::DocType> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(dravik::DocType t, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(dravik::doc_type_display(t), ctx);
  }
};
