// Scale-out and monitoring with the real programs: three sharded instances
// back up one CouchDB-compatible server into one s3rver bucket at the same
// time; bad shard settings stop the worker at start; the metrics file is
// read by a real Prometheus text parser (python3-prometheus-client).
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/peer_process.h"
#include "support/process.h"
#include "support/target/s3rver.h"

namespace dravik {
namespace {

// The same login and password go to create_admin on the test server and into secrets.yaml, so the
// worker signs in as the admin the test has just made.
constexpr const char* kLogin = "admin";
constexpr const char* kPass = "Pw-never-shown-3K";
// The start script in the first test waits for p0, p1 and p2 by name, so a change here needs a
// matching change there.
constexpr int kShards = 3;
// The Debian interpreter: its packages (the Prometheus parser) are not in
// every other python3 on the PATH.
constexpr const char* kPython = "/usr/bin/python3";

// One job, "nightly", over every database that does not start with "_", run
// once at start (no scheduler section), into `target`.
std::string write_config(const test::TempDir& dir, const std::string& couch_url, const std::string& target) {
  // Both files have fixed names, so a second call for the same directory replaces the first
  // configuration. The metrics test relies on this to point one job at another cluster.
  dir.write("secrets.yaml", std::string("- name: couch\n  login: ") + kLogin + "\n  pass: " + kPass + "\n");
  return dir.write("config.yaml",
                   "clusters:\n  - name: local\n    url: " + couch_url + "\n" +
                       "db_selectors:\n  - name: all\n    regex: [\".*\"]\n  - name: internal\n    regex: [\"^_\"]\n" +
                       "targets:\n  - name: out\n    type: local\n    value: \"" + target + "\"\n" +
                       "options:\n  - name: default\n    retry_attempts: 0\n" +
                       "jobs:\n  - name: nightly\n    cluster: local\n    target: out\n    secret: couch\n"
                       "    db_selector:\n      - name: all\n      - name: internal\n        operation: exclude\n");
}

// The worker's command for `dir`'s files, after `environment`.
std::string worker(const test::TempDir& dir, const std::string& environment, const std::string& state) {
  // `environment` goes in front of the command as shell assignments, unquoted, so the caller must
  // have quoted its values already. `state` names a directory below `dir`, which lets several
  // workers share the configuration files and still keep their state apart.
  return environment + " DRAVIK_STATE_DIR=" + test::shell_quoted(dir.path() + "/" + state) + " " + test::shell_quoted(DRAVIK_BINARY) + " " +
         test::shell_quoted(dir.path() + "/config.yaml") + " " + test::shell_quoted(dir.path() + "/secrets.yaml");
}

// Log lines without their colour escapes.
std::vector<std::string> plain_lines(const std::string& out) {
  // Only text ended by a newline becomes a line; a last piece without one is not returned.
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The inner loop stops on the letter that ends the escape and the for loop's own ++i steps
    // over it. For "\x1b[32mINFO" it stops at 'm' and the next character read is 'I'.
    if (out[i] == '\x1b') {
      while (i < out.size() && !std::isalpha(static_cast<unsigned char>(out[i]))) ++i;
      continue;
    }
    if (out[i] == '\n') {
      lines.push_back(std::move(line));
      // A moved-from string has an unspecified value, so it is cleared before the next line is
      // collected.
      line.clear();
      continue;
    }
    line += out[i];
  }
  return lines;
}

// The value of `field` in the first line holding `message`, or "".
std::string field_of(const std::vector<std::string>& lines, const std::string& message, const std::string& field) {
  for (const auto& line : lines) {
    if (line.find(message) == std::string::npos) continue;
    // The leading blank and the "=" make this match a whole field name: "shard" is not found
    // inside "my_shard=".
    const std::size_t at = line.find(" " + field + "=");
    if (at == std::string::npos) return "";
    // The 2 covers the blank and the "=". In " shard=0/3 next" the value starts 7 characters after
    // `at` and ends at the next blank, giving "0/3". With no blank after it, the length is huge
    // and substr stops at the end of the line. A quoted value would be cut at its first blank.
    const std::size_t start = at + field.size() + 2;
    return line.substr(start, line.find(' ', start) - start);
  }
  return "";
}

// The shard of each name by the formula docs/scale-out.md gives operators.
std::map<std::string, int> documented_owners(const std::vector<std::string>& names, int count) {
  // Each name is quoted on its own, so "a+b (odd) name" reaches Python as one argument.
  std::string args;
  for (const auto& n : names) args += " " + test::shell_quoted(n);
  // The hash is worked out in Python, apart from the worker's own code, so agreement between the
  // two means something. Python integers do not overflow; the %2**64 after each multiplication
  // gives the wrap-around of an unsigned 64-bit value. With -c, argv[1] is the count and the names
  // start at argv[2].
  const auto r = test::run_command(std::string(kPython) +
                                   " -c 'import sys\nfor n in sys.argv[2:]:\n h=14695981039346656037\n"
                                   " for b in n.encode(): h=((h^b)*1099511628211)%2**64\n"
                                   " print(h%int(sys.argv[1]), n)' " +
                                   std::to_string(count) + args);
  // EXPECT, because ASSERT can only be used in a function that returns void. On a failure the
  // caller gets a map that is too small and its size check stops the test.
  EXPECT_EQ(r.exit_status, 0) << r.err;
  std::map<std::string, int> owners;
  // For "2 a+b (odd) name", >> reads 2, get() takes the one separating blank and getline takes the
  // rest.
  std::istringstream in(r.out);
  std::string name;
  int index = 0;
  // Names hold blanks: each takes the rest of its line.
  while (in >> index && in.get() == ' ' && std::getline(in, name)) owners[name] = index;
  return owners;
}

TEST(ScaleOut, ThreeInstancesIntoOneBucketBackUpEveryDatabaseExactlyOnce) {
  testing::S3rver s3;
  if (s3.port() == 0) GTEST_SKIP() << "s3rver is not installed";
  auto couch = test::PouchdbServer::start();
  if (!couch) GTEST_SKIP() << "pouchdb-server is not installed";
  ASSERT_TRUE(couch->create_admin(kLogin, kPass).ok());
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) {
    names.push_back(fmt::format("tenant-{:02}", i));
    ASSERT_TRUE(couch->create_database(names.back()).ok());
    ASSERT_TRUE(couch->put_document(names.back(), "doc", R"({"tenant":)" + std::to_string(i) + "}").ok());
  }
  // The thirteenth name has blanks, a plus and parentheses, to exercise quoting in the log and the
  // naming of stored objects.
  names.push_back("a+b (odd) name");
  ASSERT_TRUE(couch->create_database(names.back()).ok());
  ASSERT_TRUE(couch->put_document(names.back(), "doc", R"({"odd":true})").ok());

