#include "restore/restore.h"

#include <simdjson.h>

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <stdexcept>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "restore/backup_reader.h"
#include "restore/chain.h"
#include "restore/newest_ids.h"
#include "util/channel.h"
#include "util/oneshot.h"
#include "util/percent.h"
#include "util/redact.h"

namespace dravik {
namespace {

constexpr std::string_view kBodyStart = R"({"new_edits":false,"docs":[)";
constexpr std::string_view kBodyEnd = "]}";
constexpr std::size_t kMaxShownBody = 200;
// Room beyond kMaxBulkDocsBytes a request buffer is made with: the document
// that crosses the bound goes into the next request, so only the framing
// and a last comma ever exceed it.
constexpr std::size_t kBodySlack = 64;
// Entries ahead whose slot in the table of ids is fetched into the cache.
constexpr std::size_t kPrefetchedEntries = 8;

using WorkGuard = boost::asio::executor_work_guard<boost::asio::any_io_executor>;

http::Headers json_content_type() { return {{"Content-Type", "application/json"}}; }

std::string status_text(long status) {
  const std::string_view reason = http::reason_phrase(status);
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

// A document count of the target's info answer.
std::uint64_t count_of(simdjson::dom::object info, std::string_view key) {
  std::uint64_t n = 0;
  // A field that is absent or not an unsigned integer counts as 0.
  if (info.at_key(key).get_uint64().get(n) != simdjson::SUCCESS) return 0;
  return n;
}

// An object read and checked, with the key of each of its entries' ids in
// the restore's table of ids (parallel to its results), and its place among
// the objects its job may hold.
struct ReadObject {
  CheckedObject checked;
  std::vector<NewestIds::Key> keys;
  AsyncSemaphore::Permit held;
};

// The objects of a database read and checked ahead of their use, newest
// first, as many at a time as the job's permits for objects allow
// (kObjectsHeld over the databases of a job: with the requests in flight,
// what bounds a job's memory): while none is being cut into requests, all
// of them are read side by side. The ids are digested there too, so that
// the one coroutine that decides them in order only looks them up.
class ObjectReads {
 public:
  ObjectReads(const ObjectStore& store, const std::vector<PlannedObject>& objects, const NewestIds& ids,
              BlockingThreads* checks, std::shared_ptr<AsyncSemaphore> permits, boost::asio::any_io_executor executor)
      : store_(store),
        ids_(ids),
        checks_(checks),
        permits_(std::move(permits)),
        next_(objects.rbegin()),
        end_(objects.rend()),
        executor_(std::move(executor)) {}

  // Starts reads while permits are free.
  void read_ahead() {
    while (next_ != end_) {
      std::optional<AsyncSemaphore::Permit> permit = permits_->try_acquire();
      if (!permit) break;
      start(std::move(*permit));
    }
  }

  // Whether every object's read has started: this database needs no
  // further permit for its objects.
  bool all_started() const { return next_ == end_; }

  // The next object, in order, once the caller let the last one go (and
  // its permit); the reads after it keep going meanwhile, and the next ones
  // start when the caller asks again. With no read under way it waits for
  // a permit: the database before this one in the job holds them, and
  // gives them back as it cuts its objects.
  boost::asio::awaitable<ReadObject> next() {
    read_ahead();
    if (reads_.empty()) {
      if (next_ == end_) throw std::logic_error("an object asked for beyond the last");
      start(co_await permits_->async_acquire());
    }
    std::optional<ReadObject> checked = co_await reads_.front().async_receive();
    reads_.pop_front();
    if (!checked) throw std::logic_error("an object's read ended without an outcome");
    co_return std::move(*checked);
  }

  // Waits for the reads still running (they refer to the plan and the
  // store) and drops what they read.
  boost::asio::awaitable<void> drain() {
    for (auto& read : reads_) (void)co_await read.async_receive();
    reads_.clear();
  }

 private:
  void start(AsyncSemaphore::Permit permit) {
    auto [read_tx, read_rx] = make_oneshot<ReadObject>();
    // Posted, not spawned here: a spawn would begin the read at once on
    // this thread (a local store reads without suspending), where a post
    // leaves it to a thread that is free.
    boost::asio::post(executor_, [&store = store_, &ids = ids_, checks = checks_, executor = executor_,
                                  object = &*next_, permit = std::move(permit), read_tx = std::move(read_tx)]() mutable {
      boost::asio::co_spawn(executor, read_one(store, ids, checks, *object, std::move(permit), std::move(read_tx)),
                            boost::asio::detached);
    });
    reads_.push_back(std::move(read_rx));
    ++next_;
  }

  // The read on the runtime (a store's read is network or file work), the
  // check on the checking threads when there are some. Both refer to the
  // plan and the table of ids, which outlive every read (drain()).
  static boost::asio::awaitable<void> read_one(const ObjectStore& store, const NewestIds& ids,
                                               BlockingThreads* checks, const PlannedObject& object,
                                               AsyncSemaphore::Permit permit, OneShotSender<ReadObject> read) {
    ReadObject out;
    if (object.found != nullptr) {
      Result<Bytes> bytes = co_await async_read_object(store, object.found->key);
      auto check = [&ids, &object, bytes = std::move(bytes)]() mutable { return checked(ids, object, std::move(bytes)); };
      if (checks != nullptr) {
        out = co_await checks->async_run(std::move(check));
      } else {
        out = check();
      }
    }
    out.held = std::move(permit);
    std::move(read).send(std::move(out));
  }

  static ReadObject checked(const NewestIds& ids, const PlannedObject& object, Result<Bytes> bytes) {
    ReadObject out;
    out.checked = check_object(object, std::move(bytes));
    if (out.checked.parsed) {
      out.keys.reserve(out.checked.parsed->results.size());
      for (const StoredResult& r : out.checked.parsed->results) out.keys.push_back(ids.key(r.id));
    }
    return out;
  }

  const ObjectStore& store_;
  const NewestIds& ids_;
  BlockingThreads* checks_;
  const std::shared_ptr<AsyncSemaphore> permits_;
  std::vector<PlannedObject>::const_reverse_iterator next_;
  std::vector<PlannedObject>::const_reverse_iterator end_;
  boost::asio::any_io_executor executor_;
  std::deque<OneShotReceiver<ReadObject>> reads_;
};

class DatabaseRestore {
 public:
  DatabaseRestore(const ObjectStore& store, std::vector<const DatabaseBackup*> layers,
                  std::vector<std::optional<SummaryRead>> summaries, std::string target,
                  const RestoreSettings& settings, RestoreProgress& progress, RestoreSequence sequence)
      : store_(store),
        layers_(std::move(layers)),
        summaries_(std::move(summaries)),
        settings_(settings),
        progress_(progress),
        sequence_(std::move(sequence)) {
    summaries_.resize(layers_.size());
    report_.database = layers_.empty() ? std::string() : layers_.front()->database;
    report_.target = std::move(target);
    db_url_ = settings.cluster_url + "/" + percent_encode(report_.target);
    secrets_.assign(settings.sent_secrets.begin(), settings.sent_secrets.end());
  }

  boost::asio::awaitable<RestoreReport> run() {
    if (layers_.empty()) {
      report_.add_problem("no backup to restore");
      co_return finished();
    }
    // Every layer's summary and plan before anything is written: a chain
    // with an ambiguous layer writes nothing.
    bool ambiguous = false;
    for (std::size_t l = 0; l < layers_.size(); ++l) {
      if (!co_await plan_layer(l, ambiguous)) co_return finished();
    }
    if (ambiguous) co_return finished();
    // Newest first, layers and within each its objects: an id is written
    // from the newest entry the chain holds of it (a later layer's, or the
    // latest batch of a run when it changed while the feed was read), so
    // the cluster gets no branch the source never had, and an id whose
    // newest entry is a deletion is not written at all. The objects are
    // laid out oldest first, for the reads that take them from the back.
    for (std::size_t l = plans_.size(); l-- > 0;) {
      for (const PlannedObject& object : plans_[l].plan.objects) {
        objects_.push_back(object);
        object_layer_.push_back(l);
      }
    }
    layer_stored_.assign(plans_.size(), 0);

    // The first objects are read while the target is looked at; a refused
    // target drops them.
    const auto executor = co_await boost::asio::this_coro::executor;
    home_ = executor;
    auto permits = sequence_.objects ? sequence_.objects : std::make_shared<AsyncSemaphore>(kObjectsHeld);
    ObjectReads reads(store_, objects_, newest_, settings_.checks.get(), std::move(permits), executor);
    reads.read_ahead();
    tell_cut(reads);
    bool target_ready = false;
    std::exception_ptr failure;
    try {
      target_ready = co_await prepare_target();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure || !target_ready) {
      co_await reads.drain();
      if (failure) std::rethrow_exception(failure);
      co_return finished();
    }
    if (!co_await restore_objects(reads)) co_return finished();
    for (std::size_t l = 0; l < plans_.size(); ++l) {
      const LayerPlan& layer = plans_[l];
      if (layer.expected_docs && layer_stored_[l] != *layer.expected_docs) {
        report_.add_problem(fmt::format("{}{} documents stored, summary.yaml counts {} saved", layer.prefix,
                                        layer_stored_[l], *layer.expected_docs));
      }
    }
    co_return finished();
  }

  // Waits for the end of the restore before this one in the job (once).
  boost::asio::awaitable<void> after_previous() {
    if (!sequence_.previous_done) co_return;
    (void)co_await sequence_.previous_done->async_receive();
    sequence_.previous_done.reset();
  }

 private:
  struct LayerPlan {
    ObjectPlan plan;
    // Without a list the stored documents are compared with the summary's
    // count at the end, as verify does (a count the list makes needless).
    std::optional<std::uint64_t> expected_docs;
    std::string prefix;  // names the layer in its problems, in a chain of several
  };

  // Reads one layer's summary and plans its objects; false when the store
  // cannot be read. `ambiguous` is set when objects of one batch overlap.
  boost::asio::awaitable<bool> plan_layer(std::size_t index, bool& ambiguous) {
    const DatabaseBackup& backup = *layers_[index];
    LayerPlan layer;
    if (layers_.size() > 1) layer.prefix = chain_folder_name(backup) + ": ";
    SummaryRead read;
    if (summaries_[index]) {
      read = std::move(*summaries_[index]);
      summaries_[index].reset();
    } else {
      read = co_await read_summary(store_, backup, SummaryIdLists::Skip);
    }
    if (read.access_error) {
      report_.access_error = layer.prefix + *read.access_error;
      co_return false;
    }
    if (read.problem) report_.add_problem(layer.prefix + *read.problem);
    if (!read.summary) report_.add_problem(layer.prefix + "no readable summary.yaml: every object found is restored");
    if (read.summary && read.summary->stated_complete != true) {
      report_.add_problem(layer.prefix + "the backup is not complete (summary.yaml)");
    }
    if (read.summary && read.summary->layer) report_.layers = layers_.size();
    layer.plan = plan_objects(backup, read.summary ? &*read.summary : nullptr);
    if (read.summary && !layer.plan.listed && read.summary->sent_batches) layer.expected_docs = read.summary->saved_docs;
    read.summary.reset();
    report_.leftover_objects += layer.plan.leftovers.size();
    const bool overlap = layer.plan.overlapping;
    for (const auto& text : layer.plan.problems) report_.add_problem(layer.prefix + text + (overlap ? ": nothing written" : ""));
    ambiguous = ambiguous || overlap;
    plans_.push_back(std::move(layer));
    co_return true;
  }

  // Text of the cluster's answer fit to print: short, and without anything
  // the request carried (a cluster or proxy may echo the credentials).
  std::string shown_body(std::string_view body) const { return quoted_answer(body, secrets_, kMaxShownBody); }

  // The target exists (or is made) and may be written to.
  boost::asio::awaitable<bool> prepare_target() {
    auto info = co_await send(http::Request::get(db_url_));
    if (!info) {
      report_.access_error = fmt::format("{}: {}", report_.target, info.error().message());
      co_return false;
    }
    if (info->status == 404) {
      if (!settings_.create) {
        report_.add_problem(fmt::format("database \"{}\" does not exist in the cluster (--create creates it)",
                                        report_.target));
        co_return false;
      }
      auto made = co_await send(http::Request::put(db_url_, ""));
      if (!made) {
        report_.access_error = fmt::format("creating {}: {}", report_.target, made.error().message());
        co_return false;
      }
      // 412: made in the meantime by someone else; it is checked like any
      // existing database on the next run, and it was empty a moment ago.
      if (made->status != 201 && made->status != 202 && made->status != 412) {
        report_.access_error = fmt::format("creating {}: the cluster answered {}: {}", report_.target,
                                           status_text(made->status), shown_body(made->body));
        co_return false;
      }
      co_return true;
    }
    if (info->status != 200) {
      report_.access_error = fmt::format("{}: the cluster answered {}: {}", report_.target, status_text(info->status),
                                         shown_body(info->body));
      co_return false;
    }
    info->body.reserve(info->body.size() + simdjson::SIMDJSON_PADDING);
    simdjson::dom::object object;
    if (parser_.parse(info->body.data(), info->body.size(), false).get_object().get(object) != simdjson::SUCCESS) {
      report_.access_error = fmt::format("{}: the cluster's database information is not a JSON object", report_.target);
      co_return false;
    }
    const std::uint64_t held = count_of(object, "doc_count") + count_of(object, "doc_del_count");
    if (held > 0 && !settings_.into_existing) {
      report_.add_problem(fmt::format(
          "database \"{}\" already holds {} documents: written with new_edits false, older revisions would become "
          "conflicts there; --into-existing writes anyway (also to finish an interrupted restore)",
          report_.target, held));
      co_return false;
    }
    co_return true;
  }

  RestoreReport finished() {
    report_.finished = true;
    return std::move(report_);
  }

  // One `_bulk_docs` request of the restore, sent or about to be.
  struct BulkDocsSend {
    std::uint64_t count = 0;
    OneShotReceiver<Result<http::Response>> outcome;
  };

  // What the restore of an object tells up to one of its requests (or up to
  // its end), in the order a restore that waits for every answer before the
  // next request would tell it. The report is written from these steps in
  // their order, so overlapping requests change nothing of what it says,
  // nor where it stops.
  struct Step {
    struct ObjectRead {
      std::optional<std::string> access_error;
      std::vector<std::string> problems;
      bool parsed = false;
      std::uint64_t stored_ids = 0;
      std::size_t layer = 0;
    };
    std::optional<ObjectRead> object;  // on an object's first step
    std::uint64_t passed_over = 0;     // documents not written: older entries of an id, damaged, stubs, deletions
    std::uint64_t deleted = 0;         // ids whose newest entry is a deletion
    std::uint64_t stubs = 0;
    std::vector<std::string> stub_ids;  // the first kMaxListedIds of this step
    std::uint64_t dropped_attachments = 0;
    std::optional<BulkDocsSend> send;
  };

  // Reads the objects ahead of the answers, sends each request as soon as it
  // is built (at most kBulkDocsInFlight at once), and writes the report from
  // the steps in order. False when the restore stopped (access lost).
  boost::asio::awaitable<bool> restore_objects(ObjectReads& reads) {
    // Every request a step holds is in flight, and so is the one whose
    // answer is being waited for: the channel holds one fewer.
    auto [steps_tx, steps_rx] = make_channel<Step>(kBulkDocsInFlight - 1);
    auto [done_tx, done_rx] = make_oneshot<std::exception_ptr>();
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                          report_steps(std::move(steps_rx), std::move(done_tx)), boost::asio::detached);
    std::exception_ptr failure;
    try {
      for (std::size_t i = objects_.size(); i-- > 0;) {
        ReadObject read = co_await reads.next();
        tell_cut(reads);
        if (!co_await use_object(objects_[i], object_layer_[i], std::move(read), steps_tx)) break;
      }
    } catch (...) {
      failure = std::current_exception();
    }
    // The reads still running refer to the plan, and the report's coroutine
    // to this restore: they end, and every request has been answered,
    // before this one goes on.
    co_await reads.drain();
    // Nothing is held now but the requests in flight.
    if (sequence_.cut) {
      std::move(*sequence_.cut).send(true);
      sequence_.cut.reset();
    }
    steps_tx.reset();
    std::optional<std::exception_ptr> reported = co_await done_rx.async_receive();
    if (!failure && reported && *reported) failure = *reported;
    if (failure) std::rethrow_exception(failure);
    co_return !stopped_.load();
  }

  // Once every object's read has started, the next database of the job may
  // start: what it takes of the job's permits for objects, this one no
  // longer needs.
  void tell_cut(const ObjectReads& reads) {
    if (!sequence_.cut || !reads.all_started()) return;
    std::move(*sequence_.cut).send(true);
    sequence_.cut.reset();
  }

  // Hands on the steps of one object read; false once nothing more is to
  // be read (the restore stopped, or the store cannot be reached).
  boost::asio::awaitable<bool> use_object(const PlannedObject& object, std::size_t layer, ReadObject read_object,
                                          Sender<Step>& steps) {
    const CheckedObject& checked = read_object.checked;
    const std::vector<NewestIds::Key>& keys = read_object.keys;
    if (stopped_.load()) co_return false;
    const std::string& prefix = plans_[layer].prefix;
    Step step;
    auto& read = step.object.emplace();
    read.layer = layer;
    if (checked.access_error) {
      read.access_error = prefix + *checked.access_error;
      co_await steps.async_send(std::move(step));
      co_return false;
    }
    const char* outcome = checked.parsed ? "" : ": nothing written from it";
    for (const auto& text : checked.problems) read.problems.push_back(prefix + text + outcome);
    if (!checked.parsed) co_return (co_await steps.async_send(std::move(step))).sent();
    read.parsed = true;
    const ParsedObject& parsed = *checked.parsed;
    const std::uint32_t ordinal = ++objects_met_;
    const bool deletions = object.name.kind == ObjectKind::Deleted;
    if (!deletions) {
      for (const StoredResult& r : parsed.results) read.stored_ids += r.revisions > 0 ? 1 : 0;
    }

    std::shared_ptr<std::string> body;
    AsyncSemaphore::Permit permit;  // the job's, for the request being built
    std::uint64_t in_body = 0;
    // The revisions of one entry come one after the other and share its id:
    // it is claimed once.
    std::size_t claimed_result = parsed.results.size();
    bool newest = false;
    for (std::size_t i = 0; i < parsed.documents.size(); ++i) {
      const StoredDocument& doc = parsed.documents[i];
      const std::string& id = parsed.results[doc.result].id;
      // Every revision of the entry that first names the id is written; the
      // id's entries in older objects and layers are not. A deletion that
      // comes first is the id's final state: nothing is written of it.
      if (doc.result != claimed_result) {
        claimed_result = doc.result;
        // The slots of the next entries are fetched while this one is decided.
        if (doc.result + kPrefetchedEntries < keys.size()) newest_.prefetch(keys[doc.result + kPrefetchedEntries]);
        newest = newest_.claim(keys[doc.result], ordinal) == ordinal;
      }
      if (!newest || checked.damaged[i] || deletions) {
        if (newest && deletions && !checked.damaged[i]) ++step.deleted;
        ++step.passed_over;
        continue;
      }
      if (doc.attachment_stubs && !settings_.drop_attachment_stubs) {
        ++step.stubs;
        if (step.stub_ids.size() < kMaxListedIds) step.stub_ids.push_back(id);
        ++step.passed_over;
        continue;
      }
      if (in_body > 0 && body->size() + doc.length > kMaxBulkDocsBytes) {
        if (!co_await hand_on(step, std::move(body), std::move(permit), in_body, steps)) co_return false;
        step = Step();
        in_body = 0;
      }
      if (in_body == 0) {
        if (sequence_.requests) permit = co_await sequence_.requests->async_acquire();
        body = take_buffer(parsed.text.size() - doc.offset);
        body->append(kBodyStart);
      } else {
        body->push_back(',');
      }
      if (doc.attachment_stubs) {
        parsed.append_without_attachments(doc, *body);
        ++step.dropped_attachments;
      } else {
        body->append(parsed.json(doc));
      }
      ++in_body;
    }
    if (in_body > 0) co_return co_await hand_on(step, std::move(body), std::move(permit), in_body, steps);
    co_return (co_await steps.async_send(std::move(step))).sent();
  }

  // Closes the request of `step` and sends it once the step has its place
  // among those in flight; `permit` goes with the request until its answer.
  boost::asio::awaitable<bool> hand_on(Step& step, std::shared_ptr<std::string> body, AsyncSemaphore::Permit permit,
                                       std::uint64_t count, Sender<Step>& steps) {
    // Past a refusal nothing more is sent, not even the rest of this object.
    if (stopped_.load()) co_return false;
    body->append(kBodyEnd);
    auto [outcome_tx, outcome_rx] = make_oneshot<Result<http::Response>>();
    step.send.emplace(BulkDocsSend{count, std::move(outcome_rx)});
    if (!(co_await steps.async_send(std::move(step))).sent()) co_return false;
    // The wait for a place may have outlasted a refusal: the request is not
    // sent, and the report, stopped, takes its missing answer as such.
    if (stopped_.load()) co_return false;
    http::Request request = http::Request::post(db_url_ + "/_bulk_docs", std::string(), json_content_type());
    request.shared_body = std::move(body);
    boost::asio::co_spawn(sender_executor(), send_request(settings_.client, std::move(request), std::move(permit),
                                                            std::move(outcome_tx), WorkGuard(home_)),
                          boost::asio::detached);
    co_return true;
  }

  // Sends one request of the restore (a `_bulk_docs`, or with no permit one
  // about the target). Holds nothing of the restore: it may still run while
  // the report is written, and its answer is waited for before the restore
  // ends. The request's buffer and permit go as soon as the answer is in: an
  // answer may wait for its report (behind the restore before this one in
  // the job) without holding either. `home` keeps the restore's context
  // running meanwhile when the request is sent from another.
  static boost::asio::awaitable<void> send_request(std::shared_ptr<http::Transport> client, http::Request request,
                                                   AsyncSemaphore::Permit permit,
                                                   OneShotSender<Result<http::Response>> outcome, WorkGuard home) {
    Result<http::Response> response = co_await client->async_send(std::move(request));
    request = http::Request();
    permit.release();
    std::move(outcome).send(std::move(response));
    home.reset();
  }

  // A request about the target, sent as the `_bulk_docs` requests are.
  boost::asio::awaitable<Result<http::Response>> send(http::Request request) {
    if (!settings_.senders) co_return co_await settings_.client->async_send(std::move(request));
    auto [outcome_tx, outcome_rx] = make_oneshot<Result<http::Response>>();
    boost::asio::co_spawn(sender_executor(),
                          send_request(settings_.client, std::move(request), AsyncSemaphore::Permit(),
                                         std::move(outcome_tx), WorkGuard(home_)),
                          boost::asio::detached);
    std::optional<Result<http::Response>> response = co_await outcome_rx.async_receive();
    if (!response) throw std::logic_error("a request ended without an outcome");
    co_return std::move(*response);
  }

  // A request buffer for about `wanted` bytes of documents, sized once: a
  // request never grows by copying what it holds, unless one document alone
  // is larger than the bound. Its pages come back from the heap the tool
  // keeps (util/heap.h) rather than from the kernel.
  static std::shared_ptr<std::string> take_buffer(std::size_t wanted) {
    auto buffer = std::make_shared<std::string>();
    buffer->reserve(std::min(wanted + kBodyStart.size() + kBodyEnd.size(), kMaxBulkDocsBytes + kBodySlack));
    return buffer;
  }

  // Where the requests are sent from: the next sender context when there
  // are some (their transfers go out beside those of the others), else the
  // restore's own executor.
  boost::asio::any_io_executor sender_executor() const { return settings_.senders ? settings_.senders->next() : home_; }

  // Writes the report from the steps in their order, waiting for each
  // request's answer in turn; once the restore stops, the answers still to
  // come are only waited for.
  boost::asio::awaitable<void> report_steps(Receiver<Step> steps, OneShotSender<std::exception_ptr> done) {
    std::exception_ptr failure;
    try {
      // The answers of the restore before this one in the job are taken in
      // (and their document errors told) first.
      co_await after_previous();
      while (std::optional<Step> step = co_await steps.async_receive()) {
        if (stopped_.load()) {
          if (step->send) (void)co_await step->send->outcome.async_receive();
          continue;
        }
        if (!co_await report_step(*step)) stopped_.store(true);
      }
    } catch (...) {
      failure = std::current_exception();
      stopped_.store(true);
      // The reader must not wait for room that will never come.
      steps.reset();
    }
    std::move(done).send(failure);
  }

  // False when the restore of this database must stop (access lost).
  boost::asio::awaitable<bool> report_step(Step& step) {
    if (step.object) {
      if (step.object->access_error) {
        report_.access_error = std::move(step.object->access_error);
        co_return false;
      }
      for (auto& text : step.object->problems) report_.add_problem(std::move(text));
      if (step.object->parsed) ++report_.objects;
      layer_stored_[step.object->layer] += step.object->stored_ids;
    }
    report_.deleted += step.deleted;
    progress_.documents_done.fetch_add(step.passed_over, std::memory_order_relaxed);
    report_.stub_documents += step.stubs;
    for (auto& id : step.stub_ids) {
      if (report_.stub_ids.size() < kMaxListedIds) report_.stub_ids.push_back(std::move(id));
    }
    report_.dropped_attachments += step.dropped_attachments;
    if (!step.send) co_return true;
    std::optional<Result<http::Response>> response = co_await step.send->outcome.async_receive();
    if (!response) throw std::logic_error("a _bulk_docs request ended without an outcome");
    co_return answered(*response, step.send->count);
  }

  // Counts what the cluster answered to a request of `count` documents.
  bool answered(Result<http::Response>& response, std::uint64_t count) {
    if (!response) {
      report_.access_error = fmt::format("_bulk_docs: {}", response.error().message());
      return false;
    }
    if (response->status == 401 || response->status == 403 || response->status >= 500) {
      report_.access_error =
          fmt::format("_bulk_docs: the cluster answered {}: {}", status_text(response->status), shown_body(response->body));
      return false;
    }
    if (response->status != 200 && response->status != 201 && response->status != 202 && response->status != 417) {
      report_.document_errors += count;
      report_.add_problem(fmt::format("_bulk_docs: the cluster answered {} for {} documents: {}",
                                      status_text(response->status), count, shown_body(response->body)));
      progress_.documents_done.fetch_add(count, std::memory_order_relaxed);
      return true;
    }
    auto errors = bulk_docs_errors(response->body, kMaxToldErrors);
    if (!errors) {
      report_.document_errors += count;
      report_.add_problem(fmt::format("_bulk_docs: {}: {}", errors.error().message(), shown_body(response->body)));
    } else {
      // An answer cannot refuse more documents than were sent.
      const std::uint64_t refused = std::min<std::uint64_t>(count, errors->count);
      report_.document_errors += refused;
      report_.documents_written += count - refused;
      std::uint64_t told = 0;
      for (const auto& entry : errors->listed) {
        if (told == refused) break;
        ++told;
        std::string text = shown_body(entry);
        if (settings_.on_document_error) settings_.on_document_error(fmt::format("{}: {}", report_.target, text));
        report_.add_problem(std::move(text));
      }
      if (refused > told) {
        if (settings_.on_document_error) {
          settings_.on_document_error(
              fmt::format("{}: and {} more document errors in this answer", report_.target, refused - told));
        }
        report_.problem_count += refused - told;
      }
    }
    progress_.documents_done.fetch_add(count, std::memory_order_relaxed);
    return true;
  }

  const ObjectStore& store_;
  const std::vector<const DatabaseBackup*> layers_;
  std::vector<std::optional<SummaryRead>> summaries_;  // parallel to layers_: read already, until planned
  std::vector<LayerPlan> plans_;  // parallel to layers_
  // Every layer's objects, oldest layer first and each in feed order, with
  // the layer of each: taken from the back.
  std::vector<PlannedObject> objects_;
  std::vector<std::size_t> object_layer_;
  const RestoreSettings& settings_;
  RestoreProgress& progress_;
  RestoreReport report_;
  std::string db_url_;
  // The restore's own executor. A request sent from a sender context holds
  // work on it (a WorkGuard) until its outcome is sent: what the restore
  // then waits for is no work of its own context, which would otherwise run
  // out of work and stop.
  boost::asio::any_io_executor home_;
  std::vector<std::string_view> secrets_;
  simdjson::dom::parser parser_;
  // Entries with a revision per layer, over its data and design objects
  // read; written by the report's coroutine only.
  std::vector<std::uint64_t> layer_stored_;
  // The object whose entry is each id's newest, once one was met (objects
  // numbered from 1 in the order read); the reader's alone, so that the
  // decisions follow the objects' order.
  NewestIds newest_;
  std::uint32_t objects_met_ = 0;
  RestoreSequence sequence_;
  // Set by the report's coroutine once the restore must stop: the reader
  // reads no further object.
  std::atomic<bool> stopped_{false};
};

}  // namespace

SenderContexts::SenderContexts(std::size_t count) {
  for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) {
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    work_.push_back(boost::asio::make_work_guard(*contexts_.back()));
  }
  for (auto& context : contexts_) threads_.emplace_back([c = context.get()] { c->run(); });
}

