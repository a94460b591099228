// The shipped example configurations load, and the configuration reference
// names every key the loader reads, so neither rots as the code moves on.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <cctype>
#include <sstream>
#include <set>

#include "config/config.h"
#include "support/process.h"

namespace dravik {
namespace {

const std::string kExamples = DRAVIK_SOURCE_DIR "/examples";

TEST(Examples, EveryExampleConfigurationLoads) {
  auto secrets = load_secrets_file(kExamples + "/secrets.yaml");
  ASSERT_TRUE(secrets) << secrets.error().message();
  int loaded = 0;
  for (const auto& entry : std::filesystem::directory_iterator(kExamples)) {
    // The iterator does not descend into subdirectories; `kubernetes` itself turns up as an entry
    // and is dropped for having no extension. secrets.yaml is dropped because it is a secrets
    // list, not a configuration.
    if (entry.path().extension() != ".yaml" || entry.path().filename() == "secrets.yaml") continue;
    SCOPED_TRACE(entry.path().string());
    auto config = Config::from_yaml_file(entry.path().string(), *secrets);
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_FALSE(config->jobs.empty());
    ++loaded;
  }
  // An emptied directory would let the loop pass without checking a thing; this floor turns that
  // into a failure.
  EXPECT_GE(loaded, 3);
}

TEST(Examples, NightlyS3ExampleSchedulesAtNightWithARandomDelay) {
  auto secrets = load_secrets_file(kExamples + "/secrets.yaml");
  ASSERT_TRUE(secrets);
  auto config = Config::from_yaml_file(kExamples + "/nightly-s3.yaml", *secrets);
  ASSERT_TRUE(config) << config.error().message();
  const Job* job = config->jobs.get("nightly-shops");
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(job->secret, std::optional<std::string>("prod-reader"));
  EXPECT_EQ(job->workers, 8u);
  const Scheduler* nightly = config->scheduler.get("nightly");
  ASSERT_NE(nightly, nullptr);
  EXPECT_EQ(nightly->type, "OnCalendar");
  EXPECT_EQ(nightly->randomized_delay_sec, "20min");
  EXPECT_EQ(config->targets.get("bucket")->target_type, "s3");
}

// The first document of `path` whose kind is `kind`.
YAML::Node kubernetes_object(const std::string& path, const std::string& kind) {
  // `doc` is const, so looking up a missing key gives an undefined node that tests false and adds
  // nothing to the document. That test has to come first, since `as` throws on such a node. A
  // YAML::Node is a handle on shared data, so the returned copy outlives the list of documents.
  for (const YAML::Node& doc : YAML::LoadAllFromFile(path)) {
    if (doc["kind"] && doc["kind"].as<std::string>() == kind) return doc;
  }
  // ADD_FAILURE marks the test failed and goes on; the fatal ASSERT macros need a function that
  // returns void.
  ADD_FAILURE() << "no " << kind << " in " << path;
  return YAML::Node();
}

// The value of environment variable `name` of `container`, as written.
YAML::Node env_entry(const YAML::Node& container, const std::string& name) {
  for (const YAML::Node& e : container["env"]) {
    if (e["name"].as<std::string>() == name) return e;
  }
  ADD_FAILURE() << "no " << name;
  return YAML::Node();
}

TEST(Examples, KubernetesShardsMatchTheReplicasAndTheConfigMapLoads) {
  const std::string dir = kExamples + "/kubernetes";
  const YAML::Node config_map = kubernetes_object(dir + "/configmap.yaml", "ConfigMap");
  const YAML::Node secret = kubernetes_object(dir + "/secret.yaml", "Secret");
  const YAML::Node set = kubernetes_object(dir + "/statefulset.yaml", "StatefulSet");
  ASSERT_TRUE(config_map && secret && set);

  test::TempDir files;
  // The manifests carry the two YAML files as string values, so each is parsed twice: once as part
  // of its manifest, then, copied to a temporary file, by the loader under test.
  auto secrets = load_secrets_file(files.write("secrets.yaml", secret["stringData"]["secrets.yaml"].as<std::string>()));
  ASSERT_TRUE(secrets) << secrets.error().message();
  auto config =
      Config::from_yaml_file(files.write("config.yaml", config_map["data"]["config.yaml"].as<std::string>()), *secrets);
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->targets.get("bucket")->target_type, "s3");

