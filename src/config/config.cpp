// Config::from_yaml_file: the document's top level, completion with built-in
// entries, the default job and the cross-checks between sections.
#include "config/config.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <new>
#include <set>

#include <fmt/format.h>

#include "config/checks.h"
#include "config/entries.h"
#include "config/named_list.h"
#include "config/yaml_reader.h"
#include "util/url.h"

namespace dravik {

namespace {

using config_detail::Document;
using config_detail::fail;
using config_detail::join_path;
using config_detail::Node;
using config_detail::Position;
using config_detail::position_of;
using config_detail::Value;

// Shared by the built-in predictor, the built-in option profile and the default job, so the names
// these entries refer to each other by cannot drift apart.
constexpr std::string_view kDefaultName = "default";

Predictor builtin_predictor() {
  Predictor p;
  p.name = std::string(kDefaultName);
  return p;
}

OptionProfile builtin_options() {
  OptionProfile o;
  o.name = std::string(kDefaultName);
  return o;
}

Scheduler builtin_scheduler() {
  // Its own name stays empty; only the map key says "now".
  return Scheduler{};
}

// Its own name is not set here; jobs reach it through the map key "local" that complete() inserts
// it under.
Target builtin_target() {
  Target t;
  t.target_type = "local";
  t.value = default_local_value();
  return t;
}

// Converts the node to a generic value first, so that the error can say what was found instead.
// Callers go straight on to walk the node as a map, so this has to leave by exception.
void fail_not_a_map(Document& doc, const Node& node, const std::string& path) {
  const Value v = doc.to_value(node, path);
  config_detail::fail_invalid_type(v, path, "a map");
}

// Walks a mapping read straight from the file (not through a generic value):
// keys in file order, a known key written twice is an error.
template <class OnKey>
void for_each_field(Document& doc, const Node& map, const std::string& path,
                    std::initializer_list<std::string_view> known, OnKey&& on_key) {
  std::set<std::string, std::less<>> seen;
  // Children alternate key, value, so four children are visited as i = 0 and i = 2. The i + 1
  // bound keeps the value access inside the vector.
  for (std::size_t i = 0; i + 1 < map.children.size(); i += 2) {
    const Node& key_node = *map.children[i];
    const Node& value = *map.children[i + 1];
    if (!key_node.is_scalar()) continue;
    const std::string& key = key_node.scalar;
    bool is_known = false;
    for (std::string_view k : known) is_known = is_known || k == key;
    // Unknown keys are dropped before the duplicate test, so an unknown key written twice is no
    // error here.
    if (!is_known) continue;
    // The error carries the path of the enclosing map but the position of the second occurrence,
    // the one to delete.
    if (!seen.insert(key).second) {
      fail(path, position_of(key_node.mark), fmt::format("duplicate field `{}`", key));
    }
    // Called before later keys are looked at, so a bad value is reported ahead of a duplicate
    // further down. An exception from on_key ends the walk.
    on_key(key, value, join_path(path, key));
  }
}

// Starts from the defaults of General and overwrites only the keys that are present; an empty
// section is therefore the same as no section.
General read_general(Document& doc, const Node& node, const std::string& path) {
  General general;
  if (doc.is_empty_value(node)) return general;
  if (!node.is_map()) fail_not_a_map(doc, node, path);
  for_each_field(doc, node, path, {"max_jobs", "keep_history", "run_log_retention_days"},
                 [&](const std::string& key, const Node& value, const std::string& fp) {
                   const Value v = doc.to_value(value, fp);
                   if (key == "max_jobs") {
                     general.max_jobs = config_detail::read_u32(v, fp);
                     // The unsigned read still lets 0 through, so the lower bound is tested here,
                     // with the position of the value rather than of the section.
                     if (general.max_jobs < 1) fail(fp, v.pos, "max_jobs must be greater than or equal to 1");
                   } else if (key == "run_log_retention_days") {
                     general.run_log_retention_days = config_detail::read_u32(v, fp);
                     // The field is optional: leaving the key out keeps it unset, while a written
                     // 0 is refused instead of being taken as "no limit".
                     if (*general.run_log_retention_days < 1) {
                       fail(fp, v.pos, "run_log_retention_days must be greater than or equal to 1");
                     }
                   } else {
                     // Reached by elimination: keep_history is the one name left in the list
                     // above. A key added to that list without its own branch would be stored
                     // here. Unlike the other two, 0 is accepted.
                     general.keep_history = config_detail::read_u32(v, fp);
                   }
                 });
  return general;
}

// Reads one element of log_targets. Both keys are required, in either order; the flags record that
// a key was seen, since the fields alone cannot tell a default from a written value.
LogTarget read_log_target(Document& doc, const Node& node, const std::string& path) {
  if (!node.is_map()) fail_not_a_map(doc, node, path);
  LogTarget t;
  bool has_target = false;
  bool has_level = false;
  for_each_field(doc, node, path, {"target", "level"},
                 [&](const std::string& key, const Node& value, const std::string& fp) {
                   const Value v = doc.to_value(value, fp);
                   if (key == "target") {
                     t.target = config_detail::checked(is_alphanumeric(config_detail::read_text(v, fp)), v, fp);
                     has_target = true;
                   } else {
                     t.level = config_detail::read_log_level(v, fp);
                     has_level = true;
                   }
                 });
  // A missing key has no position of its own, so the error points at the start of the mapping.
  const Position pos = position_of(node.mark);
  if (!has_target) fail(path, pos, "missing field `target`");
  if (!has_level) fail(path, pos, "missing field `level`");
  return t;
}

Telemetry read_telemetry(Document& doc, const Node& node, const std::string& path) {
  Telemetry telemetry;
  // Set before the empty check, so that an empty telemetry section and one without log_targets
  // both keep the default targets.
  telemetry.log_targets = default_log_targets();
  if (doc.is_empty_value(node)) return telemetry;
  if (!node.is_map()) fail_not_a_map(doc, node, path);
  for_each_field(
      doc, node, path, {"log_target", "log_targets", "error_level", "loggers", "tracing"},
      [&](const std::string& key, const Node& value, const std::string& fp) {
        if (key == "log_targets") {
          // A written list replaces the defaults instead of adding to them: one entry gives one
          // target, not four. With an empty value the list stays empty.
          telemetry.log_targets.clear();
          if (doc.is_empty_value(value)) return;
          if (!value.is_sequence()) config_detail::fail_invalid_type(doc.to_value(value, fp), fp, "a sequence");
          std::size_t i = 0;
          for (const Node* item : value.children) {
            // Elements are numbered from 0 in error paths. They are read from their nodes, not
            // from a generic value, which is why read_log_target can detect duplicate keys.
            telemetry.log_targets.push_back(read_log_target(doc, *item, config_detail::index_path(fp, i++)));
          }
          return;
        }
        const Value v = doc.to_value(value, fp);
        if (key == "log_target") {
          telemetry.log_target = config_detail::read_bool(v, fp);
        } else if (key == "error_level") {
          // An explicit null clears the level, which differs from omitting the key: then the
          // default of Telemetry stays.
          if (v.is_null()) {
            telemetry.error_level.reset();
          } else {
            telemetry.error_level = config_detail::read_log_level(v, fp);
          }
        } else if (key == "loggers") {
          telemetry.loggers = config_detail::read_named_list<Logger>(v, fp, config_detail::kSectionList,
                                                                     config_detail::read_logger);
        } else {
          telemetry.tracing = config_detail::read_named_list<Tracing>(v, fp, config_detail::kSectionList,
                                                                      config_detail::read_tracing);
        }
      });
  return telemetry;
}

// Sections of named entries go through a generic value, unlike general and telemetry, which walk
// their nodes. The caller pairs T with the reader for one entry.
template <class T, class ReadEntry>
NamedHashMap<T> read_section(Document& doc, const Node& node, const std::string& key, ReadEntry read_entry) {
  const Value v = doc.to_value(node, key);
  return config_detail::read_named_list<T>(v, key, config_detail::kSectionList, read_entry);
}

// Fills config section by section and reports trouble by throwing, so config may be half filled on
// failure; config_from_document discards it then.
void read_document(Document& doc, Config& config) {
  const Node& root = doc.root();
  if (!root.is_map()) fail_not_a_map(doc, root, "");
  bool has_clusters = false;
  bool has_db_selectors = false;
  namespace cd = config_detail;
  for_each_field(doc, root, "",
                 {"macros", "clusters", "db_selectors", "partition_selectors", "targets", "scheduler", "jobs", "options",
                  "general", "telemetry", "predictors"},
                 [&](const std::string& key, const Node& node, const std::string& path) {
                   if (key == "macros") {
                     config.macros = read_section<Macros>(doc, node, path, cd::read_macros);
                   } else if (key == "clusters") {
                     config.clusters = read_section<Cluster>(doc, node, path, cd::read_cluster);
                     // Records that the key was written, not that it holds entries. An empty map
                     // that gets this far is refused only by complete(), and only when a default
                     // job has to be built.
                     has_clusters = true;
                   } else if (key == "db_selectors") {
                     config.db_selectors = read_section<Selector>(doc, node, path, cd::read_selector);
                     has_db_selectors = true;
                   } else if (key == "partition_selectors") {
                     config.partition_selectors = read_section<Selector>(doc, node, path, cd::read_selector);
                   } else if (key == "targets") {
                     config.targets = read_section<Target>(doc, node, path, cd::read_target);
                   } else if (key == "scheduler") {
                     config.scheduler = read_section<Scheduler>(doc, node, path, cd::read_scheduler);
                   } else if (key == "jobs") {
                     config.jobs = read_section<Job>(doc, node, path, cd::read_job);
                   } else if (key == "options") {
                     config.options = read_section<OptionProfile>(doc, node, path, cd::read_option_profile);
                   } else if (key == "general") {
                     config.general = read_general(doc, node, path);
                   } else if (key == "telemetry") {
                     config.telemetry = read_telemetry(doc, node, path);
                   } else {
                     config.predictors = read_section<Predictor>(doc, node, path, cd::read_predictor);
                     // A section that defines other predictors still gets "default", so jobs can
                     // name it. When the whole section is absent, complete() adds it instead.
                     if (!config.predictors.contains(kDefaultName)) {
                       config.predictors.insert(std::string(kDefaultName), builtin_predictor());
                     }
                   }
                 });
  // Tested after the walk because keys may come in any order. With both missing, clusters is the
  // one reported.
  const Position root_pos = position_of(root.mark);
  if (!has_clusters) fail("", root_pos, "missing field `clusters`");
  if (!has_db_selectors) fail("", root_pos, "missing field `db_selectors`");
}

// Fills empty sections first and builds the default job last, because that job takes the first
// entry of each section and needs one to exist. A file with jobs of its own still gets the
// built-in entries but no extra job.
Status complete(Config& config, const Secrets& secrets) {
  if (config.scheduler.empty()) config.scheduler.insert("now", builtin_scheduler());
  if (config.targets.empty()) config.targets.insert("local", builtin_target());
  if (config.predictors.empty()) config.predictors.insert(std::string(kDefaultName), builtin_predictor());
  if (config.options.empty()) config.options.insert(std::string(kDefaultName), builtin_options());
  if (!config.jobs.empty()) return {};

  // Clusters and selectors have no built-in entry, so the first() calls below would have nothing
  // to point at without these two checks.
  if (config.clusters.empty()) return Error::invalid_data("clusters is empty, cannot create default job");
  if (config.db_selectors.empty()) return Error::invalid_data("db_selectors is empty, cannot create default job");
  Job job;
  job.name = std::string(kDefaultName);
  job.cluster = config.clusters.first()->first;
  // The map key is the selector's name that check_selector_refs looks up later; the empty string
  // in the value plays no part in that lookup.
  job.db_selector.insert(config.db_selectors.first()->first, JobSelectorRef{"", "include"});
  job.scheduler = config.scheduler.first()->first;
  job.predictor = config.predictors.first()->first;
  job.target = config.targets.first()->first;
  // Taken by name, not as the first entry as above. A file with its own options but no jobs
  // therefore needs a profile called "default", or cross_check rejects the default job.
  job.options = std::string(kDefaultName);
  // With no secrets the field stays unset, which check_jobs skips, so a cluster without login
  // still gets a default job.
  if (const auto* first = secrets.first()) job.secret = first->first;
  config.jobs.insert(std::string(kDefaultName), std::move(job));
  return {};
}

// One cross-check over every job: `referenced(job)` is the name a job points
// at, `exists(name)` whether that name is defined.
template <class Referenced, class Exists>
Status check_jobs(const Config& config, std::string_view what, std::string_view where, Referenced referenced,
                  Exists exists) {
  for (const auto& [name, job] : config.jobs) {
    const std::optional<std::string> ref = referenced(job);
    // An unset reference passes. The first dangling one ends the check, giving for example: job
    // 'nightly' references cluster 'main' which is not present in clusters.
    if (ref && !exists(*ref)) {
      return Error::invalid_data(
          fmt::format("job '{}' references {} '{}' which is not present in {}", name, what, *ref, where));
    }
  }
  return {};
}

// The member pointer picks which of a job's two selector maps is checked, so it must match the
// `selectors` passed with it. A job without references passes.
Status check_selector_refs(const Config& config, std::string_view what, const NamedHashMap<Selector>& selectors,
                           const NamedMap<JobSelectorRef> Job::*refs) {
  for (const auto& [name, job] : config.jobs) {
    for (const auto& [key, ref] : job.*refs) {
      if (!selectors.contains(key)) {
        // The section name is formed by adding "s" to `what`: "db_selector" gives "db_selectors".
        return Error::invalid_data(
            fmt::format("job '{}' references {} '{}' which is not present in {}s", name, what, key, what));
      }
    }
  }
  return {};
}

// Has to run after complete(), since a job may name a built-in entry: scheduler "now" is valid in
// a file without a scheduler section. Only the first failure is returned, in the order of the
// checks below.
Status cross_check(const Config& config, const Secrets& secrets) {
  using Ref = std::optional<std::string>;
  // The secret is the one reference that is already optional; the other lambdas wrap a plain name
  // to fit the same signature.
  if (auto s = check_jobs(
          config, "secret", "SECRETS", [](const Job& j) { return j.secret; },
          [&](const std::string& n) { return secrets.contains(n); });
      !s) {
    return s;
  }
  if (auto s = check_jobs(
          config, "scheduler", "scheduler", [](const Job& j) { return Ref(j.scheduler); },
          [&](const std::string& n) { return config.scheduler.contains(n); });
      !s) {
    return s;
  }
  if (auto s = check_jobs(
          config, "cluster", "clusters", [](const Job& j) { return Ref(j.cluster); },
          [&](const std::string& n) { return config.clusters.contains(n); });
      !s) {
    return s;
  }
  if (auto s = check_jobs(
          config, "target", "targets", [](const Job& j) { return Ref(j.target); },
          [&](const std::string& n) { return config.targets.contains(n); });
      !s) {
    return s;
  }
  if (auto s = config.validate_job_predictor(); !s) return s;
  if (auto s = config.validate_job_options(); !s) return s;
  if (auto s = config.validate_job_db_selector(); !s) return s;
  return config.validate_job_partition_selector();
}

}  // namespace

std::string_view compression_name(Compression c) noexcept {
  switch (c) {
    case Compression::None: return "none";
    case Compression::Gzip: return "gzip";
    case Compression::Zstd: return "zstd";
  }
  // Reached only by a value outside the enumerators.
  return "gzip";
}

std::vector<LogTarget> default_log_targets() {
  return {{"app", LogLevel::Info}, {"workers", LogLevel::Error}, {"default", LogLevel::None}};
}

Status Config::validate_job_predictor() const {
  return check_jobs(
      *this, "predictor", "predictors", [](const Job& j) { return std::optional<std::string>(j.predictor); },
      [&](const std::string& n) { return predictors.contains(n); });
}

Status Config::validate_job_options() const {
  return check_jobs(
      *this, "options", "options", [](const Job& j) { return std::optional<std::string>(j.options); },
      [&](const std::string& n) { return options.contains(n); });
}

Status Config::validate_job_db_selector() const {
  return check_selector_refs(*this, "db_selector", db_selectors, &Job::db_selector);
}

Status Config::validate_job_partition_selector() const {
  return check_selector_refs(*this, "partition_selector", partition_selectors, &Job::partition_selector);
}

namespace {

// Takes the parse result unopened so that file and text input share one error path. Reading errors
// arrive as exceptions and are turned into an Error here; the two later steps return a Status
// instead.
Result<Config> config_from_document(Result<Document> doc, const Secrets& secrets) {
  if (!doc) return std::move(doc).error();
  Config config;
  try {
    read_document(*doc, config);
  } catch (const config_detail::ReadError& e) {
    return Error::invalid_data(e.what());
  } catch (const std::bad_alloc&) {
    return Error::invalid_data("out of memory while reading the configuration");
  }
  if (auto s = complete(config, secrets); !s) return std::move(s).error();
  if (auto s = cross_check(config, secrets); !s) return std::move(s).error();
  return config;
}

}  // namespace

// The secrets must be loaded beforehand: the default job takes its secret from them and every
// job's secret is looked up in them.
Result<Config> Config::from_yaml_file(const std::string& path, const Secrets& secrets) {
  return config_from_document(config_detail::read_yaml_file(path), secrets);
}

Result<Config> Config::from_yaml_text(std::string text, const Secrets& secrets) {
  return config_from_document(Document::parse(std::move(text)), secrets);
}

namespace {

nlohmann::json selector_refs_value(const NamedMap<JobSelectorRef>& refs) {
  nlohmann::json list = nlohmann::json::array();
  // Only the name and operation fields are written; the map key is not. The nested braces form an
  // object, because each inner pair starts with a string.
  for (const auto& [key, ref] : refs) list.push_back({{"name", ref.name}, {"operation", ref.operation}});
  return list;
}

}  // namespace

// The secret appears as the name the job refers to, not its content, and as null when unset.
nlohmann::json to_value(const Job& job) {
  return {
      {"name", job.name},
      {"scheduler", job.scheduler},
      {"cluster", job.cluster},
      {"db_selector", selector_refs_value(job.db_selector)},
      {"partition_selector", selector_refs_value(job.partition_selector)},
      {"priority", job.priority},
      {"secret", job.secret ? nlohmann::json(*job.secret) : nlohmann::json(nullptr)},
      {"target", job.target},
      {"options", job.options},
      {"enabled", job.enabled},
      {"compression", std::string(compression_name(job.compression))},
      {"predictor", job.predictor},
      {"concurrency", job.concurrency},
      {"workers", job.workers},
  };
}

// The result points into `config`, which must outlive it and stay unchanged meanwhile. A missing
// job or cluster is an error, but a missing target is passed on as a null pointer for the caller
// to test.
Result<JobEntries> resolve_job(const Config& config, const std::string& job_name) {
  const Job* job = config.jobs.get(job_name);
  if (job == nullptr) return Error::not_found(fmt::format("job '{}' not found", job_name));
  const Cluster* cluster = config.clusters.get(job->cluster);
  if (cluster == nullptr) return Error::not_found(fmt::format("cluster '{}' not found", job->cluster));
  return JobEntries{job_name, job, cluster, config.targets.get(job->target)};
}

nlohmann::json to_value(const Cluster& cluster) { return {{"name", cluster.name}, {"url", cluster.url}}; }

nlohmann::json to_value(const Target& target) {
  return {{"name", target.name}, {"target_type", target.target_type}, {"value", target.value}};
}

// Builds the value of the built-in target from the current directory at the time of the call, so
// the process must already be in its intended directory.
std::string default_local_value() {
  std::string cwd = ".";
  std::vector<char> buffer(PATH_MAX);
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      cwd = buffer.data();
      break;
    }
    // ERANGE means the buffer is too small, so it is doubled and the call repeated, 4096 to 8192
    // for instance. Other errors leave cwd at "." and the path becomes "./backup".
    if (errno != ERANGE) break;
    buffer.resize(buffer.size() * 2);
  }
  // The root directory already ends in a slash; appending to it would give "//backup".
  std::string path = cwd == "/" ? "/backup" : cwd + "/backup";
  // The plain path is the fallback when no file URL can be formed from it.
  if (auto url = path_to_file_url(path, true)) return *url;
  return path;
}

}  // namespace dravik
