#include "pipeline/batcher.h"

#include <algorithm>
#include <charconv>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "log/log.h"
#include "pipeline/predictor.h"
#include "util/append_file.h"
#include "util/oneshot.h"
#include "util/percent.h"
#include "util/yaml_writer.h"

namespace dravik {

namespace {

constexpr std::string_view kDesignPrefix = "_design/";
// A deletions batch holds this many times the page limit at most.
constexpr std::uint64_t kDeletionsPerBatch = 10;

// One record per page read. Callers treat the log as optional: when it cannot be created or
// written, a warning is logged and the reading goes on.
class ChangesLog {
 public:
  static Result<ChangesLog> create(const std::filesystem::path& path) {
    auto file = AppendFile::create(path);
    if (!file) return std::move(file).error();
    return ChangesLog(std::move(*file));
  }

  // Builds the whole record in memory and hands it to the file in one call. The sequence opened
  // around the mapping is closed again here, so each record is a complete one-item list and
  // nothing is left to write when the run ends.
  Status append(std::uint64_t loop_id, const SequenceValue& since, std::uint64_t limit, const std::vector<DocRev>& docs) {
    YamlWriter w;
    w.begin_sequence().begin_mapping();
    w.key("loop_id").unsigned_integer(loop_id);
    w.key("since");
    write_sequence(w, since);
    w.key("limit").unsigned_integer(limit);
    w.key("docs_id").begin_sequence();
    for (const auto& doc : docs) {
      w.begin_mapping();
      w.key("id").string(doc.id);
      w.key("rev").string(doc.rev);
      w.end_mapping();
    }
    w.end_sequence();
    w.end_mapping().end_sequence();
    return file_.append(w.take());
  }

 private:
  explicit ChangesLog(AppendFile file) : file_(std::move(file)) {}

  // Writes a non-string sequence with the narrowest numeric type that holds it, trying signed,
  // unsigned, then floating. The p == end test demands that the whole text is used: "12-abc"
  // parses as 12 but stops at the dash, fails all three attempts and is written as a string.
  static void write_sequence(YamlWriter& w, const SequenceValue& v) {
    if (v.kind == SequenceValue::Kind::String) {
      w.string(v.text);
      return;
    }
    std::int64_t i = 0;
    const char* end = v.text.data() + v.text.size();
    if (auto [p, ec] = std::from_chars(v.text.data(), end, i); ec == std::errc() && p == end) {
      w.integer(i);
      return;
    }
    // Reached by values above the signed range: 9223372036854775808 overflows int64 but fits here.
    std::uint64_t u = 0;
    if (auto [p, ec] = std::from_chars(v.text.data(), end, u); ec == std::errc() && p == end) {
      w.unsigned_integer(u);
      return;
    }
    double d = 0;
    if (auto [p, ec] = std::from_chars(v.text.data(), end, d); ec == std::errc() && p == end) {
      w.floating(d);
      return;
    }
    // Keeps the text as it came when no numeric type takes all of it, so nothing is rounded or
    // cut.
    w.string(v.text);
  }

  AppendFile file_;
};

boost::asio::awaitable<void> mark_into(std::function<boost::asio::awaitable<Status>()> mark, OneShotSender<Status> out) {
  Status outcome = co_await mark();
  std::move(out).send(std::move(outcome));
}

struct BatcherState {
  BatcherInputs& in;
  std::uint64_t next_loop_id = 0;
  std::uint64_t batch_counter = 0;
  // Set when the database could not be marked unfinished: no batch may be
  // sent, or its objects would sit under an earlier run's summary.
  bool refused = false;
  // A mark started early (mark_while_reading), until its end is taken.
  std::optional<OneShotReceiver<Status>> early_mark{};
  bool marked = false;

  void start_marking(const boost::asio::any_io_executor& executor) {
    auto [tx, rx] = make_oneshot<Status>();
    early_mark.emplace(std::move(rx));
    boost::asio::co_spawn(executor, mark_into(in.before_first_batch, std::move(tx)), boost::asio::detached);
  }

  // The mark's outcome, waited for once: an early one's, or one made now.
  // The hook reports its own failure (and ends the run on a fatal one).
  boost::asio::awaitable<void> finish_marking() {
    if (marked || !in.before_first_batch) co_return;
    marked = true;
    Status outcome = Error::internal("the mark of the database as unfinished ended without an outcome");
    if (early_mark) {
      if (std::optional<Status> received = co_await early_mark->async_receive()) outcome = std::move(*received);
      early_mark.reset();
    } else {
      outcome = co_await in.before_first_batch();
    }
    if (!outcome.ok()) refused = true;
  }