  test::TempDir dir;
  write_config(dir, couch->url(), "s3://backups/{{ job.name }}/");
  // The two /dev/null files keep the AWS settings of the host's user out of the test, and the
  // endpoint sends S3 traffic to the local server. The string serves the workers and the verifier
  // alike.
  const std::string aws = "AWS_ENDPOINT_URL_S3=" + test::shell_quoted(s3.url()) +
                          " AWS_EC2_METADATA_DISABLED=true AWS_ACCESS_KEY_ID=S3RVER AWS_SECRET_ACCESS_KEY=S3RVER "
                          "AWS_REGION=us-east-1 AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null";
  // All three at once, each with its own output; their exit statuses last.
  std::string script;
  for (int i = 0; i < kShards; ++i) {
    // Every instance gets the same count and files but its own index and state directory; index 0
    // runs with "state-0" and writes to "out-0".
    script += worker(dir, aws + fmt::format(" DRAVIK_SHARD_COUNT={} DRAVIK_SHARD_INDEX={}", kShards, i),
                     fmt::format("state-{}", i)) +
              fmt::format(" >{} 2>&1 & p{}=$!; ", test::shell_quoted(dir.path() + fmt::format("/out-{}", i)), i);
  }
  // Waiting for one process ID at a time yields that worker's exit status, so one failure among
  // the three cannot be hidden by the others.
  script += "wait $p0; e0=$?; wait $p1; e1=$?; wait $p2; e2=$?; echo $e0 $e1 $e2";
  const auto ran = test::run_command(script);
  ASSERT_EQ(ran.out, "0 0 0\n") << ran.err;

