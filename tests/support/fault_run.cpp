/*
 * Runs the real program against a seeded CouchDB server and checks that what it stored agrees with
 * what it reported. Dataset::seed() fills the databases and remembers their ids;
 * run_until_second_start() writes a configuration, starts the program and collects its log.
 * read_outputs() then gathers one database's objects, summary and batches log, and
 * expect_every_document_accounted() compares these with the seeded ids. The proxy-log helpers tell
 * a test whether faults struck and whether the requests they hit were repeated successfully.
 */
#include "support/fault_run.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace dravik::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kDatabases = 6;
constexpr int kDocsPerDatabase = 6;
constexpr std::size_t kPayloadBytes = 4000;
constexpr const char* kDesignId = "_design/v";
// Start of the log line that opens a run. Both the count of runs and the first task id are found
// by it, so it has to match the program's log text exactly.
constexpr const char* kTaskStarted = "task started task_id=";
constexpr auto kPoll = 50ms;

// Drops the colour escapes (ESC "[" digits and ";" "m") of log lines. No
// std::regex: g++ 12 rejects it in the sanitizer build.
std::string strip_colours(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < text.size() && (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == ';')) ++j;
      // Only a complete sequence is dropped. One cut off or ending in another letter is kept as
      // text from its escape character on.
      if (j < text.size() && text[j] == 'm') {
        i = j;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// `option_lines` goes in as it is, directly before "scheduler:", so it must bring its own
// indentation and final line break. Doubled braces come out as single ones. The one-second
// schedule makes a second run follow soon after the first.
std::string config_text(const ProgramSetup& s) {
  return fmt::format(R"(clusters:
  - name: couch
    url: {}
db_selectors:
  - name: all
    regex: ["^db-"]
targets:
  - name: out
    type: {}
    value: "{}"
options:
  - name: default
    compression: none
    connect_timeout: 1000
    request_timeout: 1500
    retry_attempts: 2
    progress_interval: 0
{}scheduler:
  - name: often
    type: OnUnitActiveSec
    value: 1s
jobs:
  - name: faulty
    cluster: couch
    target: out
    scheduler: often
    concurrency: 2
    workers: {}
    db_selector: [{{name: all}}]
)",
                     s.cluster_url, s.target_type, s.target_value, s.option_lines, s.workers);
}

std::vector<std::string> ids_of(const YAML::Node& list) {
  std::vector<std::string> out;
  // A key that is absent, null or not a list counts as an empty list, so callers need not check
  // first.
  if (!list || !list.IsSequence()) return out;
  for (const auto& item : list) out.push_back(item.as<std::string>());
  return out;
}

std::string task_id_at(const std::string& output, std::size_t from) {
  const std::size_t at = output.find(kTaskStarted, from);
  if (at == std::string::npos) return {};
  // The id is the 36 characters after the marker. Without a marker the result is empty.
  return output.substr(at + std::string_view(kTaskStarted).size(), 36);
}

}  // namespace

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". `text` must not be empty, as
// the search would then never move on.
std::size_t occurrences(const std::string& output, const std::string& text) {
  std::size_t n = 0;
  for (std::size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + text.size())) ++n;
  return n;
}

// Hangs are left out because with_later_runs_held() uses them to park later runs; they say nothing
// about the faults under test.
std::size_t faults_struck(const std::vector<ProxiedExchange>& log) {
  return static_cast<std::size_t>(
      std::count_if(log.begin(), log.end(), [](const auto& e) { return !e.fault.empty() && e.fault != "hang"; }));
}

// Lists the faulted requests that were not followed by a clean success: a later entry with the
// same method and target, no fault and a 2xx status. A 503 on a target followed by an untouched
// 200 on it counts as retried; a second 503 does not.
std::vector<std::string> faults_not_retried(const std::vector<ProxiedExchange>& log) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < log.size(); ++i) {
    const ProxiedExchange& e = log[i];
    if (e.fault.empty() || e.fault == "hang") continue;
    const auto after = log.begin() + static_cast<std::ptrdiff_t>(i) + 1;
    const bool retried = std::any_of(after, log.end(), [&](const auto& later) {
      return later.method == e.method && later.target == e.target && later.fault.empty() && later.status >= 200 &&
             later.status < 300;
    });
    if (!retried) out.push_back(fmt::format("{} {} [{}]", e.method, e.target, e.fault));
  }
  return out;
}