  const YAML::Node spec = set["spec"];
  // Containers are found by position: the worker must stay first and the metrics exporter second,
  // or the checks below look at the wrong one.
  const YAML::Node dravik = spec["template"]["spec"]["containers"][0];
  // One shard per pod: the count is the number of replicas, the index the
  // pod's ordinal.
  EXPECT_EQ(env_entry(dravik, "DRAVIK_SHARD_COUNT")["value"].as<std::string>(), spec["replicas"].as<std::string>());
  EXPECT_EQ(env_entry(dravik, "DRAVIK_SHARD_INDEX")["valueFrom"]["fieldRef"]["fieldPath"].as<std::string>(),
            "metadata.labels['apps.kubernetes.io/pod-index']");
  // The sidecar reads the directory the worker writes its metrics file into.
  const std::string metrics_file = env_entry(dravik, "DRAVIK_METRICS_FILE")["value"].as<std::string>();
  const YAML::Node exporter = spec["template"]["spec"]["containers"][1];
  bool reads_it = false;
  for (const YAML::Node& arg : exporter["args"]) {
    const std::string text = arg.as<std::string>();
    // With a metrics file of /metrics/dravik.prom the last slash is at index 8, so the argument
    // must be exactly --collector.textfile.directory=/metrics; a trailing slash there would not
    // match.
    if (text == "--collector.textfile.directory=" + metrics_file.substr(0, metrics_file.rfind('/'))) reads_it = true;
  }
  EXPECT_TRUE(reads_it) << metrics_file;
  // The textfile collector picks up only names ending in .prom, so another suffix would leave the
  // metrics unexported.
  EXPECT_TRUE(metrics_file.ends_with(".prom")) << metrics_file;
}

// Every key of this document is read by the loader (it loads, and each
// section's entries carry their values); the reference must name them all.
const char* kEveryKey = R"(
macros:
  - name: m
    value: "'x'"
clusters:
  - name: c
    url: http://127.0.0.1:5984/
db_selectors:
  - name: s
    regex: [".*"]
partition_selectors:
  - name: p
    regex: ["x"]
targets:
  - name: t
    type: local
    value: file:///tmp/x/
scheduler:
  - name: sch
    type: OnBootSec
    value: 1h
    RandomizedDelaySec: 5m
options:
  - name: o
    backup_all_docs_revision: false
    compression: none
    concurrency: 1
    workers: 1
    connect_timeout: 1
    request_timeout: 1
    retry_attempts: 0
    sort_database: disk_size
    sort_order: descending
    progress_interval: 0
predictors:
  - name: default
    target_non_deleted: 1000
    initial_delta: 0
    min_limit: 1000
    max_limit: 1000
    alpha: 1
general:
  max_jobs: 1
  keep_history: 1
telemetry:
  log_target: true
  log_targets:
    - target: app
      level: info
  error_level: warn
  loggers:
    - name: l
      type: loki
      url: http://127.0.0.1:3100/
  tracing:
    - name: tr
      type: jaeger
      url: http://127.0.0.1:14268/
jobs:
  - name: j
    scheduler: sch
    cluster: c
    db_selector:
      - name: s
        operation: include
    partition_selector:
      - name: p
        operation: exclude
    priority: 1
    secret: sec
    target: t
    options: o
    enabled: false
    compression: none
    predictor: default
    concurrency: 2
    workers: 2
)";

TEST(Reference, NamesEveryKeyTheLoaderReads) {
  test::TempDir dir;
  // The document is used twice: here it goes through the loader, which shows that it is valid, and
  // further down its lines are scanned for key names. The secrets file defines `sec`, the name the
  // job refers to.
  const std::string config_path = dir.write("config.yaml", kEveryKey);
  const std::string secrets_path = dir.write("secrets.yaml", "- name: sec\n  login: u\n  pass: p\n");
  auto secrets = load_secrets_file(secrets_path);
  ASSERT_TRUE(secrets);
  auto config = Config::from_yaml_file(config_path, *secrets);
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_FALSE(config->options.get("o")->backup_all_docs_revision);
  EXPECT_EQ(config->telemetry.loggers.size(), 1u);

  const std::string reference = test::read_file(DRAVIK_SOURCE_DIR "/docs/configuration.md");
  ASSERT_FALSE(reference.empty());
  std::set<std::string> keys;
  // Plain parsing: std::regex trips g++ 12's warnings in the sanitizer build.
  std::istringstream lines(kEveryKey);
  for (std::string line; std::getline(lines, line);) {
    // Worked line: `  - name: m` has its first non-blank at 2, the dash moves the start to 4, and
    // the letters run to the colon at 8, giving `name`.
    size_t i = line.find_first_not_of(' ');
    if (i == std::string::npos) continue;
    if (line.compare(i, 2, "- ") == 0) i += 2;
    size_t j = i;
    while (j < line.size() && (std::isalpha(static_cast<unsigned char>(line[j])) || line[j] == '_')) ++j;
    // A word not followed at once by a colon is no key, and a key may hold only letters and
    // underscores for the scan to reach its colon. The set folds repeats such as `name`, which
    // many sections use.
    if (j > i && j < line.size() && line[j] == ':') keys.insert(line.substr(i, j - i));
  }
  // Guards the scanner: if it found few keys or none, the loop below would have little to check
  // and still pass.
  EXPECT_GT(keys.size(), 40u);
  for (const auto& key : keys) {
    // The backticks make the match whole: `targets` in the reference does not count for `target`.
    // Which section the key stands under is not checked.
    EXPECT_NE(reference.find("`" + key + "`"), std::string::npos) << "configuration.md does not name `" << key << "`";
  }
}

}  // namespace
}  // namespace dravik
