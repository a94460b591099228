#include "pipeline/batcher.h"

#include <charconv>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "log/log.h"
#include "pipeline/predictor.h"
#include "util/append_file.h"
#include "util/percent.h"
#include "util/yaml_writer.h"

namespace dravik {

namespace {

constexpr std::string_view kDesignPrefix = "_design/";

class ChangesLog {
 public:
  static Result<ChangesLog> create(const std::filesystem::path& path) {
    auto file = AppendFile::create(path);
    if (!file) return std::move(file).error();
    return ChangesLog(std::move(*file));
  }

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
    w.string(v.text);
  }

  AppendFile file_;
};

struct BatcherState {
  BatcherInputs& in;
  std::uint64_t next_loop_id = 0;
  std::uint64_t batch_counter = 0;
  // Set when the database could not be marked unfinished: no batch may be
  // sent, or its objects would sit under an earlier run's summary.
  bool refused = false;

  boost::asio::awaitable<void> send_batch(const std::string& start, const std::string& end, std::vector<DocRev> docs,
                                          DocType type) {
    if (refused) co_return;
    if (batch_counter == 0 && in.before_first_batch) {
      // The hook reports its own failure (and ends the run on a fatal one).
      Status marked = co_await in.before_first_batch();
      if (!marked.ok()) {
        refused = true;
        co_return;
      }
    }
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

std::filesystem::path changes_log_yaml_path(const std::filesystem::path& state_root, const Uuid& task_uuid,
                                            const std::string& encoded_database) {
  return state_root / task_uuid.to_string() / encoded_database / "changes_log.yaml";
}

boost::asio::awaitable<void> run_changes(BatcherInputs in) {
  const std::string& db = in.database_name;
  const std::string task = in.task_uuid.to_string();
  // Messages are built in named locals before a co_await: g++ 12 may destroy
  // a temporary inside a co_await expression twice.
  RouterMessage started = BatcherStarted{db, in.task_uuid};
  (void)co_await in.router.async_send(std::move(started));

  EmaPredictorState predictor(*in.predictor);
  std::uint64_t limit = predictor.initial_limit();
  // A name that would act as path syntax ("..") gets no request and no log:
  // the run skips such names before it starts, this guards the URL itself.
  const std::optional<std::string> segment = database_path_segment(db);
  const std::string encoded = segment.value_or("");

  std::optional<ChangesLog> changes_log;
  if (segment) {
    const auto log_path = changes_log_yaml_path(in.state_root, in.task_uuid, encoded);
    if (auto created = ChangesLog::create(log_path)) {
      changes_log.emplace(std::move(*created));
    } else {
      DLOG_WARN("workers", "failed to create changes log file", log::f("db", db), log::f("path", log_path.string()),
                log::f("error", created.error().message()));
    }
  }

  SequenceValue since;  // the number 0
  std::string batch_start = "0";
  std::string design_start = "0";
  std::vector<DocRev> data_buffer;
  std::vector<DocRev> design_buffer;
  BatcherState state{in};
  bool stopped = false;
  bool feed_complete = false;
  const std::string base = trim_trailing_slashes(in.request.url) + "/" + encoded + "/_changes?since=";
  auto executor = co_await boost::asio::this_coro::executor;
  DLOG_DEBUG("workers", "changes thread started", log::f("db", db), log::f("task_uuid", task));

  if (!segment) DLOG_ERROR("workers", "_changes request failed", log::f("db", db), log::f("error", kUnstorableDatabaseName));
  while (segment) {
    // Looked at once per page: a stop takes effect after the request in flight.
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
    if (in.stop.ready()) {
      stopped = true;
      DLOG_TRACE("workers", "requested to stop batcher threat", log::f("db", db), log::f("task_uuid", task));
      break;
    }
    const std::string url = fmt::format("{}{}&limit={}", base, since_query_value(since), limit);
    auto response = co_await in.request.client->async_send(http::Request::get(url));
    if (!response) {
      // A body that cannot be read is retried like any broken transfer; only
      // the last failure is logged.
      if (http::is_body_read_error(response.error())) {
        DLOG_ERROR("workers", "_changes body read failed", log::f("db", db), log::f("error", response.error().message()));
      } else {
        DLOG_ERROR("workers", "_changes request failed", log::f("db", db), log::f("error", response.error().message()));
      }
      break;
    }
    if (response->status >= 400) {
      DLOG_ERROR("workers", "_changes HTTP error", log::f("db", db),
                 log::f("error", http::status_error(response->status, url).message()));
      break;
    }
    auto page = parse_changes_page(response->body);
    if (!page) {
      DLOG_ERROR("workers", "_changes JSON parse failed", log::f("db", db), log::f("error", page.error().message()));
      break;
    }
    if (changes_log) {
      Status written = changes_log->append(state.next_loop_id, since, limit, page->live);
      if (!written.ok()) {
        DLOG_WARN("workers", "failed to write changes log record", log::f("db", db),
                  log::f("error", written.error().message()));
      }
    }
    const std::uint64_t live = page->live.size();
    for (auto& doc : page->live) {
      if (doc.id.size() >= kDesignPrefix.size() && doc.id.compare(0, kDesignPrefix.size(), kDesignPrefix) == 0) {
        design_buffer.push_back(std::move(doc));
      } else {
        data_buffer.push_back(std::move(doc));
      }
    }
    since = std::move(page->last_seq);
    limit = predictor.next_limit(limit, live);
    if (page->rows == 0) {
      feed_complete = true;
      break;
    }
    if (data_buffer.size() >= limit) {
      std::string end = since_query_value(since);
      co_await state.send_batch(batch_start, end, std::exchange(data_buffer, {}), DocType::Data);
      batch_start = std::move(end);
    }
    // Design documents are flushed at the same limit as data: held until the
    // feed's end, a feed of nothing but design documents would grow memory
    // for as long as the server keeps sending.
    if (design_buffer.size() >= limit) {
      std::string end = since_query_value(since);
      const auto slice = static_cast<std::ptrdiff_t>(std::max<std::uint64_t>(limit, 1));
      auto from = design_buffer.begin();
      while (design_buffer.end() - from >= slice) {
        std::vector<DocRev> part(std::make_move_iterator(from), std::make_move_iterator(from + slice));
        co_await state.send_batch(design_start, end, std::move(part), DocType::Design);
        from += slice;
      }
      design_buffer.erase(design_buffer.begin(), from);
      design_start = std::move(end);
    }
    if (state.refused) break;
  }

  if (!data_buffer.empty()) {
    const std::string end = since_query_value(since);
    co_await state.send_batch(batch_start, end, std::exchange(data_buffer, {}), DocType::Data);
  }
  if (!design_buffer.empty()) {
    const std::string end = since_query_value(since);
    co_await state.send_batch(design_start, end, std::exchange(design_buffer, {}), DocType::Design);
  }
  if (state.refused) feed_complete = false;
  if (stopped) {
    DLOG_INFO("workers", "changes thread finished by stop request", log::f("db", db), log::f("task_uuid", task));
  } else {
    DLOG_INFO("workers", "changes thread finished by normal completion", log::f("db", db), log::f("task_uuid", task));
  }
  BatcherFinished finished{db, in.task_uuid, state.batch_counter};
  finished.feed_complete = feed_complete;
  RouterMessage finished_message = std::move(finished);
  (void)co_await in.router.async_send(std::move(finished_message));
}

}  // namespace dravik
