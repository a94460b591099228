// The configuration document and its entry types.
//
// Config::from_yaml_file reads the YAML configuration, completes empty
// sections with built-in entries, creates the default job when none is
// defined and cross-checks every job's references. The result is an
// immutable plain value; copies are deep and may be read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/named_map.h"
#include "util/error.h"

namespace dravik {

enum class Compression { None, Gzip, Zstd };
enum class SortDatabase { DocCount, DiskSize, ActiveSize };
enum class SortOrder { Ascending, Descending };
/// What a backup keeps of attachments: their content inline (`content`), or
/// only the stubs CouchDB sends without `attachments=true` (`stubs`, for
/// operators who back up large media elsewhere).
enum class AttachmentMode { Content, Stubs };
/// "content" / "stubs": the configuration word, also written in summaries.
constexpr const char* attachment_mode_word(AttachmentMode m) noexcept {
  return m == AttachmentMode::Stubs ? "stubs" : "content";
}
enum class LogLevel { Trace, Debug, Info, Warn, Error, None };

/// "none", "gzip" or "zstd".
std::string_view compression_name(Compression c) noexcept;

/// One entry of the secrets file. Never logged, never shown in errors.
struct Secret {
  std::string login;
  std::string pass;
  bool operator==(const Secret&) const = default;
};
using Secrets = NamedIndexMap<Secret>;

struct JobSelectorRef {
  std::string name;
  std::string operation = "include";
  bool operator==(const JobSelectorRef&) const = default;
};

struct Job {
  std::string name = "default";
  std::string scheduler = "now";
  std::string cluster;
  NamedIndexMap<JobSelectorRef> db_selector;
  NamedHashMap<JobSelectorRef> partition_selector;
  std::uint32_t priority = 1024;
  std::optional<std::string> secret;
  std::string target = "local";
  std::string options = "default";
  bool enabled = true;
  Compression compression = Compression::Gzip;
  std::string predictor = "default";
  std::uint32_t concurrency = 1;
  std::uint32_t workers = 1;
  bool operator==(const Job&) const = default;
};

struct Cluster {
  std::string name;
  std::string url;
  bool operator==(const Cluster&) const = default;
};

struct Selector {
  std::string name;
  std::vector<std::string> regex;
  bool operator==(const Selector&) const = default;
};

struct Target {
  std::string name;
  std::string target_type = "local";
  std::string value;
  bool operator==(const Target&) const = default;
};

/// The ceiling and the default of an option profile's `max_response_bytes`.
/// An answer over the limit is fetched again in parts, so a low default
/// loses nothing but documents larger than it on their own.
inline constexpr std::uint64_t kMaxResponseBytes = std::uint64_t{1} << 30;
inline constexpr std::uint64_t kDefaultResponseBytes = std::uint64_t{256} << 20;

/// `full_every` unless a profile says otherwise: seven days.
inline constexpr std::uint64_t kDefaultFullEverySecs = 7 * 86400;

struct OptionProfile {
  std::string name;
  bool backup_all_docs_revision = true;
  Compression compression = Compression::Gzip;
  std::uint32_t concurrency = 3;
  std::uint32_t workers = 4;
  std::uint64_t connect_timeout = 500;    ///< milliseconds
  std::uint64_t request_timeout = 10000;  ///< milliseconds
  std::uint64_t retry_attempts = 10;
  SortDatabase sort_database = SortDatabase::DocCount;
  SortOrder sort_order = SortOrder::Ascending;
  std::uint32_t progress_interval = 300;  ///< seconds
  /// Longest CouchDB answer accepted, in bytes (at most 1 GiB).
  std::uint64_t max_response_bytes = kDefaultResponseBytes;
  AttachmentMode attachments = AttachmentMode::Content;
  /// Each run stores only what changed since the job's newest complete
  /// backup of the database (a layer of a chain that starts at a full one).
  bool incremental = false;
  /// A database's chain starts again with a full backup once its newest
  /// full backup started this long ago (seconds; the text was "7d").
  std::uint64_t full_every = kDefaultFullEverySecs;
  bool operator==(const OptionProfile&) const = default;
};

struct Predictor {
  std::string name;
  std::uint64_t target_non_deleted = 1000;
  std::int64_t initial_delta = 50;
  std::uint64_t min_limit = 1000;
  std::uint64_t max_limit = 1000;
  double alpha = 0.2;
  bool operator==(const Predictor&) const = default;
};

struct Macros {
  std::string name;
  std::string value;
  bool operator==(const Macros&) const = default;
};

/// A timer definition; `type` is "OnCalendar", "OnBootSec" or "OnUnitActiveSec".
struct Scheduler {
  std::string name;
  std::string type = "OnBootSec";
  std::string value = "0s";
  std::string randomized_delay_sec = "0s";  ///< the `RandomizedDelaySec` key, trimmed
  bool operator==(const Scheduler&) const = default;
};

struct LogTarget {
  std::string target;
  LogLevel level = LogLevel::Info;
  bool operator==(const LogTarget&) const = default;
};

struct Logger {
  std::string name;
  std::string type;
  std::optional<std::string> url;
  bool operator==(const Logger&) const = default;
};

struct Tracing {
  std::string name;
  std::string type;
  std::optional<std::string> url;
  bool operator==(const Tracing&) const = default;
};

struct Telemetry {
  bool log_target = false;
  std::vector<LogTarget> log_targets;
  std::optional<LogLevel> error_level;
  NamedHashMap<Logger> loggers;
  NamedHashMap<Tracing> tracing;
  bool operator==(const Telemetry&) const = default;
};

/// app at INFO, workers at ERROR, default at NONE.
std::vector<LogTarget> default_log_targets();

struct General {
  std::uint32_t max_jobs = 2;
  std::uint32_t keep_history = 7200;
  /// Opt-in: run-log directories older than this many days are removed after
  /// each run. Unset, nothing is ever removed.
  std::optional<std::uint32_t> run_log_retention_days;
  bool operator==(const General&) const = default;
};

/// The largest configuration or secrets file that is read. Checked before
/// parsing: a YAML document costs many times its size in memory once parsed.
inline constexpr std::size_t kMaxConfigFileBytes = std::size_t{4} << 20;

struct Config {
  NamedHashMap<Macros> macros;
  NamedHashMap<Cluster> clusters;
  NamedHashMap<Selector> db_selectors;
  NamedHashMap<Selector> partition_selectors;
  NamedHashMap<Target> targets;
  NamedHashMap<Scheduler> scheduler;
  NamedHashMap<Job> jobs;
  NamedHashMap<OptionProfile> options;
  General general;
  Telemetry telemetry;
  NamedHashMap<Predictor> predictors;