  const std::map<std::string, int> owners = documented_owners(names, kShards);
  ASSERT_EQ(owners.size(), names.size());
  // A list of shards for each database, not a single number: a database saved by shards 0 and 2,
  // or twice by shard 0, shows up as two entries.
  std::map<std::string, std::vector<int>> backed_up_by;
  std::size_t kept_total = 0;
  for (int i = 0; i < kShards; ++i) {
    SCOPED_TRACE(i);
    const auto lines = plain_lines(test::read_file(dir.path() + fmt::format("/out-{}", i)));
    EXPECT_EQ(field_of(lines, "run started", "shard"), fmt::format("{}/{}", i, kShards));
    // The selected count is taken before sharding, so each instance reports all 13 databases; only
    // the kept counts are split, and they must add up to 13.
    EXPECT_EQ(field_of(lines, "run started", "databases_selected"), std::to_string(names.size()));
    // The "0" in front turns a missing field into 0, where stoul would throw on an empty string. A
    // count of 5 is read as "05", which is still 5.
    kept_total += std::stoul("0" + field_of(lines, "run started", "databases_kept"));
    EXPECT_EQ(field_of(lines, "run finished", "outcome"), "complete");
    for (const auto& line : lines) {
      const std::string marker = "database backup finished task_uuid=";
      if (line.find(marker) == std::string::npos) continue;
      // A name with blanks is quoted (and these names hold no quote).
      std::string name = line.substr(line.find(" database_name=") + 15);
      // For "a+b (odd) name" in quotes the closing quote is at position 15, so 14 characters are
      // taken from position 1. An unquoted name ends at the next blank.
      name = name.front() == '"' ? name.substr(1, name.find('"', 1) - 1) : name.substr(0, name.find(' '));
      backed_up_by[name].push_back(i);
    }
  }
  EXPECT_EQ(kept_total, names.size());
  ASSERT_EQ(backed_up_by.size(), names.size());
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    // Comparing with a list of one checks both the right owner and that no other backup of this
    // database took place.
    EXPECT_EQ(backed_up_by[name], (std::vector<int>{owners.at(name)}));
  }

  // The bucket agrees: each database once, complete, under its owner's shard.
  const auto verified = test::run_command(aws + " " + test::shell_quoted(DRAVIK_VERIFY_BINARY) + " s3://backups/nightly --json");
  ASSERT_EQ(verified.exit_status, 0) << verified.out << verified.err;
  const auto report = nlohmann::json::parse(verified.out);
  // emplace reports false for a database already in the map, so one that the verifier lists twice
  // fails the loop below.
  std::map<std::string, std::string> shard_of;
  for (const auto& db : report["databases"]) {
    EXPECT_EQ(db["verdict"], "ok") << db.dump();
    EXPECT_TRUE(db["run_started"].is_string()) << db.dump();
    EXPECT_TRUE(db["run_ended"].is_string()) << db.dump();
    EXPECT_TRUE(shard_of.emplace(db["database"].get<std::string>(), db["shard"].get<std::string>()).second);
  }
  ASSERT_EQ(shard_of.size(), names.size());
  for (const auto& name : names) EXPECT_EQ(shard_of[name], fmt::format("{}/{}", owners.at(name), kShards)) << name;
}

