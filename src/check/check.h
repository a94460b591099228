// A configuration checked as a run would check it, without waiting for a
// timer: what dravik-check prints. Every finding names where it is (a key
// path such as "scheduler/nightly/value"), what is wrong and how to fix it.
//
// Errors are what would make a run fail or a job be skipped; warnings are
// what runs but is likely not meant (an unknown key far from any known one,
// a scheduled full backup that replaces its only copy on every run).
//
// The pure checks below take loaded values and are safe from any thread;
// async_check_configuration reads the two files, resolves the AWS
// credential chain when a job writes to S3 and, with `connect`, asks the
// clusters and buckets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.h"
#include "scheduler/cron.h"
#include "template/engine.h"

namespace dravik::check {

enum class Severity { Error, Warning };

struct Finding {
  Severity severity = Severity::Error;
  std::string where;    ///< key path, or the file for a load failure
  std::string message;  ///< what is wrong and how to fix it
  bool operator==(const Finding&) const = default;
};

/// What a job would do, as far as the check can tell.
struct JobPlan {
  std::string job;
  std::string timer;                       ///< "OnCalendar \"0 0 2 * * *\"" and the like
  std::vector<std::string> next_firings;   ///< up to three, "Tue 2025-01-07 02:00:00 UTC"
  std::optional<std::vector<std::string>> databases;  ///< the selection, with --connect
  std::vector<std::pair<std::string, std::string>> destinations;  ///< database, where its objects go
  /// For an S3 target: the source of the AWS credential chain that answered
  /// (AwsCredentialProvider::resolve, never a key); empty for other targets.
  std::string credentials;
};

struct Report {
  std::vector<Finding> findings;
  std::vector<JobPlan> jobs;
  std::size_t errors() const;
  std::size_t warnings() const;
};

/// The database name used to render targets and selectors when the cluster
/// is not asked.
inline constexpr std::string_view kSampleDatabase = "sample-db";

/// The key prefix `--connect` lists in each S3 bucket: no run writes there,
/// so the answer is empty and nothing is written.
inline constexpr std::string_view kBucketProbePrefix = "dravik-check-probe/";

/// The scheduler entry `name` checked strictly: a value its type cannot read
/// is an error (the worker only warns and skips the job), with a hint for
/// the usual slips (a 5-field cron, 0 for Sunday, systemd calendar syntax, a
/// duration under OnCalendar, several duration pairs, a missing unit).
std::optional<Finding> check_timer(const std::string& name, const Scheduler& entry);

/// Keys of the document the configuration does not read, with "did you
/// mean" for near misses. A near miss is an error (the setting it was meant
/// to be is silently left at its default); any other unknown key a warning.
/// `yaml` is the document's text; a text that is no YAML gives nothing (the
/// loader reports it).
std::vector<Finding> check_unknown_keys(const std::string& yaml);

/// A hint for a load error: an unquoted value starting with "*" is read by
/// YAML as an alias. Empty when no line of `yaml` looks like one.
std::string load_error_hint(const std::string& yaml);

/// The target value checked as a URL without asking the network: s3://bucket
/// or file:///absolute/path; a plain path is an error naming the file:// form.
/// For a file target, the nearest existing directory must be writable.
std::optional<Finding> check_target_url(const std::string& name, const Target& target);

/// The next `count` firings of `entry` after `now` (a boot timer fires once,
/// `now` being the start), as "Tue 2025-01-07 02:00:00 UTC".
std::vector<std::string> next_firings(const Scheduler& entry, UtcInstant now, std::size_t count);

/// Everything above over the two files, and the AWS credential chain once,
/// as a run would resolve it, when a job writes to S3: the source that
/// answered goes into each such job's plan, and a chain that finds nothing
/// is an error of each S3 target naming what it tried. It fails at once,
/// without the worker's waits. With `connect`, also GET /_all_dbs with each
/// job's login and, in each S3 bucket, a listing of kBucketProbePrefix (a
/// missing bucket, a wrong key or a refused read is an error; no HEAD, which
/// answers a refusal without saying why).
boost::asio::awaitable<Report> async_check_configuration(std::string config_path, std::string secrets_path,
                                                         bool connect);

/// The report as printed: one block per job, then the findings, then a
/// count line.
std::string format_report(const Report& report);

}  // namespace dravik::check
