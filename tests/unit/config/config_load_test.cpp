#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "config/config.h"
#include "support/temp_dir.h"

namespace dravik {
namespace {

using testing::TempDir;

const std::string kBase =
    "clusters: [{name: c, url: 'http://couch.example:5984/'}]\n"
    "db_selectors: [{name: s, regex: ['.*']}]\n";
// Deliberately left open after a comma and a space: the caller adds at least one more field and
// then closes with `}]` and a newline, as in `kJob + "workers: 0}]\n"`. Its cluster `c` and
// selector `s` match the names in `kBase`, so a job built from both has no dangling reference of
// its own.
const std::string kJob = "jobs: [{name: j, cluster: c, db_selector: [{name: s}], ";

// Inserts in the order given, which matters because the default job takes the first secret
// inserted. The credentials are the same for all names, since the tests here look at names alone.
Secrets secrets_of(std::vector<std::string> names) {
  Secrets s;
  for (auto& n : names) s.insert(n, Secret{"user", "pw"});
  return s;
}

// True when `text` ends with " at line <n> column <n>".
bool ends_with_position(const std::string& text) {
  // Searches from the end, so an earlier " at line " inside the message body cannot be taken for
  // the position suffix. The offsets 9 and 8 used below are the lengths of " at line " and "
  // column ".
  const std::size_t at = text.rfind(" at line ");
  if (at == std::string::npos) return false;
  const std::string tail = text.substr(at + 9);
  const std::size_t column = tail.find(" column ");
  // Zero means there is nothing between the two markers, so the line number is absent.
  if (column == std::string::npos || column == 0) return false;
  const std::string line_digits = tail.substr(0, column);
  const std::string column_digits = tail.substr(column + 8);
  const auto digits = [](const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
  };
  return digits(line_digits) && digits(column_digits);
}

// Leaving out `secrets` loads with an empty set, so a job that names a secret then fails its
// reference check. The TempDir goes out of scope on return, so the returned Result has to stand on
// its own without the file.
Result<Config> load(const std::string& yaml, const Secrets& secrets = {}) {
  TempDir dir;
  return Config::from_yaml_file(dir.write("config.yaml", yaml), secrets);
}

// Every check raised while reading, once. `message` is the text before the
// position, which every one of them carries.
TEST(ConfigLoad, InvalidDocuments) {
  struct Case {
    std::string yaml;
    std::string message;
  };
  const std::vector<Case> cases = {
      // Document shape and top level.
      {"- 1\n", "invalid type: sequence, expected a map"},
      {"db_selectors: []\n", "missing field `clusters`"},
      {"clusters: []\njobs: []\n", "missing field `db_selectors`"},
      {kBase + "clusters: []\n", "duplicate field `clusters`"},
      {"clusters: null\ndb_selectors: []\n", "clusters: invalid type: null, expected a sequence"},
      {"clusters: {c: {url: 'http://x/'}}\ndb_selectors: []\n", "clusters: invalid type: map, expected a sequence"},
      {"clusters: {a: [}\n", "illegal flow end"},
      // Named lists.
      {"clusters: [c]\ndb_selectors: []\n", "clusters[0]: expected object"},
      {"clusters: [{url: 'http://x/'}]\ndb_selectors: []\n", "clusters[0]: missing required 'name' key"},
      {"clusters: [{name: 2024, url: 'http://x/'}]\ndb_selectors: []\n",
       "clusters[0].name: invalid type: integer, expected a string"},
      {"clusters: [{name: c, url: 'http://x/'}, {name: c, url: 5}]\ndb_selectors: []\n",
       "clusters[1]: duplicate name in list"},
      {"clusters: [{name: a.b, url: 'http://x/'}]\ndb_selectors: []\n",
       "clusters[0].name: string must contain only letters, digits, underscore, and hyphen"},
      // Clusters and selectors.
      {"clusters: [{name: c}]\ndb_selectors: []\n", "clusters[0]: missing field `url`"},
      {"clusters: [{name: c, url: 7}]\ndb_selectors: []\n", "clusters[0].url: invalid type: integer, expected a string"},
      {"clusters: []\ndb_selectors: [{name: s}]\n", "db_selectors[0]: missing field `regex`"},
      {"clusters: []\ndb_selectors: [{name: s, regex: '.*'}]\n",
       "db_selectors[0].regex: invalid type: string, expected a sequence"},
      {"clusters: []\ndb_selectors: [{name: s, regex: ['a', ' ']}]\n",
       "db_selectors[0].regex: regex[1] cannot be empty or whitespace"},
      {"clusters: []\ndb_selectors: []\npartition_selectors: [{name: p, regex: [1]}]\n",
       "partition_selectors[0].regex[0]: invalid type: integer, expected a string"},
      // Targets.
      {kBase + "targets: [{name: t, type: S3, value: x}]\n", "targets[0].type: target_type must be one of: local, s3, gcs"},
      {kBase + "targets: [{name: t, type: s3}]\n", "targets[0]: target value cannot be empty for non-local target"},
      {kBase + "targets: [{name: t, type: gcs, value: '  '}]\n",
       "targets[0]: target value cannot be empty for non-local target"},
      // Option profiles.
      {kBase + "options: [{name: o, workers: 0, concurrency: 0}]\n", "options[0].concurrency: concurrency must be greater than 0"},
      {kBase + "options: [{name: o, workers: 0}]\n", "options[0].workers: workers must be greater than 0"},
      {kBase + "options: [{name: o, connect_timeout: 0}]\n", "options[0].connect_timeout: connect_timeout must be greater than 0"},
      {kBase + "options: [{name: o, request_timeout: 0}]\n", "options[0].request_timeout: request_timeout must be greater than 0"},
      {kBase + "options: [{name: o, compression: lz4}]\n",
       "options[0].compression: unknown variant `lz4`, expected one of `none`, `gzip`, `zstd`"},
      {kBase + "options: [{name: o, sort_database: size}]\n",
       "options[0].sort_database: unknown variant `size`, expected one of `doc_count`, `disk_size`, `active_size`"},
      {kBase + "options: [{name: o, sort_order: up}]\n",
       "options[0].sort_order: unknown variant `up`, expected one of `ascending`, `descending`"},
      {kBase + "options: [{name: o, backup_all_docs_revision: 'yes'}]\n",
       "options[0].backup_all_docs_revision: invalid type: string, expected a boolean"},
      {kBase + "options: [{name: o, retry_attempts: -1}]\n", "options[0].retry_attempts: invalid value: integer `-1`, expected u64"},
      {kBase + "options: [{name: o, connect_timeout: 18446744073709551616}]\n",
       "options[0].connect_timeout: invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {kBase + "options: [{name: o, max_response_bytes: 0}]\n",
       "options[0].max_response_bytes: max_response_bytes must be greater than 0"},
      {kBase + "options: [{name: o, max_response_bytes: 1073741825}]\n",
       "options[0].max_response_bytes: max_response_bytes must be <= 1073741824"},
      {kBase + "options: [{name: o, attachments: none}]\n",
       "options[0].attachments: unknown variant `none`, expected one of `content`, `stubs`"},
      // Predictors.
      {kBase + "predictors: [{name: p, target_non_deleted: 99}]\n",
       "predictors[0].target_non_deleted: target_non_deleted must be >= 100"},
      {kBase + "predictors: [{name: p, min_limit: 999}]\n", "predictors[0].min_limit: min_limit must be >= 1000"},
      {kBase + "predictors: [{name: p, max_limit: 10001}]\n", "predictors[0].max_limit: max_limit must be <= 10000"},
      {kBase + "predictors: [{name: p, target_non_deleted: 2000}]\n", "predictors[0]: target_non_deleted must be <= max_limit"},
      {kBase + "predictors: [{name: p, target_non_deleted: 900}]\n", "predictors[0]: target_non_deleted must be >= min_limit"},
      {kBase + "predictors: [{name: p, alpha: 0}]\n", "predictors[0].alpha: alpha must be greater than 0 and at most 1"},
      {kBase + "predictors: [{name: p, alpha: 1.5}]\n", "predictors[0].alpha: alpha must be greater than 0 and at most 1"},
      {kBase + "predictors: [{name: p, alpha: '0.5'}]\n", "predictors[0].alpha: invalid type: string, expected f64"},
      {kBase + "predictors: [{name: p, initial_delta: 1.5}]\n",
       "predictors[0].initial_delta: invalid type: floating point `1.5`, expected i64"},
      // Macros.
      {kBase + "macros: [{name: m, value: '   '}]\n", "macros[0].value: string cannot be empty or whitespace"},
      {kBase + "macros: [{name: m}]\n", "macros[0]: missing field `value`"},
      // Scheduler.
      {kBase + "scheduler: [{name: x, type: oncalendar, value: daily}]\n",
       "scheduler[0].type: scheduler_type must be one of: OnCalendar, OnBootSec, OnUnitActiveSec"},
      {kBase + "scheduler: [{name: x, type: OnCalendar}]\n", "scheduler[0]: scheduler value is required when type is not OnBootSec"},
      {kBase + "scheduler: [{name: x, type: OnUnitActiveSec, value: '  '}]\n", "scheduler[0].value: scheduler value cannot be empty"},
      {kBase + "scheduler: [{name: x, type: OnCalendar, value: 2m}]\n",
       "scheduler[0].value: scheduler value must be a systemd duration (e.g. 1h, 2w, 15min) or cron/OnCalendar expression"},
      {kBase + "scheduler: [{name: x, RandomizedDelaySec: 1h 30min}]\n",
       "scheduler[0].RandomizedDelaySec: RandomizedDelaySec must be a duration (e.g. 90s, 2m, 1h, 1d)"},
      {kBase + "scheduler: [{name: x, RandomizedDelaySec: '  '}]\n",
       "scheduler[0].RandomizedDelaySec: RandomizedDelaySec cannot be empty"},
      {kBase + "scheduler: [{name: 'a b', RandomizedDelaySec: 5x}]\n",
       "scheduler[0].RandomizedDelaySec: RandomizedDelaySec must be a duration (e.g. 90s, 2m, 1h, 1d)"},
      // General.
      {kBase + "general: {max_jobs: 0}\n", "general.max_jobs: max_jobs must be greater than or equal to 1"},
      {kBase + "general: {run_log_retention_days: 0}\n",
       "general.run_log_retention_days: run_log_retention_days must be greater than or equal to 1"},
      {kBase + "general: {run_log_retention_days: 14d}\n",
       "general.run_log_retention_days: invalid type: string, expected u32"},
      {kBase + "general: {keep_history: 1, keep_history: 2}\n", "general: duplicate field `keep_history`"},
      {kBase + "general: {max_jobs: '2'}\n", "general.max_jobs: invalid type: string, expected u32"},
      {kBase + "general: {keep_history: 4294967296}\n", "general.keep_history: invalid value: integer `4294967296`, expected u32"},
      {kBase + "general: [1]\n", "general: invalid type: sequence, expected a map"},
      // Telemetry.
      {kBase + "telemetry: {error_level: Info}\n",
       "telemetry.error_level: unknown variant `Info`, expected one of `TRACE`, `trace`, `DEBUG`, `debug`, `INFO`, `info`, "
       "`WARN`, `warn`, `ERROR`, `error`, `NONE`, `none`"},
      {kBase + "telemetry: {log_target: true, log_target: false}\n", "telemetry: duplicate field `log_target`"},
      {kBase + "telemetry: {log_target: 'yes'}\n", "telemetry.log_target: invalid type: string, expected a boolean"},
      {kBase + "telemetry: {log_targets: [{target: app}]}\n", "telemetry.log_targets[0]: missing field `level`"},
      {kBase + "telemetry: {log_targets: [{level: info}]}\n", "telemetry.log_targets[0]: missing field `target`"},
      {kBase + "telemetry: {log_targets: [{target: a.b, level: info}]}\n",
       "telemetry.log_targets[0].target: string must contain only letters, digits, underscore, and hyphen"},
      {kBase + "telemetry: {loggers: [{name: l, type: file}]}\n",
       "telemetry.loggers[0].type: logger_type must be one of: terminal, systemd, loki, elk"},
      {kBase + "telemetry: {loggers: [{name: l}]}\n", "telemetry.loggers[0]: missing field `type`"},
      {kBase + "telemetry: {loggers: [{name: l, type: loki, url: 'loki.example/push'}]}\n",
       "telemetry.loggers[0].url: invalid URL: "},
      {kBase + "telemetry: {tracing: [{name: t, type: zipkin}]}\n", "telemetry.tracing[0].type: tracing_type must be one of: jaeger"},
      // Jobs.
      {kJob.substr(0, kJob.find(", db_selector")) + "}]\n" + kBase.substr(kBase.find("db_selectors")) + "clusters: []\n",
       "jobs[0]: missing field `db_selector`"},
      {kBase + "jobs: [{name: j, db_selector: [{name: s}]}]\n", "jobs[0]: missing field `cluster`"},
      {kBase + "jobs: [{name: j, cluster: c, partition_selector: []}]\n", "jobs[0]: missing field `db_selector`"},
      {kBase + kJob + "workers: 0}]\n", "jobs[0].workers: workers must be greater than 0"},
      {kBase + kJob + "concurrency: 0}]\n", "jobs[0].concurrency: concurrency must be greater than 0"},
      {kBase + kJob + "secret: ''}]\n", "jobs[0].secret: value must contain only letters, digits, underscore, and hyphen"},
      {kBase + kJob + "enabled: 'no'}]\n", "jobs[0].enabled: invalid type: string, expected a boolean"},
      {kBase + kJob + "priority: '5'}]\n", "jobs[0].priority: invalid type: string, expected u32"},
      {kBase + kJob + "priority: 4294967296}]\n", "jobs[0].priority: invalid value: integer `4294967296`, expected u32"},
      {kBase + kJob + "compression: ZSTD}]\n", "jobs[0].compression: unknown variant `ZSTD`, expected one of `none`, `gzip`, `zstd`"},
      {kBase + kJob + "partition_selector: }]\n", "jobs[0].partition_selector: invalid type: null, expected a sequence"},
      {kBase + kJob + "target: 'x/y'}]\n", "jobs[0].target: string must contain only letters, digits, underscore, and hyphen"},
      {kBase + kJob + "workers: 0, cluster: 'c c'}]\n",
       "jobs[0].cluster: string must contain only letters, digits, underscore, and hyphen"},
      {kBase + "jobs: [{name: j, cluster: c, db_selector: []}]\n", "jobs[0].db_selector: db_selector cannot be empty"},
      {kBase + "jobs: [{name: j, cluster: c, db_selector: {name: s}}]\n",
       "jobs[0].db_selector: invalid type: map, expected a sequence"},
      {kBase + "jobs: [{name: j, cluster: c, db_selector: [{name: s}, {name: s, operation: exclude}]}]\n",
       "jobs[0].db_selector[1]: duplicate name in list"},
      {kBase + "jobs: [{name: j, cluster: c, db_selector: [{operation: include}]}]\n",
       "jobs[0].db_selector[0]: missing 'name' key"},
      {kBase + "jobs: [{name: j, cluster: c, db_selector: [{name: s, operation: Include}]}]\n",
       "jobs[0].db_selector[0].operation: operation must be one of: include, exclude"},
      {kBase + "jobs: [{name: j, cluster: c, db_selector: [s]}]\n", "jobs[0].db_selector[0]: expected object"},
      {kBase + "jobs: [{name: j, cluster: c, db_selector: [{name: s}], partition_selector: [{name: p}, {name: p}]}]\n",
       "jobs[0].partition_selector[1]: duplicate name in list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto config = load(c.yaml);
    ASSERT_FALSE(config);
    const std::string& text = config.error().message();
    EXPECT_EQ(text.rfind(c.message, 0), 0u) << text;
    EXPECT_TRUE(ends_with_position(text)) << text;
  }
}

// Lines and columns count from 1, and the messages are compared whole. A duplicate key is reported
// at its second occurrence, a missing field at the start of the mapping that lacks it, and a bad
// value at the value rather than its key.
TEST(ConfigLoad, ErrorsCarryExactPositions) {
  struct Case {
    std::string yaml;
    std::string message;
  };
  const std::string block =
      "clusters:\n"
      "  - name: main\n"
      "    url: http://couch.example/\n"
      "  - name: other\n"
      "    url: couch.example/db\n"
      "db_selectors: []\n";
  const std::vector<Case> cases = {
      {"clusters: []\ndb_selectors: []\nclusters: []\n", "duplicate field `clusters` at line 3 column 1"},
      {"db_selectors: []\n", "missing field `clusters` at line 1 column 1"},
      {"clusters:\n  - name: a\n    url: http://x/\n  - just text\ndb_selectors: []\n",
       "clusters[1]: expected object at line 4 column 5"},
      {kBase + "jobs:\n  - name: j\n    cluster: c\n    db_selector:\n      - name: s\n    workers: 0\n",
       "jobs[0].workers: workers must be greater than 0 at line 8 column 14"},
      {kBase + "general:\n  max_jobs: 1\n  max_jobs: 2\n", "general: duplicate field `max_jobs` at line 5 column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto config = load(c.yaml);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message(), c.message);
  }
  // Both ends are checked separately here: the path and the fixed wording as a prefix, then the
  // position anywhere in the text.
  auto url = load(block);
  ASSERT_FALSE(url);
  const std::string& text = url.error().message();
  EXPECT_EQ(text.rfind("clusters[1].url: invalid URL: ", 0), 0u) << text;
  EXPECT_NE(text.find(" at line 5 column 10"), std::string::npos) << text;
}

// None of these failures has a place in a document, so the messages are exact and have no line or
// column. The first two carry the system's error text and number, ENOENT as 2 and EISDIR as 21 on
// Linux.
TEST(ConfigLoad, UnreadableFile) {
  TempDir dir;
  auto missing = Config::from_yaml_file(dir.file("nope.yaml"), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
  auto directory = Config::from_yaml_file(dir.path(), {});
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), "Is a directory (os error 21)");
  // An empty file can be read without a system error, yet it is still rejected, and with its own
  // message instead of a complaint about a missing field.
  auto empty = Config::from_yaml_file(dir.write("empty.yaml", ""), {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "the file holds no YAML document");
}

// A document in memory loads exactly as the same bytes in a file would.
TEST(ConfigLoad, TextLoadsLikeTheFile) {
  // Covers both outcomes and several stages of failure: a completed default job, a job with a
  // known secret, a duplicate key found while reading, a secret that is not in the set, no
  // document at all, and an unclosed sequence.
  const std::vector<std::string> documents = {
      kBase,
      kBase + kJob + "secret: a, workers: 3}]\n",
      kBase + "clusters: []\n",
      kBase + kJob + "secret: nope}]\n",
      "",
      "[1\n",
  };
  const Secrets secrets = secrets_of({"a"});
  for (const auto& yaml : documents) {
    SCOPED_TRACE(yaml);
    auto from_file = load(yaml, secrets);
    auto from_text = Config::from_yaml_text(yaml, secrets);
    // Has to be fatal: the branches below look at `from_file` alone and then dereference or take
    // the error of `from_text` as well, which is valid only when both had the same outcome.
    ASSERT_EQ(from_text.ok(), from_file.ok());
    if (from_file) {
      EXPECT_EQ(*from_text, *from_file);
    } else {
      EXPECT_EQ(from_text.error().message(), from_file.error().message());
    }
  }
}

TEST(ConfigLoad, MinimalDocumentIsCompleted) {
  auto config = load(kBase, secrets_of({"b", "a"}));
  ASSERT_TRUE(config) << config.error().message();

  ASSERT_EQ(config->scheduler.size(), 1u);
  EXPECT_EQ(*config->scheduler.get("now"), (Scheduler{"", "OnBootSec", "0s", "0s"}));
  ASSERT_EQ(config->targets.size(), 1u);
  EXPECT_EQ(*config->targets.get("local"), (Target{"", "local", default_local_value()}));
  ASSERT_EQ(config->predictors.size(), 1u);
  Predictor predictor;
  predictor.name = "default";
  EXPECT_EQ(*config->predictors.get("default"), predictor);
  ASSERT_EQ(config->options.size(), 1u);
  const OptionProfile& options = *config->options.get("default");
  EXPECT_EQ(options.name, "default");
  EXPECT_TRUE(options.backup_all_docs_revision);
  EXPECT_EQ(options.compression, Compression::Gzip);
  EXPECT_EQ(options.concurrency, 3u);
  EXPECT_EQ(options.workers, 4u);
  EXPECT_EQ(options.connect_timeout, 500u);
  EXPECT_EQ(options.request_timeout, 10000u);
  EXPECT_EQ(options.retry_attempts, 10u);
  EXPECT_EQ(options.sort_database, SortDatabase::DocCount);
  EXPECT_EQ(options.sort_order, SortOrder::Ascending);
  EXPECT_EQ(options.progress_interval, 300u);
  EXPECT_EQ(options.max_response_bytes, 268435456u);
  EXPECT_EQ(options.attachments, AttachmentMode::Content);

  ASSERT_EQ(config->jobs.size(), 1u);
  const Job& job = *config->jobs.get("default");
  EXPECT_EQ(job.name, "default");
  EXPECT_EQ(job.cluster, "c");
  EXPECT_EQ(job.scheduler, "now");
  EXPECT_EQ(job.target, "local");
  EXPECT_EQ(job.predictor, "default");
  EXPECT_EQ(job.options, "default");
  EXPECT_EQ(job.secret, std::optional<std::string>("b"));
  ASSERT_EQ(job.db_selector.size(), 1u);
  EXPECT_EQ(job.db_selector.at(0).first, "s");
  EXPECT_EQ(job.db_selector.at(0).second, (JobSelectorRef{"", "include"}));
  EXPECT_TRUE(job.partition_selector.empty());
  EXPECT_EQ(job.priority, 1024u);
  EXPECT_TRUE(job.enabled);
  EXPECT_EQ(job.compression, Compression::Gzip);
  EXPECT_EQ(job.concurrency, 1u);
  EXPECT_EQ(job.workers, 1u);

  EXPECT_EQ(config->general, (General{2, 7200, std::nullopt}));
  EXPECT_EQ(config->telemetry, Telemetry{});  // absent: no log targets at all
  EXPECT_EQ(*config->clusters.get("c"), (Cluster{"c", "http://couch.example:5984/"}));

  auto without_secrets = load(kBase);
  ASSERT_TRUE(without_secrets);
  EXPECT_FALSE(without_secrets->jobs.get("default")->secret.has_value());
}

TEST(ConfigLoad, CompletedValuesOfAFullDocument) {
  const std::string yaml = R"(
comment: ignored at the top level
macros:
  - {name: prefix, value: ' backups '}
clusters:
  - {name: Zürich, url: 'https://couch.example:6984/'}
db_selectors:
  - {name: all, regex: [' .*']}
  - {name: none, regex: []}
partition_selectors:
  - {name: p, regex: ['x']}
targets:
  - {name: s3, type: s3, value: ' s3://bucket/{{ db }} '}
  - {name: here, value: ~}
scheduler:
  - {name: nightly, type: OnCalendar, value: '  *-*-* 02:00:00 ', RandomizedDelaySec: ' 2m '}
  - {name: boot, RandomizedDelaySec: ~}
options:
  - {name: default}
  - {name: fast, compression: zstd, sort_database: disk_size, sort_order: descending, retry_attempts: 0,
     connect_timeout: 0x10, progress_interval: 0o17, backup_all_docs_revision: False, max_response_bytes: 1073741824,
     attachments: stubs}
predictors:
  - {name: slow, alpha: 1, initial_delta: -5, min_limit: 1000, max_limit: 5000, target_non_deleted: 3000}
general:
telemetry:
  log_target: true
  error_level: warn
  loggers:
  tracing:
    - {name: t, type: jaeger, url: 'http://127.0.0.1:14268/'}
jobs:
  - name: j
    cluster: Zürich
    cluster: Zürich
    scheduler: nightly
    target: s3
    options: fast
    predictor: slow
    secret: ~
    priority: 0
    enabled: false
    compression: none
    workers: 2
    workers: 8
    db_selector:
      - {name: all}
      - {name: none, operation: exclude}
    partition_selector: [{name: p}]
)";
  auto config = load(yaml);
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->macros.get("prefix")->value, " backups ");
  EXPECT_EQ(config->db_selectors.get("all")->regex, std::vector<std::string>{" .*"});
  EXPECT_TRUE(config->db_selectors.get("none")->regex.empty());
  EXPECT_EQ(*config->targets.get("s3"), (Target{"s3", "s3", " s3://bucket/{{ db }} "}));
  EXPECT_EQ(*config->targets.get("here"), (Target{"here", "local", default_local_value()}));
  EXPECT_EQ(*config->scheduler.get("nightly"), (Scheduler{"nightly", "OnCalendar", "*-*-* 02:00:00", "2m"}));
  EXPECT_EQ(*config->scheduler.get("boot"), (Scheduler{"boot", "OnBootSec", "0s", "0s"}));
  const OptionProfile& fast = *config->options.get("fast");
  EXPECT_EQ(fast.compression, Compression::Zstd);
  EXPECT_EQ(fast.sort_database, SortDatabase::DiskSize);
  EXPECT_EQ(fast.sort_order, SortOrder::Descending);
  EXPECT_EQ(fast.retry_attempts, 0u);
  EXPECT_EQ(fast.connect_timeout, 16u);
  EXPECT_EQ(fast.progress_interval, 15u);
  EXPECT_EQ(fast.max_response_bytes, 1073741824u);
  EXPECT_EQ(fast.attachments, AttachmentMode::Stubs);
  EXPECT_FALSE(fast.backup_all_docs_revision);
  EXPECT_EQ(config->options.size(), 2u);
  // A list without "default" gains the built-in one.
  ASSERT_EQ(config->predictors.size(), 2u);
  EXPECT_EQ(config->predictors.at(0).first, "slow");
  EXPECT_EQ(config->predictors.at(1).first, "default");
  const Predictor& slow = *config->predictors.get("slow");
  EXPECT_EQ(slow.alpha, 1.0);
  EXPECT_EQ(slow.initial_delta, -5);
  EXPECT_EQ(slow.max_limit, 5000u);
  EXPECT_EQ(config->general, (General{2, 7200, std::nullopt}));
  EXPECT_TRUE(config->telemetry.log_target);
  auto retained = load(kBase + "general: {run_log_retention_days: 14}\n");
  ASSERT_TRUE(retained) << retained.error().message();
  EXPECT_EQ(retained->general.run_log_retention_days, std::optional<std::uint32_t>(14));
  EXPECT_EQ(config->telemetry.error_level, std::optional<LogLevel>(LogLevel::Warn));
  EXPECT_EQ(config->telemetry.log_targets, default_log_targets());
  EXPECT_TRUE(config->telemetry.loggers.empty());
  ASSERT_NE(config->telemetry.tracing.get("t"), nullptr);
  EXPECT_EQ(config->telemetry.tracing.get("t")->url, std::optional<std::string>("http://127.0.0.1:14268/"));

  ASSERT_EQ(config->jobs.size(), 1u);
  const Job& job = *config->jobs.get("j");
  EXPECT_EQ(job.workers, 8u);  // a repeated key keeps its later value
  EXPECT_FALSE(job.secret.has_value());
  EXPECT_FALSE(job.enabled);
  EXPECT_EQ(job.priority, 0u);
  EXPECT_EQ(job.compression, Compression::None);
  ASSERT_EQ(job.db_selector.size(), 2u);
  EXPECT_EQ(job.db_selector.at(0).second, (JobSelectorRef{"all", "include"}));
  EXPECT_EQ(job.db_selector.at(1).second, (JobSelectorRef{"none", "exclude"}));

  const nlohmann::json expected = {
      {"name", "j"},
      {"scheduler", "nightly"},
      {"cluster", "Zürich"},
      {"db_selector", {{{"name", "all"}, {"operation", "include"}}, {{"name", "none"}, {"operation", "exclude"}}}},
      {"partition_selector", {{{"name", "p"}, {"operation", "include"}}}},
      {"priority", 0},
      {"secret", nullptr},
      {"target", "s3"},
      {"options", "fast"},
      {"enabled", false},
      {"compression", "none"},
      {"predictor", "slow"},
      {"concurrency", 1},
      {"workers", 8},
  };
  EXPECT_EQ(to_value(job), expected);
  EXPECT_EQ(to_value(*config->clusters.get("Zürich")),
            (nlohmann::json{{"name", "Zürich"}, {"url", "https://couch.example:6984/"}}));
  EXPECT_EQ(to_value(*config->targets.get("s3")),
            (nlohmann::json{{"name", "s3"}, {"target_type", "s3"}, {"value", " s3://bucket/{{ db }} "}}));
}

// A written entry called "default" must neither be replaced by the built-in one nor gain a second
// copy beside it.
TEST(ConfigLoad, PredictorNamedDefaultIsKeptAsWritten) {
  auto config = load(kBase + "predictors: [{name: default, alpha: 0.5}]\n");
  ASSERT_TRUE(config) << config.error().message();
  ASSERT_EQ(config->predictors.size(), 1u);
  EXPECT_EQ(config->predictors.get("default")->alpha, 0.5);
}

TEST(ConfigLoad, TelemetryForms) {
  // A bare `telemetry:` is null but still counts as present, which is enough to bring in the
  // default log targets.
  auto empty = load(kBase + "telemetry:\n");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->telemetry.log_targets, default_log_targets());
  // A written list replaces the default log targets instead of adding to them. Levels may be all
  // upper or all lower case; the mixed form `Info` is among the rejected documents.
  auto listed = load(kBase + "telemetry: {log_targets: [{target: app, level: DEBUG}, {target: x, level: none}]}\n");
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(listed->telemetry.log_targets, (std::vector<LogTarget>{{"app", LogLevel::Debug}, {"x", LogLevel::None}}));
  auto upper = load(kBase + "telemetry: {error_level: INFO}\n");
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->telemetry.error_level, std::optional<LogLevel>(LogLevel::Info));
}