// Creates 6 databases with 6 documents and one design document each, 42 in all, and stops at the
// first error.
Result<Dataset> Dataset::seed(PouchdbServer& couch) {
  Dataset data;
  for (int d = 0; d < kDatabases; ++d) {
    const std::string db = fmt::format("db-{}", d);
    if (Status s = couch.create_database(db); !s) return s.error();
    nlohmann::json docs = nlohmann::json::array();
    for (int i = 0; i < kDocsPerDatabase; ++i) {
      const std::string id = fmt::format("doc-{}-{}", d, i);
      // Each document repeats its own letter, from 'a' for number 0 to 'f' for number 5.
      docs.push_back({{"_id", id}, {"n", i}, {"payload", std::string(kPayloadBytes, static_cast<char>('a' + i))}});
      // The ids recorded here are what the stored objects are later compared with.
      data.live[db].insert(id);
    }
    docs.push_back({{"_id", kDesignId}, {"views", nlohmann::json::object()}});
    data.live[db].insert(kDesignId);
    auto r = couch.request("POST", "/" + db + "/_bulk_docs", nlohmann::json{{"docs", docs}}.dump());
    if (!r) return r.error();
    // request() can succeed with an error status, so the status needs a check of its own.
    if (r->status >= 300) return Error::other(fmt::format("seeding {}: status {} {}", db, r->status, r->body));
  }
  return data;
}

// Seeds on the first call and returns the same object afterwards. The caller must look at `skip`
// and `error` before using `server`, which is empty in both cases.
SeededCouch& seeded_couch() {
  static SeededCouch shared = [] {
    SeededCouch c;
    c.server = PouchdbServer::start();
    if (!c.server) {
      c.skip = "pouchdb-server is not installed";
      return c;
    }
    auto data = Dataset::seed(*c.server);
    if (!data) {
      c.error = data.error().message();
      c.server.reset();
      return c;
    }
    c.data = std::move(*data);
    return c;
  }();
  return shared;
}

// The rule goes in front because the first rule that picks a request decides its fault. The first
// database listing passes and the later ones hang, so later runs stop there and cannot disturb the
// first run's results.
std::vector<FaultRule> with_later_runs_held(std::vector<FaultRule> rules) {
  rules.insert(rules.begin(), FaultRule::from("GET", "/_all_dbs", 2, Fault::hang()));
  return rules;
}

// Tries the mount for real in a throwaway directory, since whether it is permitted depends on the
// system. The command's status is saved before the directory is removed, so rmdir cannot hide it.
bool private_tmpfs_available() {
  const auto r = run_command(
      "d=$(mktemp -d) && unshare -m sh -c 'mount -t tmpfs -o size=64k tmpfs \"$0\" && umount \"$0\"' \"$d\"; "
      "s=$?; rmdir \"$d\"; exit $s");
  return r.exit_status == 0;
}

// A second start shows that the first run is over and the program still works. The loop also ends
// when the program exits or the deadline passes; the caller tells these cases apart by
// `second_run_started` and `running_before_stop`.
ProgramRun run_until_second_start(const TempDir& dir, const ProgramSetup& setup, std::chrono::seconds deadline) {
  ProgramRun run;
  run.state_dir = dir.path() + "/state";
  const std::string config = dir.write("config.yaml", config_text(setup));
  const std::string secrets = dir.write("secrets.yaml", "[]\n");
  const std::string log_path = dir.path() + "/program.log";

  std::vector<std::string> argv;
  if (setup.tmpfs_options) {
    // The mount lives only in the program's own mount namespace.
    argv = {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
            "mount -t tmpfs -o \"$1\" tmpfs \"$2\" && shift 2 && exec \"$@\"", "sh", *setup.tmpfs_options,
            setup.tmpfs_dir};
  }
  // No proxy of the environment may stand between the program and loopback.
  for (const char* arg : {"/usr/bin/env", "-u", "HTTP_PROXY", "-u", "HTTPS_PROXY", "-u", "http_proxy", "-u",
                          "https_proxy", "-u", "ALL_PROXY", "-u", "all_proxy"}) {
    argv.emplace_back(arg);
  }
  argv.push_back("DRAVIK_STATE_DIR=" + run.state_dir);
  argv.emplace_back("DRAVIK_LOG=info");
  // These come after the defaults, so a test can override either of them: env lets the last
  // assignment of a name win.
  for (const auto& e : setup.environment) argv.push_back(e);
  argv.emplace_back(DRAVIK_BINARY);
  argv.push_back(config);
  argv.push_back(secrets);

  // unshare, sh and env each replace themselves with the next command, so the child's pid is that
  // of the program itself. The lookup under /proc below depends on this.
  auto child = ChildProcess::start(argv, dir.path(), log_path);
  if (!child) {
    ADD_FAILURE() << "the program could not be started";
    return run;
  }
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    run.output = strip_colours(read_file(log_path));
    if (occurrences(run.output, kTaskStarted) >= 2 || !child->running()) break;
    std::this_thread::sleep_for(kPoll);
  }
  // Must be read before the child is stopped, or it could not tell a program that died by itself.
  run.running_before_stop = child->running();
  // The copy has to be made while the program lives, because its mount namespace goes with it.
  // relative_path() drops the leading slash; joining an absolute path would discard the /proc
  // prefix.
  if (setup.tmpfs_options && run.running_before_stop) {
    // The tmpfs is visible only through the program's own view of the tree.
    const fs::path inside =
        fs::path(fmt::format("/proc/{}/root", child->pid())) / fs::path(setup.tmpfs_dir).relative_path();
    std::error_code ec;
    fs::copy(inside, setup.tmpfs_dir, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    EXPECT_FALSE(ec) << "copying " << inside << ": " << ec.message();
  }
  child.reset();  // SIGTERM, as a service manager stops it
  // Read once more to catch the lines written during shutdown; the counts and the task id come
  // from this final text.
  run.output = strip_colours(read_file(log_path));
  run.runs_started = occurrences(run.output, kTaskStarted);
  run.second_run_started = run.runs_started >= 2;
  run.first_task_id = task_id_at(run.output, 0);
  return run;
}