  boost::asio::awaitable<void> send_batch(const std::string& start, const std::string& end, std::vector<DocRev> docs,
                                          DocType type) {
    if (batch_counter == 0) co_await finish_marking();
    if (refused) co_return;
    Batch batch;
    batch.uuid = Uuid::new_v4();
    batch.task_uuid = in.task_uuid;
    batch.database_name = in.database_name;
    batch.loop_id = next_loop_id;
    batch.doc_type = type;
    batch.since_query_value = start;
    batch.last_seq = end;
    batch.doc_ids = std::move(docs);
    batch.create_timestamp = in.clock->utc_now();
    batch.status = BatchStatus::Pending;
    DLOG_DEBUG("workers", "sent batch to workers", log::f("batch_uuid", batch.uuid),
               log::f("doc_type", doc_type_display(type)), log::f("docs_count", batch.doc_ids.size()),
               log::f("database_name", in.database_name));
    // A closed channel drops the batch; it still counts as sent.
    (void)co_await in.batches.async_send(std::move(batch));
    ++next_loop_id;
    ++batch_counter;
  }
};

}  // namespace

// The database name must arrive already encoded: a slash left in it would add a directory level.
std::filesystem::path changes_log_yaml_path(const std::filesystem::path& state_root, const Uuid& task_uuid,
                                            const std::string& encoded_database) {
  return state_root / task_uuid.to_string() / encoded_database / "changes_log.yaml";
}

namespace {

bool is_design_id(const std::string& id) {
  return id.size() >= kDesignPrefix.size() && id.compare(0, kDesignPrefix.size(), kDesignPrefix) == 0;
}

// The rows read and not yet sent, cut into batches as they fill. With
// deletions recorded, an id is pending in at most one of the live and the
// deleted buffers: its newer row replaces the older there, so that the
// batches' loop ids keep each id's changes in feed order. A replaced row is
// emptied in place (an id is never empty) and left out when its buffer is
// taken: finding it again by a scan would cost a pass over the buffer for
// every id deleted while pending.
struct PendingRows {
  std::vector<DocRev> data;
  std::vector<DocRev> design;
  std::vector<DocRev> deleted;
  std::string data_start = "0";
  std::string design_start = "0";
  std::string deleted_start = "0";
  bool record_deletions = false;
  std::unordered_map<std::string, std::size_t> deleted_index;
  /// Where each live pending id's rows are in its buffer (data or design,
  /// by the id); an id read live twice has two.
  std::unordered_map<std::string, std::vector<std::size_t>> live_rows;
  std::size_t data_emptied = 0;
  std::size_t design_emptied = 0;

  std::vector<DocRev>& live_buffer_of(const std::string& id) { return is_design_id(id) ? design : data; }
  std::size_t& emptied_of(const std::vector<DocRev>& buffer) { return &buffer == &design ? design_emptied : data_emptied; }

  /// The rows of a live buffer still to be sent.
  std::size_t pending(const std::vector<DocRev>& buffer) const {
    return buffer.size() - (&buffer == &design ? design_emptied : &buffer == &data ? data_emptied : 0);
  }

  void add_live(DocRev doc) {
    std::vector<DocRev>& buffer = live_buffer_of(doc.id);
    if (record_deletions) {
      if (auto it = deleted_index.find(doc.id); it != deleted_index.end()) {
        deleted[it->second].id.clear();
        deleted_index.erase(it);
      }
      live_rows[doc.id].push_back(buffer.size());
    }
    buffer.push_back(std::move(doc));
  }

  void add_deleted(DocRev doc) {
    if (auto it = live_rows.find(doc.id); it != live_rows.end()) {
      std::vector<DocRev>& buffer = live_buffer_of(doc.id);
      for (const std::size_t row : it->second) buffer[row].id.clear();
      emptied_of(buffer) += it->second.size();
      live_rows.erase(it);
      // Emptied rows are not counted towards the limit, so a feed of ids
      // made and deleted again while pending could grow the buffer without a
      // batch: once they are half of it, it is packed (a pass per as many
      // deletions as rows left).
      if (2 * emptied_of(buffer) > buffer.size()) pack(buffer);
    }
    if (auto it = deleted_index.find(doc.id); it != deleted_index.end()) {
      deleted[it->second].rev = std::move(doc.rev);
      return;
    }
    deleted_index.emplace(doc.id, deleted.size());
    deleted.push_back(std::move(doc));
  }

  // Drops the emptied rows of a live buffer and finds the rest again.
  void pack(std::vector<DocRev>& buffer) {
    std::erase_if(buffer, [](const DocRev& d) { return d.id.empty(); });
    emptied_of(buffer) = 0;
    for (const auto& d : buffer) live_rows[d.id].clear();
    for (std::size_t row = 0; row < buffer.size(); ++row) live_rows[buffer[row].id].push_back(row);
  }