  /// Loads, completes and cross-checks the document at `path`, which must be
  /// a regular file of at most kMaxConfigFileBytes (see read_yaml_file for the
  /// errors of reading it). The error's message is the one display text of
  /// the first failure; it does not name the file.
  static Result<Config> from_yaml_file(const std::string& path, const Secrets& secrets);
  /// The same for a document already in memory.
  static Result<Config> from_yaml_text(std::string text, const Secrets& secrets);

  Status validate_job_predictor() const;
  Status validate_job_options() const;
  Status validate_job_db_selector() const;
  Status validate_job_partition_selector() const;

  bool operator==(const Config&) const = default;
};

/// A job with the cluster and the target it names, looked up once for a run.
/// The pointers refer into the Config they came from.
struct JobEntries {
  std::string name;
  const Job* job = nullptr;          ///< never null
  const Cluster* cluster = nullptr;  ///< never null
  const Target* target = nullptr;    ///< null when the job's target is not configured
};

/// The job `job_name` of `config` and its entries. Fails with "job '{}' not
/// found" or "cluster '{}' not found".
Result<JobEntries> resolve_job(const Config& config, const std::string& job_name);

/// Reads the secrets file (a named list of login/pass entries) in file order;
/// the file is read as the configuration file is.
Result<Secrets> load_secrets_file(const std::string& path);
/// The same for a secrets document already in memory.
Result<Secrets> load_secrets_text(std::string text);

/// The serialised forms handed to templates as generic values.
nlohmann::json to_value(const Job& job);
nlohmann::json to_value(const Cluster& cluster);
nlohmann::json to_value(const Target& target);

/// file: URL of the `backup` directory under the working directory.
std::string default_local_value();

}  // namespace dravik