// Collects what one database left behind. A directory that cannot be read gives no entries rather
// than an exception, so a database without output comes back empty.
DatabaseOutputs read_outputs(const StoredObjects& where, const ProgramRun& run, const std::string& database) {
  DatabaseOutputs out;
  const fs::path dbdir = fs::path(where.root) / database;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dbdir, ec)) {
    std::string name = entry.path().filename().string();
    if (!where.suffix.empty()) {
      if (!name.ends_with(where.suffix)) continue;
      // The suffix is removed so that the names below can be compared as usual: with suffix
      // ".bin", "summary.yaml.bin" is treated as "summary.yaml".
      name.resize(name.size() - where.suffix.size());
    }
    const std::string text = read_file(entry.path().string());
    if (name == "summary.yaml") {
      out.summary = YAML::Load(text);
      continue;
    }
    if (!(name.starts_with("data-") || name.starts_with("design-")) || !name.ends_with(".json")) {
      // Any other name is reported too, so a leftover temporary file makes the check fail.
      out.unreadable.push_back(name);
      continue;
    }
    // Counted before parsing, so a broken data object is in both `objects` and `unreadable`.
    ++out.objects;
    const auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.contains("results") || !value["results"].is_array()) {
      out.unreadable.push_back(name);
      continue;
    }
    for (const auto& result : value["results"]) {
      ++out.stored_entries;
      bool stored = false;
      // An entry counts as a stored document only if at least one of its revisions came back as
      // "ok"; entries that hold only errors still add to `stored_entries`.
      for (const auto& doc : result.value("docs", nlohmann::json::array())) stored = stored || doc.contains("ok");
      // Counts copies instead of keeping a set, so that the caller can notice a document stored
      // twice.
      if (stored) ++out.stored_ids[result["id"].get<std::string>()];
    }
  }
  // The log is looked up under the first run's task id, so batches of a later run are not mixed
  // in.
  const fs::path log = fs::path(run.state_dir) / run.first_task_id / database / "batches_log.yaml";
  if (fs::exists(log)) out.batches_log = YAML::LoadFile(log.string());
  return out;
}

