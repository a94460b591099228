// End-to-end runs of the real program under faults, and the checks that
// every document of the first run is accounted for.
//
// The program runs in the background with a one-second repeating timer
// against a seeded pouchdb-server (behind a FaultProxy). A run holds the
// second run in its preparation (every `_all_dbs` after the first hangs), so
// the first run's objects and summaries stay as it left them; once the second
// run has started the program is stopped with SIGTERM. The outputs are then
// read back: stored objects, summary.yaml per database, batches logs and the
// log lines, and compared with the documents that exist.
//
// Not thread-safe: one owner per object.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "support/fault_proxy.h"
#include "support/peer_process.h"
#include "support/process.h"
#include "util/error.h"

namespace dravik::test {

/// Databases "db-0" to "db-5" with six documents of about 4 KB and one
/// design document each.
struct Dataset {
  std::map<std::string, std::set<std::string>> live;  ///< database -> every document id

  static Result<Dataset> seed(PouchdbServer& couch);
};

/// pouchdb-server holding the Dataset, started on first use and stopped
/// when the test program ends.
struct SeededCouch {
  std::unique_ptr<PouchdbServer> server;  ///< null when `skip` or `error` is set
  Dataset data;
  std::string skip;   ///< why there is no server (the peer is not installed)
  std::string error;  ///< why seeding failed
};
SeededCouch& seeded_couch();

/// `rules` behind the rule that keeps every run after the first one waiting
/// for its database list.
std::vector<FaultRule> with_later_runs_held(std::vector<FaultRule> rules);

struct ProgramSetup {
  std::string cluster_url;
  std::string target_type = "local";
  std::string target_value;
  std::vector<std::string> environment;  ///< "NAME=value" on top of the test's environment
  std::string option_lines;              ///< extra lines of the option profile, each "    key: value\n"
  std::uint32_t workers = 2;
  /// When set, the program runs in a private mount namespace with a tmpfs of
  /// these mount options (e.g. "size=64k") mounted at `tmpfs_dir`.
  std::optional<std::string> tmpfs_options;
  std::string tmpfs_dir;
};

struct ProgramRun {
  std::string output;  ///< standard output and error, without colour escapes
  bool second_run_started = false;
  bool running_before_stop = false;
  std::string first_task_id;
  std::string state_dir;  ///< DRAVIK_STATE_DIR of the run
  /// Runs that started, in order, as "task started" lines counted.
  std::size_t runs_started = 0;
};

/// Whether mounting a tmpfs in a private mount namespace works here.
bool private_tmpfs_available();

/// Starts the program in `dir` (config, secrets and state go there), waits
/// for its second run to start or `deadline` to pass, then stops it with
/// SIGTERM. With a tmpfs, its content is copied out to `tmpfs_dir` on the
/// host before the stop.
ProgramRun run_until_second_start(const TempDir& dir, const ProgramSetup& setup,
                                  std::chrono::seconds deadline = std::chrono::seconds(60));

/// Where a run's objects are and how their files are named.
struct StoredObjects {
  std::string root;        ///< the directory that holds one directory per database
  std::string suffix;      ///< appended to object names on disk ("" for a local target)
};

/// What the first run left for one database.
struct DatabaseOutputs {
  std::map<std::string, std::size_t> stored_ids;  ///< id -> how many objects hold a stored revision of it
  std::uint64_t stored_entries = 0;               ///< `results` entries over all objects
  std::size_t objects = 0;
  std::vector<std::string> unreadable;            ///< objects that are not whole JSON documents
  std::optional<YAML::Node> summary;
  std::optional<YAML::Node> batches_log;
};

DatabaseOutputs read_outputs(const StoredObjects& where, const ProgramRun& run, const std::string& database);

/// Checks, for every database of `data`, that nothing is counted as saved
/// that was not written, that every document is stored or counted as failed
/// or missing, and that "complete" is said only of complete databases.
/// Returns the databases that were completely backed up.
std::set<std::string> expect_every_document_accounted(const Dataset& data, const StoredObjects& where,
                                                      const ProgramRun& run);

/// The requests that got a fault (other than a hang) and were not asked
/// again later with a successful answer, as "METHOD target [fault]".
std::vector<std::string> faults_not_retried(const std::vector<ProxiedExchange>& log);

/// How many requests got a fault other than a hang (the hang holds later
/// runs and may or may not be reached before the program is stopped).
std::size_t faults_struck(const std::vector<ProxiedExchange>& log);

/// How often `text` occurs in `output`.
std::size_t occurrences(const std::string& output, const std::string& text);

}  // namespace dravik::test
