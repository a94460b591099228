/*
 * Turns parsed YAML nodes into the configuration's entry structs, checking values on the way. The
 * entry readers share one shape: start from the struct's defaults, walk the node's fields in
 * order, dispatch on the key, and extend the path so that an error can name the exact field. Rules
 * that need several fields, or the absence of one, run after the loop because keys may come in any
 * order. Problems go through the `fail` helpers, which do not return, so a reader hands back only
 * an entry that passed its checks. Keys without a branch are skipped.
 */
#include "config/entries.h"

#include <array>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "config/checks.h"
#include "config/named_list.h"
#include "util/duration.h"

namespace dravik::config_detail {

namespace {

// These bounds are inclusive, and the error messages in read_predictor spell the numbers out as
// text, so change both together.
constexpr std::uint64_t kMinTargetNonDeleted = 100;
constexpr std::uint64_t kMinLimitFloor = 1000;
constexpr std::uint64_t kMaxLimitCeiling = 10000;

// Checks the form of a name only. The same helper reads an entry's own name and its references to
// other entries, so a well-formed reference to something undefined still passes here.
std::string read_name(const Value& v, const std::string& path) {
  return checked(is_alphanumeric(read_text(v, path)), v, path);
}

// Used where zero would be meaningless, such as worker counts. Fields for which 0 is acceptable
// (`priority`, `progress_interval`, `retry_attempts`) call the plain integer readers instead.
std::uint32_t read_positive_u32(const Value& v, const std::string& path, std::string_view field) {
  const std::uint32_t n = read_u32(v, path);
  if (n == 0) fail(path, v.pos, fmt::format("{} must be greater than 0", field));
  return n;
}

std::uint64_t read_positive_u64(const Value& v, const std::string& path, std::string_view field) {
  const std::uint64_t n = read_u64(v, path);
  if (n == 0) fail(path, v.pos, fmt::format("{} must be greater than 0", field));
  return n;
}

// An exact word from `allowed`, else "<what> must be one of: a, b, c".
std::string read_one_of(const Value& v, const std::string& path, std::string_view what,
                        const std::vector<std::string_view>& allowed) {
  const std::string& text = read_text(v, path);
  for (std::string_view word : allowed) {
    if (text == word) return text;
  }
  // Reached only when no word matched exactly; the comparison is case-sensitive, so "S3" fails
  // where "s3" is listed. No return follows because `fail` does not come back.
  fail(path, v.pos, fmt::format("{} must be one of: {}", what, fmt::join(allowed, ", ")));
}

// One number with one unit, such as "90s" or "1.5 h". Both "m" and "min" are accepted here, unlike
// in duration_list_pattern. The function-local static compiles the expression once, on first use.
const RE2& delay_pattern() {
  static const RE2 re(R"(^\d+(?:\.\d+)?\s*(?:us|ms|s|m|min|h|d|w)$)");
  return re;
}

// One or more durations separated by whitespace: "1h 30min" matches, while "1h30min" does not
// because the separator is mandatory. There is no bare "m" unit, so minutes must be written "min".
const RE2& duration_list_pattern() {
  static const RE2 re(R"(^(\d+(?:\.\d+)?\s*(?:us|ms|s|min|h|d|w)(?:\s+\d+(?:\.\d+)?\s*(?:us|ms|s|min|h|d|w))*)$)");
  return re;
}

// Tries three forms in turn: a duration list, text carrying calendar punctuation, then a shorthand
// word. Calendar text is recognised by its characters and not parsed: "Mon..Fri" passes through
// "..", "10:00" through the colon, while a lone "Mon" matches nothing and is refused. Expects
// trimmed input, since the patterns and words leave no room for surrounding blanks.
bool is_scheduler_value(std::string_view value) {
  if (RE2::FullMatch(value, duration_list_pattern())) return true;
  if (value.find_first_of("*:,") != std::string_view::npos || value.find("..") != std::string_view::npos) return true;
  for (std::string_view word : {"hourly", "daily", "weekly", "monthly", "yearly"}) {
    if (value == word) return true;
  }
  return false;
}

}  // namespace

// The index of the matched word is cast straight to the enum, so the word list must keep the order
// of the enumerators: "zstd" is index 2, which is Compression::Zstd. The casts in
// read_option_profile depend on the same pairing.
Compression read_compression(const Value& v, const std::string& path) {
  return static_cast<Compression>(read_word(v, path, {"none", "gzip", "zstd"}));
}

LogLevel read_log_level(const Value& v, const std::string& path) {
  const std::size_t i =
      read_word(v, path, {"TRACE", "trace", "DEBUG", "debug", "INFO", "info", "WARN", "warn", "ERROR", "error", "NONE", "none"});
  // Each level takes two neighbouring slots, upper and lower case, so halving the index gives the
  // enumerator: "WARN" is 6 and "warn" is 7, and both give 3, LogLevel::Warn. A new level needs
  // both spellings, at the place matching its enumerator.
  return static_cast<LogLevel>(i / 2);
}

// Reads the elements of both selector lists of a job. A reference without `operation` keeps the
// struct's default, "include".
JobSelectorRef read_job_selector_ref(const Value& v, const std::string& path) {
  JobSelectorRef ref;
  for (const auto& [key, f] : v.fields) {
    const std::string fp = join_path(path, key);
    if (key == "name") {
      ref.name = read_name(f, fp);
    } else if (key == "operation") {
      ref.operation = read_one_of(f, fp, "operation", {"include", "exclude"});
    }
  }
  return ref;
}

// Only `cluster` and `db_selector` are mandatory; everything else falls back to the defaults in
// Job, including the name "default".
Job read_job(const Value& v, const std::string& path) {
  Job job;
  // Presence is tracked by flags because the finished struct cannot tell a missing key from one
  // that left its member empty.
  bool has_cluster = false;
  bool has_db_selector = false;
  for (const auto& [key, f] : v.fields) {
    const std::string fp = join_path(path, key);
    if (key == "cluster") {
      job.cluster = read_name(f, fp);
      has_cluster = true;
    } else if (key == "compression") {
      job.compression = read_compression(f, fp);
    } else if (key == "concurrency") {
      job.concurrency = read_positive_u32(f, fp, "concurrency");
    } else if (key == "db_selector") {
      job.db_selector = read_named_list<JobSelectorRef>(f, fp, kDbSelectorList, read_job_selector_ref);
      has_db_selector = true;
    } else if (key == "enabled") {
      job.enabled = read_bool(f, fp);
    } else if (key == "name") {
      job.name = read_name(f, fp);
    } else if (key == "options") {
      job.options = read_name(f, fp);
    } else if (key == "partition_selector") {
      job.partition_selector = read_named_list<JobSelectorRef>(f, fp, kEntryList, read_job_selector_ref);
    } else if (key == "predictor") {
      job.predictor = read_name(f, fp);
    } else if (key == "priority") {
      job.priority = read_u32(f, fp);
    } else if (key == "scheduler") {
      job.scheduler = read_name(f, fp);
    } else if (key == "secret") {
      job.secret = checked(option_is_alphanumeric(read_optional_text(f, fp)), f, fp);
    } else if (key == "target") {
      job.target = read_name(f, fp);
    } else if (key == "workers") {
      job.workers = read_positive_u32(f, fp, "workers");
    }
  }
  // Runs after the loop, so a bad value in a present field is reported before a missing one, and a
  // missing `cluster` before a missing `db_selector`.
  if (!has_cluster) fail_missing_field(v, path, "cluster");
  if (!has_db_selector) fail_missing_field(v, path, "db_selector");
  return job;
}

Cluster read_cluster(const Value& v, const std::string& path) {
  Cluster cluster;
  bool has_url = false;
  for (const auto& [key, f] : v.fields) {
    const std::string fp = join_path(path, key);
    if (key == "name") {
      cluster.name = read_name(f, fp);
    } else if (key == "url") {
      cluster.url = checked(valid_cluster_url(read_text(f, fp)), f, fp);
      has_url = true;
    }
  }
  if (!has_url) fail_missing_field(v, path, "url");
  return cluster;
}

Selector read_selector(const Value& v, const std::string& path) {
  Selector selector;
  bool has_regex = false;
  for (const auto& [key, f] : v.fields) {
    const std::string fp = join_path(path, key);
    if (key == "name") {
      selector.name = read_name(f, fp);
    } else if (key == "regex") {
      if (f.kind != Value::Kind::Array) fail_invalid_type(f, fp, "a sequence");
      selector.regex.reserve(f.items.size());
      // The current size of the vector is the index of the item being read, so the third item gets
      // index 2 in its error path. Patterns are kept as written, without trimming or compiling.
      for (const Value& item : f.items) selector.regex.push_back(read_text(item, index_path(fp, selector.regex.size())));
      // Element types first, then blanks: a wrong kind is a reading error of
      // the list as a whole, the blank check looks at the finished list.
      for (std::size_t i = 0; i < selector.regex.size(); ++i) {
        // `regex` and `f.items` have the same length and order at this point, which lets index i
        // find the source position of the offending item. An empty sequence passes, giving a
        // selector with no patterns.
        if (trim_whitespace(selector.regex[i]).empty()) {
          fail(fp, f.items[i].pos, fmt::format("regex[{}] cannot be empty or whitespace", i));
        }
      }
      has_regex = true;
    }
  }
  if (!has_regex) fail_missing_field(v, path, "regex");
  return selector;
}

Target read_target(const Value& v, const std::string& path) {
  Target target;
  std::optional<std::string> value;
  for (const auto& [key, f] : v.fields) {
    const std::string fp = join_path(path, key);
    if (key == "name") {
      target.name = read_name(f, fp);
    } else if (key == "type") {
      target.target_type = read_one_of(f, fp, "target_type", {"local", "s3", "gcs"});
    } else if (key == "value") {
      value = read_optional_text(f, fp);
    }
  }
  // Decided after the loop because `type` may follow `value` in the document. A missing, null or
  // blank value becomes the default directory for a local target and is an error for the others.
  // Trimming serves the test only; the stored value keeps its original blanks.
  if (value && !trim_whitespace(*value).empty()) {
    target.value = std::move(*value);
  } else if (target.target_type == "local") {
    target.value = default_local_value();
  } else {
    fail(path, v.pos, "target value cannot be empty for non-local target");
  }
  return target;
}

// A duration in the timers' syntax ("7d", "36h"), at least one second.
std::uint64_t read_full_every(const Value& f, const std::string& fp) {
  const std::string text = read_text(f, fp);
  const auto secs = parse_duration_secs(text);
  // Unparsable text and a result of zero share one message. "7d" gives 7 * 86400 = 604800 seconds,
  // the same as kDefaultFullEverySecs.
  if (!secs || *secs == 0) fail(fp, f.pos, fmt::format("full_every must be a duration such as 7d or 36h, got \"{}\"", text));
  return *secs;
}

OptionProfile read_option_profile(const Value& v, const std::string& path) {
  OptionProfile profile;
  for (const auto& [key, f] : v.fields) {
    const std::string fp = join_path(path, key);
    if (key == "attachments") {
      profile.attachments = static_cast<AttachmentMode>(read_word(f, fp, {"content", "stubs"}));
    } else if (key == "backup_all_docs_revision") {
      profile.backup_all_docs_revision = read_bool(f, fp);
    } else if (key == "compression") {
      profile.compression = read_compression(f, fp);
    } else if (key == "concurrency") {
      profile.concurrency = read_positive_u32(f, fp, "concurrency");
    } else if (key == "connect_timeout") {
      profile.connect_timeout = read_positive_u64(f, fp, "connect_timeout");
    } else if (key == "full_every") {
      profile.full_every = read_full_every(f, fp);
    } else if (key == "incremental") {
      profile.incremental = read_bool(f, fp);
    } else if (key == "max_response_bytes") {
      profile.max_response_bytes = read_positive_u64(f, fp, "max_response_bytes");
      // The limit itself is allowed: 1 << 30 is 1073741824. The message repeats that number as
      // text and must follow any change to kMaxResponseBytes.
      if (profile.max_response_bytes > kMaxResponseBytes) {
        fail(fp, f.pos, "max_response_bytes must be <= 1073741824");
      }
    } else if (key == "name") {
      profile.name = read_name(f, fp);
    } else if (key == "progress_interval") {
      profile.progress_interval = read_u32(f, fp);
    } else if (key == "request_timeout") {
      profile.request_timeout = read_positive_u64(f, fp, "request_timeout");
    } else if (key == "retry_attempts") {
      profile.retry_attempts = read_u64(f, fp);
    } else if (key == "sort_database") {
      profile.sort_database = static_cast<SortDatabase>(read_word(f, fp, {"doc_count", "disk_size", "active_size"}));
    } else if (key == "sort_order") {
      profile.sort_order = static_cast<SortOrder>(read_word(f, fp, {"ascending", "descending"}));
    } else if (key == "workers") {
      profile.workers = read_positive_u32(f, fp, "workers");
    }
  }
  return profile;
}

Predictor read_predictor(const Value& v, const std::string& path) {
  Predictor p;
  for (const auto& [key, f] : v.fields) {
    const std::string fp = join_path(path, key);
    if (key == "alpha") {
      p.alpha = read_f64(f, fp);
      // Written as a negated range so that NaN, for which every comparison is false, is rejected
      // too.
      if (!(p.alpha > 0.0 && p.alpha <= 1.0)) fail(fp, f.pos, "alpha must be greater than 0 and at most 1");
    } else if (key == "initial_delta") {
      p.initial_delta = read_i64(f, fp);
    } else if (key == "max_limit") {
      p.max_limit = read_u64(f, fp);
      if (p.max_limit > kMaxLimitCeiling) fail(fp, f.pos, "max_limit must be <= 10000");
    } else if (key == "min_limit") {
      p.min_limit = read_u64(f, fp);
      if (p.min_limit < kMinLimitFloor) fail(fp, f.pos, "min_limit must be >= 1000");
    } else if (key == "name") {
      p.name = read_name(f, fp);
    } else if (key == "target_non_deleted") {
      p.target_non_deleted = read_u64(f, fp);
      if (p.target_non_deleted < kMinTargetNonDeleted) fail(fp, f.pos, "target_non_deleted must be >= 100");
    }
  }
  // Compares final values, defaults included, so setting one field can require another:
  // `target_non_deleted: 2000` alone fails because max_limit is still 1000. Together the two
  // checks guarantee min_limit <= target_non_deleted <= max_limit, which is why min_limit and
  // max_limit are not compared directly.
  if (p.target_non_deleted < p.min_limit) fail(path, v.pos, "target_non_deleted must be >= min_limit");
  if (p.target_non_deleted > p.max_limit) fail(path, v.pos, "target_non_deleted must be <= max_limit");
  return p;
}

Macros read_macros(const Value& v, const std::string& path) {
  Macros m;
  bool has_value = false;
  for (const auto& [key, f] : v.fields) {
    const std::string fp = join_path(path, key);
    if (key == "name") {
      m.name = read_name(f, fp);
    } else if (key == "value") {
      m.value = checked(not_empty(read_text(f, fp)), f, fp);
      has_value = true;
    }
  }
  if (!has_value) fail_missing_field(v, path, "value");
  return m;
}

Scheduler read_scheduler(const Value& v, const std::string& path) {
  Scheduler s;
  std::optional<std::string> value;
  const Value* value_node = nullptr;
  for (const auto& [key, f] : v.fields) {
    const std::string fp = join_path(path, key);
    if (key == "RandomizedDelaySec") {
      const std::optional<std::string> delay = read_optional_text(f, fp);
      // An explicit null means no delay, whereas blank text is an error.
      if (!delay) {
        s.randomized_delay_sec = "0s";
      } else {
        const std::string_view trimmed = trim_whitespace(*delay);
        if (trimmed.empty()) fail(fp, f.pos, "RandomizedDelaySec cannot be empty");
        if (!RE2::FullMatch(trimmed, delay_pattern())) {
          fail(fp, f.pos, "RandomizedDelaySec must be a duration (e.g. 90s, 2m, 1h, 1d)");
        }
        s.randomized_delay_sec = std::string(trimmed);
      }
    } else if (key == "name") {
      s.name = read_name(f, fp);
    } else if (key == "type") {
      s.type = read_one_of(f, fp, "scheduler_type", {"OnCalendar", "OnBootSec", "OnUnitActiveSec"});
    } else if (key == "value") {
      value = read_optional_text(f, fp);
      // Remembers the node even when its value is null, so later errors can point at the `value`
      // key. The pointer refers into `v.fields` and is used only while `v` is alive.
      value_node = &f;
    }
  }
  // Errors about the value point at its own node when the key is present, otherwise at the whole
  // scheduler entry.
  const std::string value_path = value_node != nullptr ? join_path(path, "value") : path;
  const Position value_pos = value_node != nullptr ? value_node->pos : v.pos;
  // Missing or null text stops here for the calendar and unit-active types; blank text gets past
  // this line and fails the emptiness check below. For OnBootSec all three cases become "0s",
  // which then passes the duration check like any written value.
  if (s.type != "OnBootSec" && !value) fail(value_path, value_pos, "scheduler value is required when type is not OnBootSec");
  std::string trimmed = value ? std::string(trim_whitespace(*value)) : std::string();
  if (s.type == "OnBootSec" && trimmed.empty()) trimmed = "0s";
  if (trimmed.empty()) fail(value_path, value_pos, "scheduler value cannot be empty");
  if (!is_scheduler_value(trimmed)) {
    fail(value_path, value_pos,
         "scheduler value must be a systemd duration (e.g. 1h, 2w, 15min) or cron/OnCalendar expression");
  }
  s.value = std::move(trimmed);
  return s;
}

namespace {

// Logger and Tracing share the members `name`, `type` and `url`, so one body serves both; `what`
// is the label used in the error for an unlisted type. T must be given explicitly since no
// parameter mentions it. `type` is mandatory, while `url` may be left out for any type.
template <class T>
T read_telemetry_sink(const Value& v, const std::string& path, std::string_view what,
                      const std::vector<std::string_view>& types) {
  T sink;
  bool has_type = false;
  for (const auto& [key, f] : v.fields) {
    const std::string fp = join_path(path, key);
    if (key == "name") {
      sink.name = read_name(f, fp);
    } else if (key == "type") {
      sink.type = read_one_of(f, fp, what, types);
      has_type = true;
    } else if (key == "url") {
      sink.url = checked(option_valid_url(read_optional_text(f, fp)), f, fp);
    }
  }
  if (!has_type) fail_missing_field(v, path, "type");
  return sink;
}

}  // namespace

Logger read_logger(const Value& v, const std::string& path) {
  return read_telemetry_sink<Logger>(v, path, "logger_type", {"terminal", "systemd", "loki", "elk"});
}

Tracing read_tracing(const Value& v, const std::string& path) {
  return read_telemetry_sink<Tracing>(v, path, "tracing_type", {"jaeger"});
}

}  // namespace dravik::config_detail