// Returns the databases whose summary claims completeness, so that a test can add its own
// expectations. Failed checks do not stop the loop, and each message carries the database name
// from SCOPED_TRACE.
std::set<std::string> expect_every_document_accounted(const Dataset& data, const StoredObjects& where,
                                                      const ProgramRun& run) {
  std::set<std::string> complete_databases;
  bool any_incomplete = false;
  for (const auto& [db, live] : data.live) {
    SCOPED_TRACE(db);
    const DatabaseOutputs out = read_outputs(where, run, db);
    EXPECT_TRUE(out.unreadable.empty()) << "partial or stray objects: "
                                        << fmt::format("{}", fmt::join(out.unreadable, ", "));

    std::set<std::string> stored;
    for (const auto& [id, copies] : out.stored_ids) {
      EXPECT_EQ(copies, 1u) << id << " stored more than once";
      EXPECT_EQ(live.count(id), 1u) << id << " is not a live document";
      stored.insert(id);
    }
    // Compares the sets themselves: equal counts with one wrong id would not pass.
    const bool all_stored = stored == live;
    any_incomplete = any_incomplete || !all_stored;

    // The batches log: every batch that says it was written is in the
    // objects, every failed one is not.
    std::uint64_t logged_batches = 0;
    if (out.batches_log) {
      for (const auto& batch : *out.batches_log) {
        ++logged_batches;
        const std::string status = batch["status"].as<std::string>();
        const std::vector<std::string> missing = ids_of(batch["missing_doc_ids"]);
        for (const auto& doc : batch["doc_ids"]) {
          const std::string id = doc["id"].as<std::string>();
          // In a partial batch the ids not listed as missing must be stored. With ids a, b, c and
          // b missing, a and c are checked.
          const bool came_back = std::find(missing.begin(), missing.end(), id) == missing.end();
          if (status == "Completed" || (status == "Partial" && came_back)) {
            EXPECT_EQ(stored.count(id), 1u) << id << " reported " << status << " but not stored";
          } else if (status == "Failed") {
            EXPECT_EQ(stored.count(id), 0u) << id << " stored although its batch failed";
          }
        }
      }
    }

    if (!out.summary) {
      // Only a summary that could not be written may be absent, or one left
      // out after a fatal destination error (reported once for the run).
      EXPECT_TRUE(run.output.find("failed to write summary yaml database_name=" + db) != std::string::npos ||
                  run.output.find("summaries not written: the destination failed fatally") != std::string::npos)
          << "no summary and no report of a failed write\n" << run.output;
      continue;
    }
    const YAML::Node& s = *out.summary;
    EXPECT_EQ(s["database_name"].as<std::string>(), db);
    if (s["sent_batches"].IsNull() && s["received_batches"].as<std::uint64_t>() == 0) {
      // The marker a run writes before its first object, left because the
      // final summary could not be written: it vouches for nothing.
      EXPECT_FALSE(s["complete"].as<bool>());
      any_incomplete = true;
      continue;
    }
    EXPECT_EQ(s["saved_docs"].as<std::uint64_t>(), out.stored_entries)
        << "documents counted as saved that were not written";
    // A failed batch leaves no object, so 3 successful and 1 partial batch must match exactly 4
    // data and design objects.
    EXPECT_EQ(s["successful_batches"].as<std::uint64_t>() + s["partial_batches"].as<std::uint64_t>(), out.objects);
    if (out.batches_log) {
      EXPECT_EQ(s["received_batches"].as<std::uint64_t>(), logged_batches);
    }

    const bool complete = s["complete"].as<bool>();
    // A claim of completeness is held to every other figure: nothing failed or missing, the feed
    // read to its end and all sent batches received.
    if (complete) {
      EXPECT_TRUE(all_stored) << "summary says complete but documents are not stored";
      EXPECT_EQ(s["failed_batches"].as<std::uint64_t>(), 0u);
      EXPECT_EQ(s["missing_docs"].as<std::uint64_t>(), 0u);
      EXPECT_TRUE(s["feed_complete"].as<bool>());
      EXPECT_EQ(s["sent_batches"].as<std::uint64_t>(), s["received_batches"].as<std::uint64_t>());
      complete_databases.insert(db);
    } else {
      any_incomplete = true;
    }
    // A document that was not stored is listed as failed or missing, unless
    // the summary already says that reading or delivery stopped early.
    const bool cut_short = !s["feed_complete"].as<bool>() || !s["sent_batches"].IsScalar() ||
                           s["sent_batches"].as<std::uint64_t>() != s["received_batches"].as<std::uint64_t>();
    // The lists are checked only when reading and delivery both reached their end; otherwise some
    // ids may never have got into a batch that could list them.
    if (!cut_short) {
      const std::vector<std::string> failed = ids_of(s["failed_doc_ids"]);
      const std::vector<std::string> missing = ids_of(s["missing_doc_ids"]);
      for (const auto& id : live) {
        if (stored.count(id) != 0) continue;
        const bool listed = std::find(failed.begin(), failed.end(), id) != failed.end() ||
                            std::find(missing.begin(), missing.end(), id) != missing.end();
        EXPECT_TRUE(listed) << id << " neither stored nor listed as failed or missing";
      }
    }
    if (!all_stored) {
      EXPECT_FALSE(complete);
    }
  }
  // Cuts the output after the line on which the first run ends, so messages of later runs do not
  // count. If that line is absent, both searches give npos and the whole output is used.
  const std::size_t first_end = run.output.find("\n", run.output.find("task thread exiting"));
  const std::string through_first = run.output.substr(0, first_end);
  // Checked in both directions: the warning must appear when a database is incomplete and must not
  // appear when all are complete.
  EXPECT_EQ(through_first.find("backup incomplete") != std::string::npos, any_incomplete) << through_first;
  return complete_databases;
}

}  // namespace dravik::test
