// Writing one database backup into a CouchDB database with
// `POST /{db}/_bulk_docs` and `"new_edits": false`, so every stored revision
// keeps its `_id` and `_rev`; writing the same backup again changes nothing,
// which is what makes an interrupted restore safe to run again.
//
// One object is read, decompressed and parsed completely before any of its
// documents is sent, so a damaged object writes nothing. Documents travel as
// their stored bytes. While the cluster takes in one request the next objects
// are read and checked (side by side on a runtime of several threads) and
// their requests built: up to kBulkDocsInFlight requests of a database are
// in flight at once, and a few objects are held besides them. The
// report says what it would say had every answer been waited for before the
// next request: it is written from the answers in the order of the requests,
// and it stops where that restore would have stopped.
//
// Restores of different databases may run concurrently: RestoreSettings is
// shared read-only and RestoreProgress is updated atomically.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "http/transport.h"
#include "format/backup_layout.h"
#include "restore/backup_reader.h"
#include "target/object_store.h"
#include "util/async_mutex.h"
#include "util/blocking_threads.h"
#include "util/oneshot.h"

namespace dravik {

/// A `_bulk_docs` request carries documents up to about this many bytes
/// (a larger document goes alone).
inline constexpr std::size_t kMaxBulkDocsBytes = std::size_t{8} << 20;
/// `_bulk_docs` requests of one database in flight at most.
inline constexpr std::size_t kBulkDocsInFlight = 4;
/// Objects the restore of one database holds at most, or a job over its
/// databases (RestoreSequence): read ahead (or being read) and the one
/// being cut into requests.
inline constexpr std::size_t kObjectsHeld = 4;
/// Ids listed per database at most (documents with attachment stubs,
/// per-document errors); the rest are only counted.
inline constexpr std::size_t kMaxListedIds = 20;
/// Per-document errors of one `_bulk_docs` answer told one by one at most.
inline constexpr std::size_t kMaxToldErrors = 10;

/// Contexts of their own, one thread each, that requests are sent from in
/// turn. A context drives every transfer it sends on one strand
/// (http/engine.h): the copy of each byte into the socket, and the
/// loopback's or the network card's work on it, which for a restore's
/// megabytes is the limit of a single strand; from several contexts the
/// requests go out side by side. Stopped and joined by the destructor, once
/// nothing is sent from them any more.
class SenderContexts {
 public:
  explicit SenderContexts(std::size_t count);
  ~SenderContexts();
  SenderContexts(const SenderContexts&) = delete;
  SenderContexts& operator=(const SenderContexts&) = delete;

  /// The executor of the next context, in turn; safe from any thread.
  boost::asio::any_io_executor next();

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

struct RestoreSettings {
  std::string cluster_url;  ///< without trailing "/"
  std::shared_ptr<http::Transport> client = http::curl_transport(http::ClientOptions{});
  bool create = false;
  bool into_existing = false;
  bool drop_attachment_stubs = false;
  /// Told the per-document errors as they arrive ("orders: \"a\": forbidden
  /// (reason)"), at most kMaxToldErrors of one answer and then one line that
  /// counts the rest; called from any of the restore's threads.
  std::function<void(const std::string&)> on_document_error;
  /// What the requests carry that must never be printed (the cluster login
  /// in every form it travels in): removed from every quoted answer.
  std::vector<std::string> sent_secrets;
  /// Threads that check the objects read (SHA-256, gunzip, the strict
  /// parse): milliseconds of processor work per object that would otherwise
  /// hold the runtime's threads, which drive the requests. Null: the checks
  /// run on the runtime's threads.
  std::shared_ptr<BlockingThreads> checks;
  /// Where the requests (the look at the target, every `_bulk_docs`) are
  /// sent from. Null: from the restore's own executor.
  std::shared_ptr<SenderContexts> senders;
};

/// Counts shared by every database of a restore, read by the progress display.
struct RestoreProgress {
  std::atomic<std::uint64_t> documents_total{0};
  std::atomic<std::uint64_t> documents_done{0};
  std::atomic<std::uint64_t> databases_done{0};
};

/// One progress line after `elapsed_seconds`: "restored D of T documents,
/// R documents/s, L left; d of N databases done", where L is the time left
/// at the rate so far ("-" before any document, "1m05s" under an hour,
/// "2h03m" beyond).
std::string restore_progress_text(const RestoreProgress& progress, std::size_t databases, double elapsed_seconds);

struct RestoreReport {
  std::string database;
  std::string target;
  std::uint64_t objects = 0;             ///< objects read and sent
  std::uint64_t leftover_objects = 0;    ///< in the folder but not of the backup, ignored
  std::uint64_t documents_written = 0;   ///< revisions the cluster accepted
  std::uint64_t document_errors = 0;     ///< revisions the cluster refused
  std::uint64_t stub_documents = 0;      ///< revisions not written for their attachment stubs
  std::vector<std::string> stub_ids;     ///< the first kMaxListedIds of them
  std::uint64_t dropped_attachments = 0; ///< revisions written without their `_attachments`
  /// Layers of an incremental chain read (0: a backup that is no layer).
  std::uint64_t layers = 0;
  /// Ids whose newest entry in the chain is a deletion: not written.
  std::uint64_t deleted = 0;
  std::vector<std::string> problems;     ///< the first kMaxListedIds problems
  std::uint64_t problem_count = 0;
  /// The cluster or the store could not be reached or refused access; the
  /// restore of this database stopped there.
  std::optional<std::string> access_error;
  /// The restore of the database ran to its end (a report never filled in,
  /// as after an internal error, is never ok).
  bool finished = false;