TEST(ConfigLoad, SchedulerValues) {
  // The value grammar is narrower in places than it looks: "15min" is accepted but "2m" is not,
  // and "daily" is accepted but "Daily" is not.
  const std::vector<std::string> accepted = {
      "15min", "1h 30min", "2.5h", "0 */5 * * * *", "Mon..Fri", "*-*-* 04:00:00", "1,2", "daily", "yearly", " 1h ",
  };
  for (const auto& value : accepted) {
    SCOPED_TRACE(value);
    // The single quotes make YAML read the value as text. Without them a leading `*` would start
    // an alias, and the spaces around " 1h " would be gone before the loader could trim them.
    auto config = load(kBase + "scheduler: [{name: x, type: OnCalendar, value: '" + value + "'}]\njobs: []\n");
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(config->scheduler.get("x")->value, std::string(value == " 1h " ? "1h" : value));
  }
  // No type is given here, so the same format rule is shown to hold for the default type,
  // OnBootSec. "90" fails for want of a unit.
  for (const std::string value : {"2m", "1 hour", "Daily", "90"}) {
    SCOPED_TRACE(value);
    auto config = load(kBase + "scheduler: [{name: x, value: '" + value + "'}]\n");
    ASSERT_FALSE(config);
    EXPECT_NE(config.error().message().find("scheduler value must be a systemd duration"), std::string::npos);
  }
  // RandomizedDelaySec follows a different rule from the value: "2m" is fine here, as are a
  // fraction and a space before the unit, but two parts such as "1h 30min" are refused.
  for (const std::string delay : {"2m", "1.5h", "90 s", "10us"}) {
    SCOPED_TRACE(delay);
    auto config = load(kBase + "scheduler: [{name: x, RandomizedDelaySec: '" + delay + "'}]\n");
    ASSERT_TRUE(config) << config.error().message();
  }
}