SenderContexts::~SenderContexts() {
  // What still runs there (nothing, once every answer was taken in) goes
  // with its context.
  work_.clear();
  for (auto& context : contexts_) context->stop();
  for (auto& thread : threads_) thread.join();
}

boost::asio::any_io_executor SenderContexts::next() {
  return contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()]->get_executor();
}

// The count goes on past the cap, so problem_count can exceed the size of the list.
void RestoreReport::add_problem(std::string text) {
  ++problem_count;
  if (problems.size() < kMaxListedIds) problems.push_back(std::move(text));
}

Result<BulkDocsErrors> bulk_docs_errors(std::string& body, std::size_t max_listed) {
  body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
  simdjson::dom::parser parser;
  simdjson::dom::array entries;
  if (parser.parse(body.data(), body.size(), false).get_array().get(entries) != simdjson::SUCCESS) {
    return Error::invalid_data("the answer is not a JSON array");
  }
  BulkDocsErrors out;
  for (simdjson::dom::element entry : entries) {
    std::string_view error;
    if (entry.at_key("error").get_string().get(error) != simdjson::SUCCESS) continue;
    if (out.count++ >= max_listed) continue;
    std::string_view id = "?";
    std::string_view reason;
    if (entry.at_key("id").get_string().get(id) != simdjson::SUCCESS) id = "?";
    if (entry.at_key("reason").get_string().get(reason) != simdjson::SUCCESS) reason = {};
    out.listed.push_back(reason.empty() ? fmt::format("\"{}\": {}", id, error)
                                        : fmt::format("\"{}\": {} ({})", id, error, reason));
  }
  return out;
}