TEST(ScaleOut, BadShardSettingsStopTheWorkerAtStartNamingTheVariable) {
  test::TempDir dir;
  write_config(dir, "http://127.0.0.1:1", "file://" + dir.path() + "/backup/");
  // Each case pairs the shell assignments with the complete standard error. An index equal to the
  // count is the first one out of range: 3 shards are numbered 0 to 2.
  const struct {
    const char* environment;
    const char* error;
  } cases[] = {
      {"DRAVIK_SHARD_COUNT=3", "Error: DRAVIK_SHARD_COUNT is set but DRAVIK_SHARD_INDEX is not: set both or neither\n"},
      {"DRAVIK_SHARD_INDEX=1", "Error: DRAVIK_SHARD_INDEX is set but DRAVIK_SHARD_COUNT is not: set both or neither\n"},
      {"DRAVIK_SHARD_COUNT=0 DRAVIK_SHARD_INDEX=0",
       "Error: DRAVIK_SHARD_COUNT must be a whole number from 1 to 1024, not \"0\"\n"},
      {"DRAVIK_SHARD_COUNT=2000 DRAVIK_SHARD_INDEX=0",
       "Error: DRAVIK_SHARD_COUNT must be a whole number from 1 to 1024, not \"2000\"\n"},
      {"DRAVIK_SHARD_COUNT=3 DRAVIK_SHARD_INDEX=3",
       "Error: DRAVIK_SHARD_INDEX must be a whole number from 0 to 2 (DRAVIK_SHARD_COUNT is 3), not \"3\"\n"},
      {"DRAVIK_SHARD_COUNT=3 DRAVIK_SHARD_INDEX=dravik-1",
       "Error: DRAVIK_SHARD_INDEX must be a whole number from 0 to 2 (DRAVIK_SHARD_COUNT is 3), not \"dravik-1\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.environment);
    const auto r = test::run_command(worker(dir, c.environment, "state"));
    EXPECT_EQ(r.exit_status, 1);
    // Equality, not a search: the message must be all that is written to standard error.
    EXPECT_EQ(r.err, c.error);
    // Refused before any run: nothing was attempted.
    EXPECT_EQ(r.out.find("run "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("scheduler"), std::string::npos) << r.out;
  }
  // Valid settings pass start-up (the run itself fails on the dead cluster).
  const auto ok = test::run_command(worker(dir, "DRAVIK_SHARD_COUNT=3 DRAVIK_SHARD_INDEX=2", "state"));
  // Status 0 although the backup cannot succeed: the exit status tells whether start-up worked,
  // not how the run went. Index 2 is the highest allowed for a count of 3.
  EXPECT_EQ(ok.exit_status, 0) << ok.err;
}

// Every sample of the file, as the Prometheus client library parses it:
// "name{label=value,...} value" per line, labels sorted.
std::map<std::string, double> parse_metrics(const std::string& path) {
  // Sorting the labels gives each series one fixed key, such as name{job=nightly,state=complete},
  // whatever their order in the file. repr prints enough digits to read back the same double,
  // which the exact timestamp comparisons need.
  const auto r = test::run_command(
      std::string(kPython) +
      " -c 'import sys\nfrom prometheus_client.parser import text_string_to_metric_families as parse\n"
      "for f in parse(open(sys.argv[1]).read()):\n"
      " for s in f.samples:\n"
      "  print(s.name + \"{\" + \",\".join(k+\"=\"+v for k,v in sorted(s.labels.items())) + \"}\", repr(s.value))' " +
      test::shell_quoted(path));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  std::map<std::string, double> samples;
  // Series and value are split at blanks, so label values used in these tests must not hold any.
  std::istringstream in(r.out);
  std::string series;
  double value = 0;
  while (in >> series >> value) EXPECT_TRUE(samples.emplace(series, value).second) << "twice: " << series;
  return samples;
}

TEST(Metrics, AGoodRunThenADeadClusterAsAPrometheusParserReadsThem) {
  // The check asks the same interpreter that parse_metrics runs, so a package installed for
  // another python3 does not count.
  if (test::run_command(std::string(kPython) + " -c 'import prometheus_client'").exit_status != 0) {
    GTEST_SKIP() << "python3-prometheus-client is not installed";
  }
  auto couch = test::PouchdbServer::start();
  if (!couch) GTEST_SKIP() << "pouchdb-server is not installed";
  ASSERT_TRUE(couch->create_admin(kLogin, kPass).ok());
  // Two databases of two documents each: the run must report 2 complete databases and 4 saved
  // documents.
  for (const char* db : {"orders", "users"}) {
    ASSERT_TRUE(couch->create_database(db).ok());
    ASSERT_TRUE(couch->put_document(db, "one", R"({"n":1})").ok());
    ASSERT_TRUE(couch->put_document(db, "two", R"({"n":2})").ok());
  }
  test::TempDir dir;
  // Another job's metrics are already there: they must survive both runs.
  const std::string metrics = dir.write(
      "textfile/dravik.prom",
      "# TYPE dravik_last_run_success gauge\ndravik_last_run_success{job=\"weekly\"} 1\n"
      "# TYPE dravik_last_success_timestamp_seconds gauge\n"
      "dravik_last_success_timestamp_seconds{job=\"weekly\"} 1700000000.5\n");
  const std::string env = "DRAVIK_METRICS_FILE=" + test::shell_quoted(metrics);

  write_config(dir, couch->url(), "file://" + dir.path() + "/backup/");
  const auto good = test::run_command(worker(dir, env, "state"));
  ASSERT_EQ(good.exit_status, 0) << good.err;
  // Not const, because operator[] needs a map it can change: a series that is missing reads as 0
  // and is added.
  auto first = parse_metrics(metrics);
  EXPECT_EQ(first["dravik_last_run_success{job=nightly}"], 1);
  EXPECT_EQ(first["dravik_last_run_databases{job=nightly,state=complete}"], 2);
  EXPECT_EQ(first["dravik_last_run_databases{job=nightly,state=incomplete}"], 0);
  EXPECT_EQ(first["dravik_last_run_documents_saved{job=nightly}"], 4);
  EXPECT_GT(first["dravik_last_run_bytes_written{job=nightly}"], 0);
  const double started = first["dravik_last_run_start_timestamp_seconds{job=nightly}"];
  const double ended = first["dravik_last_run_end_timestamp_seconds{job=nightly}"];
  EXPECT_GT(started, 1.7e9);
  EXPECT_GE(ended, started);
  // The duration and the two timestamps may be rounded separately, hence the 2 ms of tolerance.
  EXPECT_NEAR(first["dravik_last_run_duration_seconds{job=nightly}"], ended - started, 0.002);
  // The time of the last success is exactly the end of the successful run, not its start or the
  // time of writing the file.
  EXPECT_EQ(first["dravik_last_success_timestamp_seconds{job=nightly}"], ended);
  EXPECT_EQ(first["dravik_last_run_success{job=weekly}"], 1);

  // The same job against a dead cluster, from a new process: the last
  // success comes from the file.
  write_config(dir, "http://127.0.0.1:1", "file://" + dir.path() + "/backup/");
  const auto dead = test::run_command(worker(dir, env, "state"));
  ASSERT_EQ(dead.exit_status, 0) << dead.err;
  auto second = parse_metrics(metrics);
  EXPECT_EQ(second["dravik_last_run_success{job=nightly}"], 0);
  // The second process never saw the good run, so this value can only match if it was read from
  // the file before the file was rewritten.
  EXPECT_EQ(second["dravik_last_success_timestamp_seconds{job=nightly}"], ended);
  EXPECT_GE(second["dravik_last_run_start_timestamp_seconds{job=nightly}"], ended);
  EXPECT_EQ(second["dravik_last_run_databases{job=nightly,state=complete}"], 0);
  EXPECT_EQ(second["dravik_last_run_success{job=weekly}"], 1);
  // 1700000000.5 is exact in a double, so it can be compared for equality.
  EXPECT_EQ(second["dravik_last_success_timestamp_seconds{job=weekly}"], 1700000000.5);
  // The failed run replaces the series of "nightly"; a series added beside them would change the
  // count.
  EXPECT_EQ(second.size(), first.size());
}

}  // namespace
}  // namespace dravik