  // The rows of `buffer`, leaving it empty and no longer pending.
  std::vector<DocRev> take(std::vector<DocRev>& buffer) {
    std::vector<DocRev> out = std::exchange(buffer, {});
    if (&buffer == &deleted) {
      deleted_index.clear();
      std::erase_if(out, [](const DocRev& d) { return d.id.empty(); });
    } else if (record_deletions) {
      if (std::exchange(emptied_of(buffer), 0) > 0) std::erase_if(out, [](const DocRev& d) { return d.id.empty(); });
      for (const auto& d : out) live_rows.erase(d.id);
    }
    return out;
  }
};

// One database's reading of its feed, in the steps of a page.
class FeedReader {
 public:
  explicit FeedReader(BatcherInputs& in) : in_(in), state_{in}, predictor_(*in.predictor) {
    limit_ = predictor_.initial_limit();
    since_ = in.since;
    rows_.record_deletions = in.record_deletions;
    rows_.data_start = rows_.design_start = rows_.deleted_start = since_query_value(since_);
  }

  boost::asio::awaitable<void> run() {
    const std::string& db = in_.database_name;
    const std::string task = in_.task_uuid.to_string();
    // A name that would act as path syntax ("..") gets no request and no log:
    // the run skips such names before it starts, this guards the URL itself.
    const std::optional<std::string> segment = database_path_segment(db);
    if (segment) open_changes_log(*segment);
    base_ = trim_trailing_slashes(in_.request.url) + "/" + segment.value_or("") + "/_changes?since=";
    auto executor = co_await boost::asio::this_coro::executor;
    DLOG_DEBUG("workers", "changes thread started", log::f("db", db), log::f("task_uuid", task));
    if (segment && in_.mark_while_reading && in_.before_first_batch) state_.start_marking(executor);

    if (!segment) DLOG_ERROR("workers", "_changes request failed", log::f("db", db), log::f("error", kUnstorableDatabaseName));
    while (segment) {
      // Looked at once per page: a stop takes effect after the request in flight.
      // The yield is deferred: this thread takes the batcher up again once
      // other queued work has had its turn, without waking an idle thread.
      co_await boost::asio::defer(executor, boost::asio::use_awaitable);
      if (in_.stop.ready()) {
        stopped_ = true;
        DLOG_TRACE("workers", "requested to stop batcher threat", log::f("db", db), log::f("task_uuid", task));
        break;
      }
      std::optional<ChangesPage> page = co_await read_page();
      if (!page) break;
      const std::uint64_t live = page->live.size();
      for (auto& doc : page->live) rows_.add_live(std::move(doc));
      for (auto& doc : page->deleted) rows_.add_deleted(std::move(doc));
      since_ = std::move(page->last_seq);
      limit_ = predictor_.next_limit(limit_, live);
      if (page->rows == 0) {
        feed_complete_ = true;
        break;
      }
      co_await send_full_buffers();
      if (state_.refused) break;
    }
    co_await send_the_rest();
    // An early mark still writing must end before the database's summary
    // can be written after it.
    if (state_.early_mark) co_await state_.finish_marking();
    if (state_.refused) feed_complete_ = false;
    if (stopped_) {
      DLOG_INFO("workers", "changes thread finished by stop request", log::f("db", db), log::f("task_uuid", task));
    } else {
      DLOG_INFO("workers", "changes thread finished by normal completion", log::f("db", db), log::f("task_uuid", task));
    }
    BatcherFinished finished{db, in_.task_uuid, state_.batch_counter};
    finished.feed_complete = feed_complete_;
    if (feed_complete_) finished.last_seq = since_.text;
    RouterMessage finished_message = std::move(finished);
    (void)co_await in_.router.async_send(std::move(finished_message));
  }

 private:
  void open_changes_log(const std::string& encoded) {
    const auto log_path = changes_log_yaml_path(in_.state_root, in_.task_uuid, encoded);
    if (auto created = ChangesLog::create(log_path)) {
      changes_log_.emplace(std::move(*created));
    } else {
      DLOG_WARN("workers", "failed to create changes log file", log::f("db", in_.database_name),
                log::f("path", log_path.string()), log::f("error", created.error().message()));
    }
  }