boost::asio::awaitable<RestoreReport> restore_database(const ObjectStore& store,
                                                       const std::vector<const DatabaseBackup*>& layers,
                                                       std::string target, const RestoreSettings& settings,
                                                       RestoreProgress& progress) {
  DatabaseRestore restore(store, layers, {}, std::move(target), settings, progress, {});
  co_return co_await restore.run();
}

boost::asio::awaitable<RestoreReport> restore_database(const ObjectStore& store,
                                                       const std::vector<const DatabaseBackup*>& layers,
                                                       std::vector<std::optional<SummaryRead>> summaries,
                                                       std::string target, const RestoreSettings& settings,
                                                       RestoreProgress& progress, RestoreSequence sequence) {
  DatabaseRestore restore(store, layers, std::move(summaries), std::move(target), settings, progress,
                          std::move(sequence));
  // It ends after the restore before it, whatever way it ends: the end of
  // the next one in the job then means the end of both.
  std::exception_ptr failure;
  RestoreReport report;
  try {
    report = co_await restore.run();
  } catch (...) {
    failure = std::current_exception();
  }
  co_await restore.after_previous();
  if (failure) std::rethrow_exception(failure);
  co_return report;
}

boost::asio::awaitable<RestoreReport> restore_database(const ObjectStore& store, const DatabaseBackup& backup,
                                                       std::string target, const RestoreSettings& settings,
                                                       RestoreProgress& progress) {
  const std::vector<const DatabaseBackup*> one{&backup};
  co_return co_await restore_database(store, one, std::move(target), settings, progress);
}