TEST(ConfigLoad, ScalarTyping) {
  // Quoted digits are text and make a valid name; a quoted number is no number.
  auto quoted = load("clusters: [{name: '2024', url: 'http://x/'}]\ndb_selectors: [{name: s, regex: []}]\n");
  // The unquoted 2024 is rejected as an integer in the invalid documents, so the quotes alone make
  // the difference.
  ASSERT_TRUE(quoted) << quoted.error().message();
  EXPECT_NE(quoted->clusters.get("2024"), nullptr);
  struct Case {
    std::string value;
    bool ok;
    double alpha;
  };
  // `.inf` and `.nan` are valid YAML numbers and must still be refused. For rows that fail,
  // `alpha` is a filler and is not compared.
  const std::vector<Case> cases = {
      {"1", true, 1.0}, {"0.25", true, 0.25}, {"2.5e-1", true, 0.25}, {".5", true, 0.5},
      {".inf", false, 0}, {".nan", false, 0}, {"true", false, 0}, {"~", false, 0}, {"'0.5'", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto config = load(kBase + "predictors: [{name: p, alpha: " + c.value + "}]\n");
    // The conditional avoids reading an error from a successful Result while building the failure
    // text.
    ASSERT_EQ(config.ok(), c.ok) << (config ? "" : config.error().message());
    if (c.ok) {
      // Exact comparison works because 1, 0.25 and 0.5 have exact binary representations. Rows
      // with values such as 0.1 would depend on how the text is rounded.
      EXPECT_EQ(config->predictors.get("p")->alpha, c.alpha);
    }
  }
}

// These documents read without error and fail afterwards, while the default job is built or
// references are resolved. The messages are compared whole, so a position added to them would
// break the test.
TEST(ConfigLoad, DefaultJobAndCrossCheckMessages) {
  struct Case {
    std::string label;
    std::string yaml;
    std::vector<std::string> secrets;
    std::string message;
  };
  // Separate from `kBase` so that rows can supply their own `clusters` without causing a duplicate
  // key.
  const std::string selectors = "db_selectors: [{name: s, regex: []}]\n";
  // Several rows fix the order of checks. One kind of reference is checked over all jobs before
  // the next kind: job `a` lacks predictor `p` and job `b` lacks target `t`, and the target is
  // reported although `a` comes first. Secrets come before clusters and targets, and clusters
  // before predictors. An options list without "default" gets no built-in entry, unlike
  // predictors, so the default job's reference to it fails.
  const std::vector<Case> cases = {
      {"no clusters", "clusters:\n" + selectors, {}, "clusters is empty, cannot create default job"},
      {"no db selectors", "clusters: [{name: c, url: 'http://x/'}]\ndb_selectors: []\n", {},
       "db_selectors is empty, cannot create default job"},
      {"options without default", kBase + "options: [{name: fast}]\n", {},
       "job 'default' references options 'default' which is not present in options"},
      {"secret", kBase + kJob + "secret: main}]\n", {"other"},
       "job 'j' references secret 'main' which is not present in SECRETS"},
      {"scheduler", kBase + kJob + "scheduler: nightly}]\n", {}, "job 'j' references scheduler 'nightly' which is not present in scheduler"},
      {"cluster before predictor", kBase + "jobs: [{name: j, cluster: x, predictor: p, db_selector: [{name: s}]}]\n", {},
       "job 'j' references cluster 'x' which is not present in clusters"},
      {"empty clusters with a job", "clusters: []\n" + selectors + "jobs: [{name: j, cluster: c, db_selector: [{name: s}]}]\n",
       {}, "job 'j' references cluster 'c' which is not present in clusters"},
      {"target", kBase + kJob + "target: remote}]\n", {}, "job 'j' references target 'remote' which is not present in targets"},
      {"predictor", kBase + kJob + "predictor: p}]\n", {}, "job 'j' references predictor 'p' which is not present in predictors"},
      {"options", kBase + kJob + "options: o}]\n", {}, "job 'j' references options 'o' which is not present in options"},
      {"db selector in list order",
       kBase + "jobs: [{name: j, cluster: c, db_selector: [{name: s}, {name: b}, {name: a}]}]\n", {},
       "job 'j' references db_selector 'b' which is not present in db_selectors"},
      {"partition selector", kBase + kJob + "partition_selector: [{name: p}]}]\n", {},
       "job 'j' references partition_selector 'p' which is not present in partition_selectors"},
      {"secret before everything", kBase + "jobs: [{name: j, cluster: x, secret: m, target: t, db_selector: [{name: s}]}]\n",
       {}, "job 'j' references secret 'm' which is not present in SECRETS"},
      {"step order across jobs",
       kBase + "jobs: [{name: a, cluster: c, predictor: p, db_selector: [{name: s}]},"
               " {name: b, cluster: c, target: t, db_selector: [{name: s}]}]\n",
       {}, "job 'b' references target 't' which is not present in targets"},
      {"disabled jobs are checked too", kBase + kJob + "enabled: false, cluster: x}]\n", {},
       "job 'j' references cluster 'x' which is not present in clusters"},
      {"names compare exactly", kBase + "jobs: [{name: j, cluster: C, db_selector: [{name: s}]}]\n", {},
       "job 'j' references cluster 'C' which is not present in clusters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each row gets its own set of secrets, so "main" is reported as unknown even though the set
    // holds "other".
    auto config = load(c.yaml, secrets_of(c.secrets));
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message(), c.message);
  }
}

// Calls the checks directly on a changed Config, without loading again, to show that they work on
// the object's current contents.
TEST(ConfigLoad, ValidateFunctionsOnACompletedConfig) {
  auto config = load(kBase);
  ASSERT_TRUE(config);
  // A copy, so the loaded Config stays intact and can serve as the passing counterpart below.
  Config broken = *config;
  broken.jobs.get("default")->predictor = "gone";
  broken.jobs.get("default")->options = "gone";
  broken.jobs.get("default")->partition_selector.insert("gone", JobSelectorRef{"gone", "include"});
  EXPECT_TRUE(config->validate_job_predictor().ok());
  EXPECT_EQ(broken.validate_job_predictor().error().message(),
            "job 'default' references predictor 'gone' which is not present in predictors");
  EXPECT_EQ(broken.validate_job_options().error().message(),
            "job 'default' references options 'gone' which is not present in options");
  // The db_selector was left alone, so its check passes even though three other references are
  // broken: a check reports problems of its own kind alone.
  EXPECT_TRUE(broken.validate_job_db_selector().ok());
  EXPECT_EQ(broken.validate_job_partition_selector().error().message(),
            "job 'default' references partition_selector 'gone' which is not present in partition_selectors");
}

TEST(ConfigLoad, DefaultLocalValueFollowsTheWorkingDirectory) {
  TempDir dir;
  // The working directory belongs to the whole process, so it has to be saved here and put back
  // for the tests that run later.
  const auto previous = std::filesystem::current_path();
  // If the change fails, the test ends while the old directory is still in force, so there is
  // nothing to restore.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  const std::string value = default_local_value();
  // Restored before the expectation and before `dir` goes out of scope, so the process is no
  // longer inside the temporary directory by then.
  std::filesystem::current_path(previous);
  EXPECT_EQ(value, "file://" + std::filesystem::canonical(dir.path()).string() + "/backup/");
}

}  // namespace
}  // namespace dravik
