/*
 * Decides, per database, between continuing a chain of incremental layers, starting a new one with
 * a full backup, and doing nothing. plan_layer reads the stored chain record, has why_not_continue
 * check it against the job, the stored layers and the cluster, and turns each obstacle into a
 * reason for a full backup. The database state read during that check is handed back, so the later
 * steps reuse it. The folder segment chosen here is what layered_resolver later needs to place a
 * database's objects in the same folder as its summary.
 */
#include "task/chain.h"

#include <chrono>

#include <fmt/format.h>
#include <simdjson.h>

#include "format/backup_layout.h"
#include "util/percent.h"
#include "util/url.h"

namespace dravik {
namespace {

// The leading slash belongs to the suffix: cutting it from a key leaves a folder without a closing
// slash, and adding it to a layer's folder gives the summary's path.
constexpr std::string_view kSummarySuffix = "/summary.yaml";
// Layers a chain may have before a full backup is taken whatever full_every says.
constexpr std::size_t kMaxChainLength = 1000;

// A sequence as text, back as the feed reader takes it: digits stay a number.
SequenceValue sequence_of_text(const std::string& text) {
  SequenceValue value;
  // "57" becomes a number and "57-g1AAAA" a string; empty text counts as a string.
  const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  value.kind = digits ? SequenceValue::Kind::Number : SequenceValue::Kind::String;
  value.text = text;
  return value;
}

// The database's folder relative to the target's root, from its summary key.
std::string folder_below_root(const std::string& summary_key, const std::string& root_key) {
  // The key must end in the summary suffix, or the length subtraction goes wrong. With root
  // "backups", "backups/prod/shop/summary.yaml" becomes "prod/shop".
  std::string folder = summary_key.substr(0, summary_key.size() - kSummarySuffix.size());
  // The slash test after the prefix keeps a sibling such as "backups2/shop" from being taken as
  // lying below "backups".
  if (!root_key.empty() && folder.size() > root_key.size() && folder.compare(0, root_key.size(), root_key) == 0 &&
      folder[root_key.size()] == '/') {
    folder.erase(0, root_key.size() + 1);
  }
  return folder;
}

// What the cluster says of the database: its sequence now, and the
// instance it is (where the cluster tells one apart).
struct DatabaseState {
  /// `update_seq` as text, as the feed would give it as `last_seq`.
  std::optional<std::string> sequence;
  // Stays unset when the cluster gives no instance, an empty one or "0"; the comparison with the
  // record is then skipped.
  std::optional<std::string> instance;
};

// Asks the cluster for the database's information object. A missing or oddly typed update_seq is
// no error: the sequence just stays unset, and the caller goes on without it.
boost::asio::awaitable<Result<DatabaseState>> read_database_state(const RequestConfig& request,
                                                                  const std::string& database) {
  const auto segment = database_path_segment(database);
  if (!segment) co_return Error::invalid_input(kUnstorableDatabaseName);
  const std::string url = trim_trailing_slashes(request.url) + "/" + *segment;
  auto response = co_await request.client->async_send(http::Request::get(url));
  if (!response) co_return std::move(response).error();
  if (response->status != 200) co_return http::status_error(response->status, url);
  // simdjson reads past the end of its input, and the false passed to parse tells it not to make a
  // padded copy, so the spare capacity has to be reserved here.
  response->body.reserve(response->body.size() + simdjson::SIMDJSON_PADDING);
  // Shared by the coroutines on a thread. That works because nothing is awaited between parsing
  // and the last read of the result, and the strings kept are copied into state. A co_await added
  // in between could let another coroutine overwrite the parsed data.
  thread_local simdjson::dom::parser parser;
  simdjson::dom::object info;
  if (parser.parse(response->body.data(), response->body.size(), false).get_object().get(info) != simdjson::SUCCESS) {
    co_return Error::invalid_data("the database's information is not a JSON object");
  }
  DatabaseState state;
  simdjson::dom::element seq;
  if (info.at_key("update_seq").get(seq) == simdjson::SUCCESS) {
    std::string_view text;
    std::uint64_t number = 0;
    // Numeric sequences are tried first and stored as decimal text, so both kinds compare as text
    // with the record's head_last_seq.
    if (seq.get_uint64().get(number) == simdjson::SUCCESS) {
      state.sequence = std::to_string(number);
    } else if (seq.get_string().get(text) == simdjson::SUCCESS) {
      state.sequence = std::string(text);
    }
  }
  std::string_view instance;
  if (info.at_key("instance_start_time").get_string().get(instance) == simdjson::SUCCESS && !instance.empty() &&
      instance != "0") {
    state.instance = std::string(instance);
  }
  co_return state;
}

// Reads an object by its path below the target's root. The size is checked after the fetch, so the
// cap limits what gets parsed, not what is downloaded; exactly cap bytes still pass.
boost::asio::awaitable<Result<Bytes>> read_capped(const ObjectStoreClient& destination, std::string_view path,
                                                std::uint64_t cap) {
  auto key = destination.key_under_base("", path);
  if (!key) co_return std::move(key).error();
  auto bytes = co_await destination.store().async_get(std::move(*key));
  if (!bytes) co_return std::move(bytes).error();
  if ((*bytes)->size() > cap) co_return Error::invalid_data(fmt::format("larger than {} bytes", cap));
  co_return std::move(*bytes);
}

std::string error_text(const Error& error) { return error.chain_text(": "); }

// A database's base with its layer's folder below it; an empty segment (a
// database with no layer, as an unchanged one) keeps its base.
std::string in_layer_folder(std::string rendered, const std::string& target_url, const std::string& segment) {
  if (segment.empty()) return rendered;
  // "" and "." stand for the target's root, which takes no suffix as text.
  if (rendered.empty() || rendered == ".") rendered = target_url;
  rendered += '/';
  rendered += segment;
  return rendered;
}

// Why the chain cannot go on from `record`, or nullopt when it can.
boost::asio::awaitable<std::optional<std::string>> why_not_continue(const ChainContext& c, const std::string& db,
                                                                    const ChainRecord& record,
                                                                    std::optional<DatabaseState>& state) {
  // The checks run from cheap to costly: fields of the record first, then one read per stored
  // layer, then the cluster. `state` is set only if that last read succeeds, and stays set when a
  // later check refuses the chain.
  if (record.job_name != c.job_name || record.database_name != db) {
    co_return "the chain record names another job or database";
  }
  // plan_layer stores the URL in this same form, without user info or trailing slashes, so a
  // changed password does not end a chain.
  if (record.cluster_url != strip_user_info(trim_trailing_slashes(c.request->url))) {
    co_return fmt::format("the chain's backups are of another cluster ({})", record.cluster_url);
  }
  const auto full_started = parse_rfc3339(record.full_run_started);
  const auto now = std::chrono::floor<std::chrono::seconds>(c.run_started).time_since_epoch().count();
  if (!full_started) co_return "the chain record's full backup time does not read";
  // The first test also covers a clock that now reads earlier than the full backup, and keeps the
  // difference from wrapping when made unsigned. With full_every_secs 86400, a gap of 86399
  // continues and 86400 starts a new full backup.
  if (now < *full_started || static_cast<std::uint64_t>(now - *full_started) >= c.full_every_secs) {
    co_return fmt::format("the newest full backup started at {}, full_every ago or more", record.full_run_started);
  }
  // Every layer down to the full one must still be there: a layer removed
  // by hand below the head would leave each new layer unrestorable.
  std::string layer_folder = record.head;
  for (std::size_t depth = 0;; ++depth) {
    // At most 1000 summaries are read, which also ends the walk should bases name each other in a
    // circle.
    if (depth == kMaxChainLength) co_return fmt::format("the chain is longer than {} layers", kMaxChainLength);
    const bool head = depth == 0;
    const std::string what = head ? fmt::format("the base {}", layer_folder)
                                  : fmt::format("the chain's layer {}", layer_folder);
    auto text = co_await read_capped(*c.destination, layer_folder + std::string(kSummarySuffix), kMaxSummaryBytes);
    if (!text) {
      if (text.error().kind() == ErrorKind::NotFound) co_return fmt::format("{} is missing", what);
      co_return fmt::format("{} cannot be read: {}", what, error_text(text.error()));
    }
    auto summary = parse_backup_summary(**text, SummaryIdLists::Skip);
    if (!summary) co_return fmt::format("{} does not read: {}", what, error_text(summary.error()));
    // The comparison with true also rejects a summary that does not state whether it is complete.
    if (summary->stated_complete != true) co_return fmt::format("{} is not complete", what);
    // The folder stated inside the summary must match the one it was read from. The end sequence
    // is checked for the head alone, as that is where the new layer starts reading.
    if (!summary->layer || summary->database_name != db || summary->layer->folder != layer_folder ||
        (head && summary->layer->last_seq != record.head_last_seq)) {
      co_return fmt::format("{} is not the layer the chain names", what);
    }
    // A full layer is the bottom of the chain, so reaching one ends the walk with success.
    if (!summary->layer->incremental) break;
    if (!summary->layer->base) co_return fmt::format("{} names no base", what);
    layer_folder = *summary->layer->base;
  }
  auto current = co_await read_database_state(*c.request, db);
  if (!current) co_return fmt::format("the database's information cannot be read: {}", error_text(current.error()));
  state = std::move(*current);
  const auto base_number = sequence_number(record.head_last_seq);
  const auto number = state->sequence ? sequence_number(*state->sequence) : std::nullopt;
  // Only the leading numbers are compared: going from "57-a" to "12-b" means a new database, while
  // "57-a" to "57-b" passes. If either side has no number, this test is skipped.
  if (number && base_number && *number < *base_number) {
    co_return fmt::format("the database was created again since its base (its sequence went back from {} to {})",
                          *base_number, *number);
  }
  // Catches a recreated database whose sequence has already grown past the old one, which the
  // number test would miss.
  if (record.database_instance && state->instance && *record.database_instance != *state->instance) {
    co_return "the database was created again since its base (another instance)";
  }
  co_return std::nullopt;
}

}  // namespace

// Stops after 19 digits, since the largest such number still fits in 64 bits and the sum below
// cannot overflow.
std::optional<std::uint64_t> sequence_number(std::string_view sequence) {
  std::size_t digits = 0;
  while (digits < sequence.size() && digits < 19 && sequence[digits] >= '0' && sequence[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < digits; ++i) value = value * 10 + static_cast<std::uint64_t>(sequence[i] - '0');
  return value;
}

TargetBaseResolver layered_resolver(TargetBaseResolver base, std::string target_url,
                                    std::shared_ptr<const std::unordered_map<std::string, std::string>> segments) {
  // The closure owns its base and target and shares the segment map, so it can outlive the caller.
  // The map is looked up on each call.
  return [base = std::move(base), target_url = std::move(target_url),
          segments = std::move(segments)](const std::string& database) -> std::string {
    std::string rendered = base(database);
    auto it = segments->find(database);
    if (it == segments->end()) return rendered;
    return in_layer_folder(std::move(rendered), target_url, it->second);
  };
}

boost::asio::awaitable<LayerDecision> plan_layer(const ChainContext& c, const std::string& db) {
  LayerDecision d;
  std::optional<ChainRecord> previous;
  std::optional<DatabaseState> state;  // once read
  const auto path = chain_record_path(c.job_name, db);
  if (!path) {
    // Without a path there is no record to read and record_key stays empty, yet the layer is still
    // planned as a full backup.
    d.full_reason = "the database name cannot be stored";
  } else {
    auto text = co_await read_capped(*c.destination, *path, kMaxChainRecordBytes);
    if (!text) {
      d.full_reason = text.error().kind() == ErrorKind::NotFound
                          ? std::string("no earlier backup of the database by this job")
                          : fmt::format("the chain record cannot be read: {}", error_text(text.error()));
    } else if (auto parsed = parse_chain_record(**text); !parsed) {
      d.full_reason = fmt::format("the chain record does not read: {}", error_text(parsed.error()));
    } else {
      // Set even when the chain is then refused, so the branches below must test full_reason as
      // well as `previous`.
      previous = std::move(*parsed);
      d.full_reason = co_await why_not_continue(c, db, *previous, state);
    }
  }
  // The cluster says it is where the base ended: there is nothing to read,
  // and no layer to describe (most databases of a frequent job).
  if (!d.full_reason && previous && state->sequence == previous->head_last_seq) {
    d.unchanged = true;
    co_return d;
  }
  if (path) {
    if (auto key = c.destination->key_under_base("", *path)) d.write.record_key = key->str();
  }
  ChainRecord& record = d.write.record;
  record.job_name = c.job_name;
  record.database_name = db;
  record.cluster_url = strip_user_info(trim_trailing_slashes(c.request->url));
  record.head_run_started = format_rfc3339(c.run_started);
  if (!d.full_reason && previous) {
    d.write.info.incremental = true;
    d.write.info.base = previous->head;
    d.write.info.since = previous->head_last_seq;
    d.since = sequence_of_text(previous->head_last_seq);
    // The start of the full backup is carried from layer to layer, so full_every counts from the
    // full backup and not from the newest layer.
    record.full_run_started = std::move(previous->full_run_started);
    // The recorded instance wins; today's fills in only when the record had none, so later runs
    // can compare.
    record.database_instance = previous->database_instance ? std::move(previous->database_instance) : state->instance;
  } else {
    record.full_run_started = format_rfc3339(std::chrono::floor<std::chrono::seconds>(c.run_started));
    // A new chain remembers which instance of the database it started on.
    if (!state) {
      // Skipped when the refusal came after the state was read. A failure here is ignored: the
      // backup goes ahead and the record simply holds no instance.
      if (auto current = co_await read_database_state(*c.request, db)) state = std::move(*current);
    }
    if (state) record.database_instance = state->instance;
  }
  // Must be set before `layered` is called below, since that lambda reads the segment through its
  // reference to `d`.
  d.segment = layer_folder_segment(d.write.info.incremental, c.run_started, c.task);
  const TargetBaseResolver layered = [&c, &d](const std::string& name) {
    return in_layer_folder(c.base_resolver(name), c.target_url, d.segment);
  };
  if (auto key = database_object_key(db, kSummaryFileName, *c.destination, layered)) {
    // Stored relative to the root because why_not_continue later passes this folder to
    // read_capped, which adds the root itself. If no key can be formed, the folder is left as it
    // was.
    d.write.info.folder = folder_below_root(key->str(), c.destination->root_key());
  }
  co_return d;
}

}  // namespace dravik