namespace {

// Fractions are cut off, and from an hour on the seconds are too: 125.9 gives "2m05s", 3725 gives
// "1h02m".
std::string duration_text(double seconds) {
  const auto s = static_cast<long long>(seconds);
  if (s >= 3600) return fmt::format("{}h{:02}m", s / 3600, (s % 3600) / 60);
  return fmt::format("{}m{:02}s", s / 60, s % 60);
}

}  // namespace

// The rate is the average since the start: 300 of 1200 documents after 60 seconds is 5 per second,
// so 900 left gives "3m00s". The counters are loaded one by one and may belong to slightly
// different moments. Testing total > done keeps the subtraction from wrapping; "-" is shown when
// nothing is done yet or nothing is left.
std::string restore_progress_text(const RestoreProgress& progress, std::size_t databases, double elapsed_seconds) {
  const std::uint64_t done = progress.documents_done.load();
  const std::uint64_t total = progress.documents_total.load();
  const double rate = elapsed_seconds > 0 ? static_cast<double>(done) / elapsed_seconds : 0;
  const std::string left =
      rate > 0 && total > done ? duration_text(static_cast<double>(total - done) / rate) : std::string("-");
  return fmt::format("restored {} of {} documents, {:.0f} documents/s, {} left; {} of {} databases done", done, total,
                     rate, left, progress.databases_done.load(), databases);
}

}  // namespace dravik