  bool ok() const {
    return finished && !access_error && problem_count == 0 && stub_documents == 0 && document_errors == 0;
  }
  void add_problem(std::string text);
};

/// Restores `backup` into database `target` of the cluster, reading its
/// summary and objects the way verify does (backup_reader.h):
/// - a missing database is created with `create`, else the restore is
///   refused; a database holding documents (live or deleted) is refused
///   unless `into_existing`, since older revisions would become conflicts;
/// - only the objects the summary lists are read (leftovers are ignored);
///   objects of the backup that overlap are not guessed at: nothing is
///   written;
/// - each object whole is checked (listed size and SHA-256, gzip, shape)
///   before its documents are sent; a damaged one is reported by name and
///   nothing of it is written, nor a document whose attachment content does
///   not match its digest or length;
/// - an id stored by several objects is written from the newest only;
/// - revisions with attachment stubs are left out and listed, or written
///   without `_attachments` with `drop_attachment_stubs`;
/// - every per-document error of `_bulk_docs` is counted and the first listed.
boost::asio::awaitable<RestoreReport> restore_database(const ObjectStore& store, const DatabaseBackup& backup,
                                                       std::string target, const RestoreSettings& settings,
                                                       RestoreProgress& progress);

/// Restores a chain of layers of one database (format/backup_summary.h,
/// LayerInfo), `layers` newest first down to its full layer, as one
/// database: every layer is read and checked as a backup is above, and
/// each id is written from the newest entry the chain holds of it, the
/// layers newest first and within each the newest batch first; an id whose
/// newest entry is a deletion is not written (counted in `deleted`), and
/// older layers' entries of an id already decided are not read into the
/// request. A layer whose objects of one batch overlap leaves the whole
/// chain unwritten. Memory: one object at a time and, per distinct id, one
/// slot of NewestIds (restore/newest_ids.h).
boost::asio::awaitable<RestoreReport> restore_database(const ObjectStore& store,
                                                       const std::vector<const DatabaseBackup*>& layers,
                                                       std::string target, const RestoreSettings& settings,
                                                       RestoreProgress& progress);

/// How the restore of a database follows the one before it in a job, so
/// that its start overlaps that one's end: it looks at its target, reads its
/// objects and sends its requests at once, but takes in its answers (counts
/// them, tells their document errors) only after `previous_done` (sent or
/// dropped: the restore before it ended), and it ends after it too, so the
/// job's output comes in the order of its databases. `cut` is told (or
/// dropped) once every object of this restore is read or being read: it
/// needs no further permit for objects, and the next one may start.
/// `objects` (kObjectsHeld permits) and `requests`, shared by the databases
/// of a job, bound what they hold together: one permit per object from the
/// start of its read to the end of its cutting, one per request from the
/// start of its building to its answer. Any may be left empty (`objects`:
/// kObjectsHeld permits of this restore's own).
struct RestoreSequence {
  std::optional<OneShotReceiver<bool>> previous_done;
  std::optional<OneShotSender<bool>> cut;
  std::shared_ptr<AsyncSemaphore> requests;
  std::shared_ptr<AsyncSemaphore> objects;
};

/// The same, with the summary of each layer already read (parallel to
/// `layers`, as read_summary gave it; nullopt: read it here), so that a
/// restore that read every summary to choose its chains reads none twice,
/// and following another restore as `sequence` says.
boost::asio::awaitable<RestoreReport> restore_database(const ObjectStore& store,
                                                       const std::vector<const DatabaseBackup*>& layers,
                                                       std::vector<std::optional<SummaryRead>> summaries,
                                                       std::string target, const RestoreSettings& settings,
                                                       RestoreProgress& progress, RestoreSequence sequence);

/// The entries of a `_bulk_docs` answer with an "error": how many there are
/// and the first `max_listed` as "<id>: <error> (<reason>)".
struct BulkDocsErrors {
  std::uint64_t count = 0;
  std::vector<std::string> listed;
};

/// Reads a `_bulk_docs` answer. Errors (InvalidData) when it is not an array.
Result<BulkDocsErrors> bulk_docs_errors(std::string& body, std::size_t max_listed);

}  // namespace dravik