  // The next page, logged; nullopt when the reading ends on an error.
  boost::asio::awaitable<std::optional<ChangesPage>> read_page() {
    const std::string& db = in_.database_name;
    const std::string url = fmt::format("{}{}&limit={}", base_, since_query_value(since_), limit_);
    auto response = co_await in_.request.client->async_send(http::Request::get(url));
    if (!response) {
      // A body that cannot be read is retried like any broken transfer; only
      // the last failure is logged.
      if (http::is_body_read_error(response.error())) {
        DLOG_ERROR("workers", "_changes body read failed", log::f("db", db), log::f("error", response.error().message()));
      } else {
        DLOG_ERROR("workers", "_changes request failed", log::f("db", db), log::f("error", response.error().message()));
      }
      co_return std::nullopt;
    }
    if (response->status >= 400) {
      DLOG_ERROR("workers", "_changes HTTP error", log::f("db", db),
                 log::f("error", http::status_error(response->status, url).message()));
      co_return std::nullopt;
    }
    auto page = parse_changes_page(response->body, in_.record_deletions);
    if (!page) {
      DLOG_ERROR("workers", "_changes JSON parse failed", log::f("db", db), log::f("error", page.error().message()));
      co_return std::nullopt;
    }
    if (changes_log_) {
      Status written = changes_log_->append(state_.next_loop_id, since_, limit_, page->live);
      if (!written.ok()) {
        DLOG_WARN("workers", "failed to write changes log record", log::f("db", db),
                  log::f("error", written.error().message()));
      }
    }
    co_return std::move(*page);
  }

  boost::asio::awaitable<void> send_full_buffers() {
    if (rows_.pending(rows_.data) >= limit_) {
      std::string end = since_query_value(since_);
      co_await state_.send_batch(rows_.data_start, end, rows_.take(rows_.data), DocType::Data);
      rows_.data_start = std::move(end);
    }
    // Design documents are flushed at the same limit as data: held until the
    // feed's end, a feed of nothing but design documents would grow memory
    // for as long as the server keeps sending.
    if (rows_.pending(rows_.design) >= limit_) {
      std::string end = since_query_value(since_);
      std::vector<DocRev> design = rows_.take(rows_.design);
      const auto slice = static_cast<std::ptrdiff_t>(std::max<std::uint64_t>(limit_, 1));
      auto from = design.begin();
      while (design.end() - from >= slice) {
        std::vector<DocRev> part(std::make_move_iterator(from), std::make_move_iterator(from + slice));
        co_await state_.send_batch(rows_.design_start, end, std::move(part), DocType::Design);
        from += slice;
      }
      for (; from != design.end(); ++from) rows_.add_live(std::move(*from));
      rows_.design_start = std::move(end);
    }
    // Deletions cost a few bytes each and no request: they wait for a larger count.
    if (rows_.deleted.size() >= std::max<std::uint64_t>(limit_, 1) * kDeletionsPerBatch) {
      std::string end = since_query_value(since_);
      co_await state_.send_batch(rows_.deleted_start, end, rows_.take(rows_.deleted), DocType::Deleted);
      rows_.deleted_start = std::move(end);
    }
  }

  boost::asio::awaitable<void> send_the_rest() {
    const std::string end = since_query_value(since_);
    if (rows_.pending(rows_.data) > 0) {
      std::vector<DocRev> data = rows_.take(rows_.data);
      const std::size_t slices =
          std::clamp<std::size_t>(data.size() / kMinSplitDocuments, 1, std::max<std::uint32_t>(in_.split_the_rest, 1));
      const std::size_t size = (data.size() + slices - 1) / slices;
      for (std::size_t from = 0; from < data.size(); from += size) {
        const std::size_t to = std::min(data.size(), from + size);
        std::vector<DocRev> part(std::make_move_iterator(data.begin() + static_cast<std::ptrdiff_t>(from)),
                                 std::make_move_iterator(data.begin() + static_cast<std::ptrdiff_t>(to)));
        co_await state_.send_batch(rows_.data_start, end, std::move(part), DocType::Data);
      }
    }
    if (rows_.pending(rows_.design) > 0) {
      co_await state_.send_batch(rows_.design_start, end, rows_.take(rows_.design), DocType::Design);
    }
    std::vector<DocRev> deleted = rows_.take(rows_.deleted);
    if (!deleted.empty()) co_await state_.send_batch(rows_.deleted_start, end, std::move(deleted), DocType::Deleted);
  }

  BatcherInputs& in_;
  BatcherState state_;
  EmaPredictorState predictor_;
  std::uint64_t limit_ = 0;
  SequenceValue since_;
  std::string base_;
  PendingRows rows_;
  std::optional<ChangesLog> changes_log_;
  bool stopped_ = false;
  bool feed_complete_ = false;
};

}  // namespace

boost::asio::awaitable<void> run_changes(BatcherInputs in) {
  // Messages are built in named locals before a co_await: g++ 12 may destroy
  // a temporary inside a co_await expression twice.
  RouterMessage started = BatcherStarted{in.database_name, in.task_uuid};
  (void)co_await in.router.async_send(std::move(started));
  FeedReader reader(in);
  co_await reader.run();
}

}  // namespace dravik
