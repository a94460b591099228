#include "restore/restore.h"

#include <simdjson.h>

#include <fmt/format.h>

#include <algorithm>

#include "restore/backup_reader.h"
#include "restore/chain.h"
#include "restore/newest_ids.h"
#include "util/percent.h"
#include "util/redact.h"

namespace dravik {
namespace {

constexpr std::string_view kBodyStart = R"({"new_edits":false,"docs":[)";
constexpr std::string_view kBodyEnd = "]}";
constexpr std::size_t kMaxShownBody = 200;

http::Headers json_content_type() { return {{"Content-Type", "application/json"}}; }

std::string status_text(long status) {
  const std::string_view reason = http::reason_phrase(status);
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

// A document count of the target's info answer.
std::uint64_t count_of(simdjson::dom::object info, std::string_view key) {
  std::uint64_t n = 0;
  if (info.at_key(key).get_uint64().get(n) != simdjson::SUCCESS) return 0;
  return n;
}

class DatabaseRestore {
 public:
  DatabaseRestore(const ObjectStore& store, std::vector<const DatabaseBackup*> layers, std::string target,
                  const RestoreSettings& settings, RestoreProgress& progress)
      : store_(store), layers_(std::move(layers)), settings_(settings), progress_(progress) {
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
    for (const DatabaseBackup* layer : layers_) {
      if (!co_await plan_layer(*layer, ambiguous)) co_return finished();
    }
    if (ambiguous) co_return finished();

    if (!co_await prepare_target()) co_return finished();

    // Newest first, layers and within each its objects: an id is written
    // from the newest entry the chain holds of it (a later layer's, or the
    // latest batch of a run when it changed while the feed was read), so
    // the cluster gets no branch the source never had, and an id whose
    // newest entry is a deletion is not written at all.
    for (const LayerPlan& layer : plans_) {
      stored_ids_ = 0;
      prefix_ = layer.prefix;
      for (auto object = layer.plan.objects.rbegin(); object != layer.plan.objects.rend(); ++object) {
        if (!co_await restore_object(*object)) co_return finished();
      }
      if (layer.expected_docs && stored_ids_ != *layer.expected_docs) {
        report_.add_problem(fmt::format("{}{} documents stored, summary.yaml counts {} saved", layer.prefix, stored_ids_,
                                        *layer.expected_docs));
      }
    }
    co_return finished();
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
  boost::asio::awaitable<bool> plan_layer(const DatabaseBackup& backup, bool& ambiguous) {
    LayerPlan layer;
    if (layers_.size() > 1) layer.prefix = chain_folder_name(backup) + ": ";
    SummaryRead read = co_await read_summary(store_, backup);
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
    const bool overlap = std::any_of(layer.plan.problems.begin(), layer.plan.problems.end(), [](const std::string& p) {
      return p.find("held by several") != std::string::npos;
    });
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
    auto info = co_await settings_.client->async_send(http::Request::get(db_url_));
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
      auto made = co_await settings_.client->async_send(http::Request::put(db_url_, ""));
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

  // False when the restore of this database must stop (access lost).
  boost::asio::awaitable<bool> restore_object(const PlannedObject& object) {
    CheckedObject checked = co_await read_checked_object(store_, object);
    if (checked.access_error) {
      report_.access_error = prefix_ + *checked.access_error;
      co_return false;
    }
    const char* outcome = checked.parsed ? "" : ": nothing written from it";
    for (auto& text : checked.problems) report_.add_problem(prefix_ + text + outcome);
    if (!checked.parsed) co_return true;
    ++report_.objects;
    const std::uint32_t ordinal = ++objects_met_;
    const ParsedObject& parsed = *checked.parsed;
    const bool deletions = object.name.kind == ObjectKind::Deleted;
    if (!deletions) {
      for (const StoredResult& r : parsed.results) stored_ids_ += r.revisions > 0 ? 1 : 0;
    }

    std::string body;
    body.reserve(std::min(parsed.text.size() + kBodyStart.size() + kBodyEnd.size(), kMaxBulkDocsBytes + (1 << 20)));
    std::uint64_t in_body = 0;
    for (std::size_t i = 0; i < parsed.documents.size(); ++i) {
      const StoredDocument& doc = parsed.documents[i];
      const std::string& id = parsed.results[doc.result].id;
      // Every revision of the entry that first names the id is written; the
      // id's entries in older objects and layers are not. A deletion that
      // comes first is the id's final state: nothing is written of it.
      const bool newest = newest_.claim(id, ordinal) == ordinal;
      if (!newest || checked.damaged[i] || deletions) {
        if (newest && deletions && !checked.damaged[i]) ++report_.deleted;
        progress_.documents_done.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      if (doc.attachment_stubs && !settings_.drop_attachment_stubs) {
        ++report_.stub_documents;
        if (report_.stub_ids.size() < kMaxListedIds) report_.stub_ids.push_back(id);
        progress_.documents_done.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      if (in_body > 0 && body.size() + doc.length > kMaxBulkDocsBytes) {
        if (!co_await send(body, in_body)) co_return false;
        in_body = 0;
      }
      body.append(in_body == 0 ? std::string_view(kBodyStart) : std::string_view(","));
      if (doc.attachment_stubs) {
        parsed.append_without_attachments(doc, body);
        ++report_.dropped_attachments;
      } else {
        body.append(parsed.json(doc));
      }
      ++in_body;
    }
    if (in_body > 0 && !co_await send(body, in_body)) co_return false;
    co_return true;
  }

  // Sends the documents gathered in `body` (the list still open) and empties it.
  boost::asio::awaitable<bool> send(std::string& body, std::uint64_t count) {
    body.append(kBodyEnd);
    http::Request request = http::Request::post(db_url_ + "/_bulk_docs", std::move(body), json_content_type());
    body = std::string();
    auto response = co_await settings_.client->async_send(std::move(request));
    if (!response) {
      report_.access_error = fmt::format("_bulk_docs: {}", response.error().message());
      co_return false;
    }
    if (response->status == 401 || response->status == 403 || response->status >= 500) {
      report_.access_error =
          fmt::format("_bulk_docs: the cluster answered {}: {}", status_text(response->status), shown_body(response->body));
      co_return false;
    }
    if (response->status != 200 && response->status != 201 && response->status != 202 && response->status != 417) {
      report_.document_errors += count;
      report_.add_problem(fmt::format("_bulk_docs: the cluster answered {} for {} documents: {}",
                                      status_text(response->status), count, shown_body(response->body)));
      progress_.documents_done.fetch_add(count, std::memory_order_relaxed);
      co_return true;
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
    co_return true;
  }

  const ObjectStore& store_;
  const std::vector<const DatabaseBackup*> layers_;
  std::vector<LayerPlan> plans_;  // parallel to layers_
  const RestoreSettings& settings_;
  RestoreProgress& progress_;
  RestoreReport report_;
  std::string db_url_;
  std::vector<std::string_view> secrets_;
  simdjson::dom::parser parser_;
  std::uint64_t stored_ids_ = 0;  // entries with a revision, over the layer's data and design objects read
  // The object whose entry is each id's newest, once one was met (objects
  // numbered from 1 in the order read).
  NewestIds newest_;
  std::uint32_t objects_met_ = 0;
  std::string prefix_;  // the layer being written, as its problems name it
};

}  // namespace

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
  DatabaseRestore restore(store, layers, std::move(target), settings, progress);
  co_return co_await restore.run();
}

boost::asio::awaitable<RestoreReport> restore_database(const ObjectStore& store, const DatabaseBackup& backup,
                                                       std::string target, const RestoreSettings& settings,
                                                       RestoreProgress& progress) {
  const std::vector<const DatabaseBackup*> one{&backup};
  co_return co_await restore_database(store, one, std::move(target), settings, progress);
}

namespace {

std::string duration_text(double seconds) {
  const auto s = static_cast<long long>(seconds);
  if (s >= 3600) return fmt::format("{}h{:02}m", s / 3600, (s % 3600) / 60);
  return fmt::format("{}m{:02}s", s / 60, s % 60);
}

}  // namespace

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
