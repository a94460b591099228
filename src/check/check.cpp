/*
 * Checks a configuration ahead of a real run and gathers the outcome in a report of job plans and
 * findings. async_check_configuration reads the text, walks its keys, loads secrets and
 * configuration, then checks timers, targets and jobs in that order; a failed load ends it early
 * with what was found so far. The later checks append findings instead of stopping, so one slip
 * does not hide the next. One pinned instant feeds both the template engine and the lists of
 * firings. With `connect` it also asks clusters for their databases and probes S3 targets by
 * listing. format_report turns the result into text.
 */
#include "check/check.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include "couch/discovery.h"
#include "couch/request.h"
#include "util/duration.h"
#include "scheduler/scheduler.h"
#include "scheduler/text.h"
#include "target/aws_config.h"
#include "target/aws_credentials.h"
#include "target/cloud_error.h"
#include "target/object_store.h"
#include "task/selection.h"
#include "util/percent.h"
#include "util/read_file.h"
#include "util/text.h"
#include "util/url.h"

namespace dravik::check {

namespace asio = boost::asio;
// Values are trimmed as the scheduler trims them.
using scheduler_text::trim;

namespace {

// Databases shown per job with --connect; the rest are counted.
constexpr std::size_t kShownDestinations = 10;
// Firings shown per job.
constexpr std::size_t kShownFirings = 3;
// How far apart the two renders lie that tell a target that changes from
// run to run from one that does not: over a day, an hour and a minute, so
// a date, an hour or a minute in the template each make them differ.
constexpr auto kRenderApart = std::chrono::hours(25) + std::chrono::minutes(1) + std::chrono::seconds(1);

// The key paths of everything the configuration reads; "*" is any entry of
// a named list.
const std::map<std::string, std::set<std::string>>& known_keys() {
  // A key missing from its set is reported as unknown even if the loader reads it, so a new
  // setting has to be added here too. A path without an entry is not descended into: a mapping
  // found there is accepted with no check of its keys.
  static const std::map<std::string, std::set<std::string>> kKeys = {
      {"", {"macros", "clusters", "db_selectors", "partition_selectors", "targets", "scheduler", "jobs", "options",
            "general", "telemetry", "predictors"}},
      {"macros/*", {"name", "value"}},
      {"clusters/*", {"name", "url"}},
      {"db_selectors/*", {"name", "regex"}},
      {"partition_selectors/*", {"name", "regex"}},
      {"targets/*", {"name", "type", "value"}},
      {"scheduler/*", {"name", "type", "value", "RandomizedDelaySec"}},
      {"jobs/*", {"name", "scheduler", "cluster", "db_selector", "partition_selector", "priority", "secret", "target",
                  "options", "enabled", "compression", "predictor", "concurrency", "workers"}},
      {"jobs/*/db_selector/*", {"name", "operation"}},
      {"jobs/*/partition_selector/*", {"name", "operation"}},
      {"options/*", {"name", "backup_all_docs_revision", "compression", "concurrency", "workers", "connect_timeout",
                     "request_timeout", "retry_attempts", "sort_database", "sort_order", "progress_interval",
                     "max_response_bytes", "attachments", "incremental", "full_every"}},
      {"predictors/*", {"name", "target_non_deleted", "initial_delta", "min_limit", "max_limit", "alpha"}},
      {"general", {"max_jobs", "keep_history", "run_log_retention_days"}},
      {"telemetry", {"log_target", "log_targets", "error_level", "loggers", "tracing"}},
      {"telemetry/log_targets/*", {"target", "level"}},
      {"telemetry/loggers/*", {"name", "type", "url"}},
      {"telemetry/tracing/*", {"name", "type", "url"}},
  };
  return kKeys;
}

// Counts the single-character insertions, deletions and replacements that turn `a` into `b`,
// ignoring case. It keeps one row of the usual table, so memory grows with `b` alone. For "nme"
// and "name" the answer is 1, the inserted "a"; for "Name" and "name" it is 0.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  // Row zero: an empty prefix of `a` becomes the first j characters of `b` by j insertions.
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Holds the cell up and to the left, which the write to row[0] below would otherwise destroy.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                        std::tolower(static_cast<unsigned char>(b[j - 1]));
      // At this point row[j] is still the previous row's value (a deletion), row[j - 1] is already
      // this row's (an insertion), and `diagonal` stands for a replacement, free when the
      // characters match.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      // The value from before the overwrite becomes the next column's diagonal; taking row[j] here
      // instead would mix two rows.
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The known key `key` was most likely meant as, if any is near enough.
std::optional<std::string> near_miss(const std::string& key, const std::set<std::string>& known) {
  // Short keys get one edit, longer ones two, since two edits on a four-letter word could reach
  // almost any other. So "regx" still finds "regex" at distance 1.
  const std::size_t allowed = key.size() <= 4 ? 1 : 2;
  std::optional<std::string> best;
  // Starting one above the limit makes the strict comparison below enforce it: with 2 edits
  // allowed, a candidate at 3 is not below 3 and is passed over.
  std::size_t best_distance = allowed + 1;
  for (const auto& candidate : known) {
    const std::size_t d = edit_distance(key, candidate);
    // On a tie the earlier candidate stays, and the set is sorted, so the suggestion is the same
    // from run to run.
    if (d < best_distance) {
      best = candidate;
      best_distance = d;
    }
  }
  return best;
}

// The schema path of a child: entries of a named list all share "*".
std::string child_schema(const std::string& schema, const std::string& key) {
  // The root has an empty schema path, so its children get the bare key; a leading slash would
  // miss the entries of known_keys.
  return schema.empty() ? key : schema + "/" + key;
}

// Declared ahead because walk_mapping and walk_value call each other, one level of the document at
// a time.
void walk_mapping(const YAML::Node& node, const std::string& schema, const std::string& where,
                  std::vector<Finding>& out);

void walk_value(const YAML::Node& node, const std::string& schema, const std::string& where,
                std::vector<Finding>& out) {
  if (node.IsMap() && known_keys().contains(schema)) {
    walk_mapping(node, schema, where, out);
  } else if (node.IsSequence() && known_keys().contains(schema + "/*")) {
    std::size_t index = 0;
    for (const auto& item : node) {
      // An entry without a scalar name is shown by its position from 0, such as "targets/2". The
      // index advances for named entries too, so it stays the true position.
      std::string label = std::to_string(index++);
      if (item.IsMap() && item["name"] && item["name"].IsScalar()) label = item["name"].Scalar();
      walk_value(item, schema + "/*", where + "/" + label, out);
    }
  }
}

// Compares the keys of one mapping with those known for its schema path. Known keys are followed
// into their values; an unknown key gives one finding, and nothing beneath it is looked at.
void walk_mapping(const YAML::Node& node, const std::string& schema, const std::string& where,
                  std::vector<Finding>& out) {
  // at() throws for a path without an entry, so callers must have checked it; walk_value does so,
  // and the root's empty path is in the table.
  const auto& known = known_keys().at(schema);
  for (const auto& entry : node) {
    if (!entry.first.IsScalar()) continue;
    const std::string key = entry.first.Scalar();
    const std::string path = where.empty() ? key : where + "/" + key;
    if (known.contains(key)) {
      walk_value(entry.second, child_schema(schema, key), path, out);
      continue;
    }
    // Shown for scalars alone, so that the reader sees which setting has no effect; a list or
    // mapping would not fit in one line.
    const std::string value =
        entry.second.IsScalar() ? fmt::format(" (value \"{}\")", printable(entry.second.Scalar())) : "";
    // A near miss is an error, because the setting that was meant silently keeps its default. A
    // key that resembles none may be a deliberate extra, so it is a warning with the list of known
    // keys.
    if (auto meant = near_miss(key, known)) {
      out.push_back({Severity::Error, path,
                     fmt::format("unknown key `{}`{} is ignored, so `{}` keeps its default: did you mean `{}`?",
                                 printable(key), value, *meant, *meant)});
    } else {
      out.push_back({Severity::Warning, path,
                     fmt::format("unknown key `{}`{} is ignored; known keys here: {}", printable(key), value,
                                 fmt::join(known, ", "))});
    }
  }
}

// Splits on runs of white space, so leading, trailing and doubled blanks give no empty fields: " 0
// 2 * " yields three. The field counts in calendar_hint and duration_hint rely on that.
std::vector<std::string> split_blanks(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    const std::size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

// Whether a cron field names the number `n` on its own (in a list, a range
// or before a step).
bool field_has_number(std::string_view field, std::string_view n) {
  std::size_t start = 0;
  // The loop runs one step past the end so that the last piece is compared as well. "1-5,0" is cut
  // into 1, 5 and 0 and so names 0, while "10" is one piece and does not.
  for (std::size_t i = 0; i <= field.size(); ++i) {
    if (i == field.size() || field[i] == ',' || field[i] == '-' || field[i] == '/') {
      if (field.substr(start, i - start) == n) return true;
      start = i + 1;
    }
  }
  return false;
}

// Picks one piece of advice for a value that parse_cron has refused. The tests go from the most
// specific mistake to the general one and the first match wins, so their order decides what the
// user reads. The text starts with "; " because check_timer appends it to its own message.
std::string calendar_hint(const std::string& value) {
  const auto fields = split_blanks(value);
  // A valid duration means that the value is fine and the timer's type is the slip.
  if (parse_duration_secs(value)) return "; a duration belongs to a timer of type OnBootSec or OnUnitActiveSec";
  for (std::string_view word : {"hourly", "daily", "weekly", "monthly", "yearly"}) {
    if (value == word) return fmt::format("; write \"@{}\"", word);
  }
  // systemd's OnCalendar= form: "*-*-* 02:00:00", "Mon *-*-* 02:00".
  if (value.find(':') != std::string::npos || value.find("*-") != std::string::npos) {
    return "; systemd calendar syntax is not read here: write six fields, seconds first (second minute hour "
           "day-of-month month day-of-week), such as \"0 0 2 * * *\" for 02:00 UTC every day";
  }
  if (fields.size() == 5) {
    // With seconds put in front, "0 2 * * *" becomes "0 0 2 * * *", which keeps the meaning of the
    // five-field form.
    return fmt::format("; this is a 5-field cron, but the first field is seconds here: write \"0 {}\"", value);
  }
  // The sixth field, at index 5, is the day of the week. The size test comes first because the
  // index would otherwise run past the end of a shorter value.
  if (fields.size() >= 6 && field_has_number(fields[5], "0")) {
    return "; weekdays run from 1 to 7 with 1 = Sunday: write 1 or sun for Sunday";
  }
  return "; write six fields, seconds first, such as \"0 0 2 * * *\"";
}

// The counterpart of calendar_hint for values that parse_duration_secs has refused, again with the
// first match winning and a leading "; ".
std::string duration_hint(const std::string& value) {
  if (parse_cron(value)) return "; this is a cron expression: give the timer the type OnCalendar";
  const auto fields = split_blanks(value);
  // Recognises a sum such as "1h 30min": the first field and the text from the second field on
  // must each be a duration. With three parts the remainder "30min 10s" does not parse alone, so
  // the general advice below is given.
  if (fields.size() > 1 && parse_duration_secs(fields[0]) && parse_duration_secs(value.substr(value.find(fields[1])))) {
    return "; one number and one unit only: write the sum in one unit, such as \"90min\" for \"1h 30min\"";
  }
  // Digits and dots alone mean that the unit was left out, so "90" is answered with "90s". An
  // empty value also has no other character, hence the separate test for it.
  if (!value.empty() && value.find_first_not_of("0123456789.") == std::string::npos) {
    return fmt::format("; add a unit: \"{}s\" for seconds (units: s, m, min, h, d, w, ms, us)", value);
  }
  return "; write one number and one unit, such as \"30min\" (units: s, m, min, h, d, w, ms, us)";
}

// Puts the weekday before the formatted time, so that a wrong day-of-week field shows at a glance.
std::string weekday_line(UtcInstant instant) {
  const auto day = std::chrono::floor<std::chrono::days>(instant);
  static constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  // c_encoding counts from 0 for Sunday to 6 for Saturday, which is the order of the table above;
  // cron fields here count from 1 instead.
  const unsigned weekday = std::chrono::weekday(std::chrono::sys_days(day)).c_encoding();
  return fmt::format("{} {}", kWeekdays[weekday], format_utc_instant(instant));
}

// Tells whether the path could be created, without creating it: climbs to the nearest existing
// ancestor and tests that. If only /backup exists, "/backup/a/b" is judged by /backup. `existing`
// is set on failure too, because the caller names it in its message.
bool writable_directory_above(const std::filesystem::path& path, std::filesystem::path& existing) {
  std::error_code ec;
  existing = path;
  while (!existing.empty() && !std::filesystem::exists(existing, ec)) {
    // The root is its own parent; without this stop the loop would not end if even the root could
    // not be examined.
    if (existing == existing.parent_path()) break;
    existing = existing.parent_path();
  }
  // Making an entry in a directory takes both write and search permission. An ancestor that is a
  // plain file fails the first test, as nothing can be created below it.
  return std::filesystem::is_directory(existing, ec) && ::access(existing.c_str(), W_OK | X_OK) == 0;
}

// A clock that always reads one instant: renders the target as a run at
// that time would.
class PinnedClock final : public Clock {
 public:
  // The instant is fixed for the object's life, so a second moment takes a second clock and an
  // engine built on it, as check_job does. Sleeps return at once and the monotonic time stands
  // still, so this clock is no use for timeouts.
  explicit PinnedClock(Timestamp at) : at_(at) {}
  Timestamp utc_now() override { return at_; }
  std::chrono::steady_clock::time_point monotonic_now() override { return {}; }
  asio::awaitable<void> async_sleep_for(std::chrono::nanoseconds) override { co_return; }

 private:
  Timestamp at_;
};

// Renders the target template of the job for one database. The database's name is percent-encoded
// and laid over the job's context as `database.name`, so the context itself carries nothing of a
// particular database.
Result<std::string> render_target(const TemplateEngine& engine, const JobEntries& entries, const std::string& db) {
  nlohmann::json overlay = nlohmann::json::object();
  overlay["database"] = nlohmann::json::object({{"name", percent_encode(db)}});
  return engine.render_layered("target/" + entries.job->target, prepare_template_context(entries), overlay);
}

// How to fix the usual slips in a selector pattern, by RE2's error code.
std::string regex_hint(RE2::ErrorCode code) {
  switch (code) {
    case RE2::ErrorMissingBracket:
      return "close the [...] class, or write \\[ for a literal [";
    case RE2::ErrorMissingParen:
    case RE2::ErrorUnexpectedParen:
      return "balance the parentheses, or write \\( and \\) for literal ones";
    case RE2::ErrorRepeatArgument:
      return "a *, + or ? repeats what comes before it: write .* for any text (a shell glob's * is .* here)";
    case RE2::ErrorRepeatOp:
    case RE2::ErrorRepeatSize:
      return "write one repetition operator after a character or group, such as a+ or (ab){2,5}";
    case RE2::ErrorBadEscape:
      return "escape only punctuation with \\, and write \\\\ for a backslash";
    case RE2::ErrorBadPerlOp:
    case RE2::ErrorBadNamedCapture:
      return "RE2 has no look-ahead or look-behind: keep the databases with one selector and drop some with an "
             "exclude selector";
    default:
      return "write an RE2 pattern (https://github.com/google/re2/wiki/Syntax)";
  }
}

// The first pattern of the selector that is not a regular expression as
// written (a pattern with a template is checked rendered, below), or nothing.
std::optional<Finding> check_patterns(const std::string& job, const std::string& selector_name,
                                      const Selector& selector) {
  RE2::Options options;
  // RE2 would otherwise write its own line to the error log for each bad pattern, besides the
  // finding made here.
  options.set_log_errors(false);
  for (std::size_t i = 0; i < selector.regex.size(); ++i) {
    const std::string& pattern = selector.regex[i];
    // A template is no regular expression until it is rendered; check_job has db_matches_selector
    // render it against the sample database.
    if (pattern.find("{{") != std::string::npos) continue;
    const RE2 re(pattern, options);
    if (re.ok()) continue;
    // Patterns are counted from 1 for the reader, so the entry at index 0 is "pattern 1".
    return Finding{Severity::Error, fmt::format("db_selectors/{}/regex", selector_name),
                   fmt::format("job '{}': pattern {} \"{}\" is not a regular expression ({}): {}", job, i + 1,
                               printable(pattern), printable(re.error()), regex_hint(re.error_code()))};
  }
  return std::nullopt;
}

std::string timer_text(const Scheduler& entry) {
  return fmt::format("{} \"{}\"", entry.type, printable(entry.value));
}

// Checks one job offline and fills its plan: timer, next firings, selectors and a destination for
// the sample database. Problems go to `findings`, and the plan keeps what was settled before them.
// An unresolvable job or a target that does not render ends the check of this job alone.
void check_job(const Config& config, const Secrets& secrets, const std::string& name, const TemplateEngine& engine,
               const Config& pinned_config, std::vector<Finding>& findings, JobPlan& plan, UtcInstant now) {
  auto entries = resolve_job(config, name);
  if (!entries) {
    findings.push_back({Severity::Error, "jobs/" + name, entries.error().message()});
    return;
  }
  const Job& job = *entries->job;
  const Scheduler* timer = config.scheduler.get(job.scheduler);
  if (timer != nullptr) {
    // Filled in even when the timer's value is bad, so that the report shows it; next_firings
    // gives an empty list for such a value.
    plan.timer = timer_text(*timer);
    plan.next_firings = next_firings(*timer, now, kShownFirings);
  }
  if (!job.enabled) plan.timer += " (disabled: the worker never fires it)";

  const nlohmann::json context = selection_context(*entries);
  for (const auto& [selector_name, ref] : job.db_selector) {
    const Selector* selector = config.db_selectors.get(selector_name);
    if (selector == nullptr) continue;  // the loader's cross-check reported it
    if (auto finding = check_patterns(name, selector_name, *selector)) {
      findings.push_back(std::move(*finding));
      // Matching a selector already known to be broken would report the same pattern a second
      // time.
      continue;
    }
    // Only a failure counts here. Whether the sample name matches says nothing about the cluster's
    // real databases, so a plain "no" is not reported.
    auto matched = db_matches_selector(std::string(kSampleDatabase), selector_name, selector->regex, context, engine);
    if (!matched) {
      findings.push_back({Severity::Error, fmt::format("db_selectors/{}/regex", selector_name),
                          fmt::format("job '{}': {}", name, matched.error().chain_text(": "))});
    }
  }

  auto rendered = render_target(engine, *entries, std::string(kSampleDatabase));
  if (!rendered) {
    findings.push_back(
        {Severity::Error, fmt::format("targets/{}/value", job.target),
         fmt::format("job '{}': the target does not render ({}); a run would write to the root of the destination "
                     "instead",
                     name, rendered.error().chain_text(": "))});
    return;
  }
  plan.destinations.emplace_back(std::string(kSampleDatabase), *rendered);

  // A scheduled full backup into one fixed folder replaces its only copy;
  // incremental layers each get a folder of their own.
  const OptionProfile* options = config.options.get(job.options);
  // Options that cannot be found count as not incremental, so the warning about a fixed folder
  // still applies.
  const bool layered = options != nullptr && options->incremental;
  // A timer of type OnBootSec is left out because it fires once after a start and does not repeat
  // on a schedule.
  if (!layered && timer != nullptr && job.enabled &&
      (timer->type == "OnCalendar" || timer->type == "OnUnitActiveSec")) {
    // The same configuration rendered 25 h 1 min 1 s later. From 23:59:30 on 5 January that is
    // 01:00:31 on 7 January, so date, hour and minute have all moved. If this second engine or
    // render fails, no warning is given, since nothing was compared.
    auto later_engine = build_template_engine(pinned_config, std::make_shared<PinnedClock>(now + kRenderApart));
    if (later_engine) {
      auto later = render_target(**later_engine, *entries, std::string(kSampleDatabase));
      if (later && *later == *rendered) {
        // fmt reads a doubled brace as one literal brace, so the four braces in the text come out
        // as the two that a template needs.
        findings.push_back(
            {Severity::Warning, fmt::format("targets/{}/value", job.target),
             fmt::format("job '{}' runs on a schedule and its target renders the same folder on every run ({}): each "
                         "run replaces the only copy, and a run that fails part-way leaves no complete backup; put "
                         "the day in the target, such as {{{{ now() | date(format=\"%Y-%m-%d\") }}}}, or set incremental: true "
                         "in the job's options",
                         name, printable(*rendered))});
      }
    }
  }
  (void)secrets;
}

// Asks the job's cluster for its databases and replaces the sample destination in the plan with
// real ones. It has to run after check_job, which has already reported a job that does not
// resolve; that case returns here without a second finding.
asio::awaitable<void> async_connect_job(const Config& config, const Secrets& secrets, const std::string& name,
                                        const TemplateEngine& engine, std::shared_ptr<Clock> clock,
                                        std::vector<Finding>& findings, JobPlan& plan) {
  auto entries = resolve_job(config, name);
  if (!entries) co_return;
  const Job& job = *entries->job;
  const OptionProfile* options = config.options.get(job.options);
  if (options == nullptr) co_return;
  std::optional<Secret> secret;
  if (job.secret) {
    // A name that the secrets do not hold leaves `secret` empty, and the request is then set up
    // without a login.
    if (const Secret* found = secrets.get(*job.secret)) secret = *found;
  }
  // Asked once: an operator at the terminal wants the answer now, not after
  // the run's back-off over every retry.
  OptionProfile once = *options;
  // Changed on a copy, so the job's own options keep their retries.
  once.retry_attempts = 0;
  auto request = RequestConfig::from_cluster(*entries->cluster, once, secret, clock);
  if (!request) {
    findings.push_back({Severity::Error, "clusters/" + job.cluster, request.error().chain_text(": ")});
    co_return;
  }
  auto all = co_await get_database_list(*request);
  if (!all) {
    // Nothing answered: the address is the likely slip, not the login.
    const bool unreachable = all.error().kind() == ErrorKind::Io || all.error().kind() == ErrorKind::Timeout;
    findings.push_back({Severity::Error, "clusters/" + job.cluster,
                        fmt::format("job '{}': GET /_all_dbs{}: {}{}", name,
                                    secret ? fmt::format(" as '{}'", printable(secret->login)) : std::string(),
                                    all.error().chain_text(": "),
                                    unreachable ? fmt::format("; check the host and port of clusters/{}/url and that "
                                                              "CouchDB listens there",
                                                              printable(job.cluster))
                                                : std::string())});
    co_return;
  }
  // Applies the job's selectors to the cluster's answer, so the list shown is chosen by selection
  // code and not by a rule of this check.
  auto kept = list_databases_for_backup(config, *entries, *all, engine);
  if (!kept) {
    findings.push_back({Severity::Error, "jobs/" + name + "/db_selector", kept.error().chain_text(": ")});
    co_return;
  }
  if (kept->empty()) {
    findings.push_back({Severity::Error, "jobs/" + name + "/db_selector",
                        fmt::format("job '{}' selects none of the cluster's {} databases: a run backs up nothing",
                                    name, all->size())});
  }
  // Set even when nothing was selected: an empty list prints as "databases (0)", while an unset
  // one prints as not asked.
  plan.databases = *kept;
  plan.destinations.clear();
  for (std::size_t i = 0; i < kept->size() && i < kShownDestinations; ++i) {
    auto rendered = render_target(engine, *entries, (*kept)[i]);
    // A database whose target does not render is left out of the destinations; format_report then
    // counts it among the "more databases".
    if (rendered) plan.destinations.emplace_back((*kept)[i], *rendered);
  }
}

// Asked for the whole program: the chain does not depend on the bucket.
// Nothing found is an error for each S3 target, as each would fail its run.
asio::awaitable<std::string> async_check_credentials(const Config& config, const std::vector<std::string>& s3_targets,
                                                     std::vector<Finding>& findings) {
  // With FailFast the lookup is meant for someone waiting at a terminal, like the single attempt
  // in async_connect_job.
  const AwsCredentialProvider provider(system_clock(), CredentialWaits::FailFast);
  auto resolved = co_await provider.resolve();
  if (resolved) {
    // Another source answered, so a run works, but likely not as meant.
    const auto named = aws::env("AWS_PROFILE");
    if (named && aws::load_config_files().profile(*named) == nullptr) {
      findings.push_back({Severity::Warning, "AWS_PROFILE",
                          fmt::format("AWS_PROFILE names profile {}, which neither {} nor {} has, so the credentials "
                                      "come from {} instead: correct the name, or unset AWS_PROFILE",
                                      printable(*named), printable(aws::config_file_path()),
                                      printable(aws::credentials_file_path()), resolved->source)});
    }
    co_return std::move(resolved->source);
  }
  for (const auto& name : s3_targets) {
    // The lookup of the target cannot come back empty: the caller put only names into `s3_targets`
    // that it had found in this configuration.
    findings.push_back({Severity::Error, "targets/" + name + "/value",
                        fmt::format("{}; a run could not sign its requests to {} (for the service, AWS settings go "
                                    "in /etc/default/dravik)",
                                    printable(resolved.error().chain_text(": ")),
                                    printable(target_url_of(config.targets.get(name)->value)))});
  }
  // An empty source tells the caller that no credentials were found; it then skips the bucket
  // probes and marks the affected jobs.
  co_return std::string();
}

// Opens the store of one S3 target and lists it under the probe prefix, adding at most one
// finding. Nothing is written to the bucket.
asio::awaitable<void> async_connect_bucket(const ObjectStoreFactory& stores, const std::string& name,
                                           const Target& target, std::vector<Finding>& findings) {
  auto opened = co_await stores.async_open(target.value);
  if (!opened) {
    findings.push_back({Severity::Error, "targets/" + name + "/value", opened.error().chain_text(": ")});
    co_return;
  }
  // An empty listing under a prefix nobody writes proves that the bucket
  // exists and answers to these credentials, without writing anything; it
  // is also the request verify and restore begin with.
  auto listed = co_await opened->store().async_list(std::string(kBucketProbePrefix));
  // An empty listing is a success too; what it contains does not matter.
  if (listed) co_return;
  // S3's code and message, not its XML; the fix depends on the code.
  const std::string said = clean_cloud_error_message(listed.error());
  const std::string bucket = printable(target_url_of(target.value));
  std::string fix;
  // The specific codes are tested before the general test for a fatal error, so that a code which
  // is also fatal keeps its more exact advice. For any other failure `fix` stays empty and the
  // service's message stands alone.
  if (said.starts_with("NoSuchBucket")) {
    fix = fmt::format("; the bucket of {} does not exist: create it, or correct its name in targets/{}/value", bucket,
                      printable(name));
  } else if (said.starts_with("InvalidAccessKeyId") || said.starts_with("SignatureDoesNotMatch")) {
    fix = "; the credentials shown for the job are not the bucket's: correct the key of that source";
  } else if (is_fatal_cloud_error(listed.error())) {
    fix = fmt::format("; the credentials may not list {}: a run needs s3:ListBucket and s3:PutObject there", bucket);
  }
  findings.push_back({Severity::Error, "targets/" + name + "/value",
                      fmt::format("listing {}/{}: {}{}", bucket, kBucketProbePrefix, printable(said), fix)});
}

}  // namespace

std::size_t Report::errors() const {
  return static_cast<std::size_t>(
      std::count_if(findings.begin(), findings.end(), [](const Finding& f) { return f.severity == Severity::Error; }));
}

// Whatever is not an error counts as a warning, the same split by which format_report labels its
// lines.
std::size_t Report::warnings() const { return findings.size() - errors(); }

// Returns nothing when the scheduler entry can be used. The caller treats only such timers as able
// to fire, so a finding here can also lead to the one about no schedulable job.
std::optional<Finding> check_timer(const std::string& name, const Scheduler& entry) {
  const std::string where = "scheduler/" + name + "/value";
  const std::string value = std::string(trim(entry.value));
  if (entry.type == "OnCalendar") {
    auto parsed = parse_cron(value);
    if (parsed) return std::nullopt;
    return Finding{Severity::Error, where,
                   fmt::format("OnCalendar value \"{}\" is not a cron expression ({}){}", printable(value),
                               parsed.error().message(), calendar_hint(value))};
  }
  if (entry.type == "OnBootSec" || entry.type == "OnUnitActiveSec") {
    if (parse_duration_secs(value)) return std::nullopt;
    return Finding{Severity::Error, where,
                   fmt::format("{} value \"{}\" is not a duration{}", entry.type, printable(value), duration_hint(value))};
  }
  // Reached for a type that is none of the three; the finding therefore points at the entry's type
  // and not at its value.
  return Finding{Severity::Error, "scheduler/" + name + "/type",
                 fmt::format("type \"{}\" is not a timer: write OnCalendar, OnBootSec or OnUnitActiveSec",
                             printable(entry.type))};
}

// Reads the raw text rather than the loaded configuration, because the loader ignores unknown keys
// and they can no longer be seen afterwards. A document whose root is not a mapping gives no
// findings here.
std::vector<Finding> check_unknown_keys(const std::string& yaml) {
  std::vector<Finding> out;
  try {
    const YAML::Node root = YAML::Load(yaml);
    if (root.IsMap()) walk_mapping(root, "", "", out);
  } catch (const YAML::Exception&) {
    // Not YAML: the loader says so, with the position.
  }
  return out;
}

// Explains a failed load when an unquoted value starts with "*", a common slip with patterns. It
// searches the text line by line, since a document that did not load offers no tree to inspect,
// and returns an empty string when no line fits. The result is appended to the loader's message.
std::string load_error_hint(const std::string& yaml) {
  std::size_t start = 0;
  while (start < yaml.size()) {
    std::size_t end = yaml.find('\n', start);
    if (end == std::string::npos) end = yaml.size();
    const std::string_view line(yaml.data() + start, end - start);
    const std::size_t colon = line.find(": *");
    // A "#" ahead of the colon means that the pair stands in a comment. With no "#" at all, find
    // returns npos, the largest value, so the comparison holds.
    if (colon != std::string_view::npos && line.find('#') > colon) {
      const std::string_view key = trim(line.substr(0, colon));
      // A list item's dash is cut from the key: "- regex: *foo" is quoted back as regex: "*foo".
      return fmt::format(
          "; the value of `{}` starts with *, which YAML reads as an alias: quote it, such as {}: \"{}\"",
          printable(key.starts_with("- ") ? key.substr(2) : key), printable(key.starts_with("- ") ? key.substr(2) : key),
          printable(trim(line.substr(colon + 2))));
    }
    // Skips the newline. After a last line without one, `start` passes the end and the loop stops.
    start = end + 1;
  }
  return "";
}

// Judges a target by its URL part without any network access and returns the first problem, or
// nothing. For S3 only the presence of a bucket name is checked here; async_connect_bucket asks
// whether it exists.
std::optional<Finding> check_target_url(const std::string& name, const Target& target) {
  const std::string where = "targets/" + name + "/value";
  const std::string url_text = target_url_of(target.value);
  const auto fail = [&](std::string message) { return Finding{Severity::Error, where, std::move(message)}; };
  if (url_text.starts_with("/")) {
    return fail(fmt::format("\"{}\" is a plain path, not a target URL: write file://{}", printable(target.value),
                            printable(target.value)));
  }
  auto url = parse_url(url_text);
  if (!url) {
    return fail(fmt::format("\"{}\" is not a URL ({}): write s3://bucket/prefix or file:///absolute/path, with any "
                            "template after the bucket or directory",
                            printable(target.value), url.error().message()));
  }
  if (url->scheme() == "s3") {
    if (!url->host() || url->host()->empty()) {
      return fail(fmt::format("\"{}\" names no bucket: write s3://<bucket>/<prefix>", printable(target.value)));
    }
    return std::nullopt;
  }
  if (url->scheme() != "file") {
    return fail(fmt::format("scheme \"{}\" is not supported: write s3://bucket/prefix or file:///absolute/path",
                            printable(url->scheme())));
  }
  std::filesystem::path existing;
  // The file system needs the decoded path: "/srv/my%20data" is the directory "/srv/my data". If
  // decoding fails, the path is tested as written.
  const std::filesystem::path dir = percent_decode(url->path()).value_or(url->path());
  if (!writable_directory_above(dir, existing)) {
    return fail(fmt::format("local directory {} cannot be created or written by this user (nearest existing: {})",
                            printable(dir.string()), printable(existing.string())));
  }
  return std::nullopt;
}

// Gives up to `count` coming firings as text. A value that does not parse yields an empty list and
// no finding, since check_timer reports it.
std::vector<std::string> next_firings(const Scheduler& entry, UtcInstant now, std::size_t count) {
  std::vector<std::string> out;
  const std::string value = std::string(trim(entry.value));
  if (entry.type == "OnCalendar") {
    auto schedule = parse_cron(value);
    if (!schedule) return out;
    UtcInstant after = now;
    while (out.size() < count) {
      auto next = schedule->next_after(after);
      // An expression may have no further instant; the list is then shorter than asked for.
      if (!next) break;
      out.push_back(weekday_line(*next));
      // Each result is the next starting point. With "0 0 2 * * *" asked at 03:00 on 5 January,
      // the list is 02:00 on the 6th, 7th and 8th.
      after = *next;
    }
    return out;
  }
  auto secs = parse_duration_secs(value);
  if (!secs) return out;
  const auto step = std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(*secs, 1ULL << 40)));
  if (entry.type == "OnBootSec") {
    // Counted from `now`, as though the worker started at this moment.
    out.push_back(weekday_line(now + step) + " (once, after start)");
    return out;
  }
  if (entry.type == "OnUnitActiveSec") {
    // Multiples of the interval from `now`: "30min" gives 30, 60 and 90 minutes ahead. Run time is
    // not included.
    for (std::size_t i = 1; i <= count; ++i) out.push_back(weekday_line(now + step * static_cast<int>(i)));
  }
  return out;
}

// Runs the whole check. Steps that the rest depends on (reading the file, secrets, configuration,
// template engine) return early on failure; after them findings only accumulate. `connect` adds
// the requests to clusters and buckets, but the lookup of AWS credentials happens without it
// whenever an S3 target is usable.
asio::awaitable<Report> async_check_configuration(std::string config_path, std::string secrets_path, bool connect) {
  Report report;
  auto text = read_small_file(config_path, kMaxConfigFileBytes);
  if (!text) {
    report.findings.push_back({Severity::Error, config_path, text.error().message()});
    co_return report;
  }
  // Done before the load, so that misspelt keys are reported even if the configuration is then
  // refused.
  report.findings = check_unknown_keys(*text);

  auto secrets = load_secrets_file(secrets_path);
  if (!secrets) {
    report.findings.push_back({Severity::Error, secrets_path, secrets.error().message()});
    co_return report;
  }
  auto config = Config::from_yaml_file(config_path, *secrets);
  if (!config) {
    report.findings.push_back({Severity::Error, config_path, config.error().message() + load_error_hint(*text)});
    co_return report;
  }

  // Taken once, so that every job's firings and rendered targets refer to the same moment however
  // long the check takes.
  const UtcInstant now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  auto clock = std::make_shared<PinnedClock>(now);
  auto engine = build_template_engine(*config, clock);
  if (!engine) {
    report.findings.push_back({Severity::Error, config_path, engine.error().message()});
    co_return report;
  }
  std::vector<std::string> names;
  for (const auto& [name, job] : config->jobs) names.push_back(name);
  // Sorted so that the report lists jobs in the same order each time, whatever order the
  // configuration holds them in.
  std::sort(names.begin(), names.end());
  // Sets, so a timer or target shared by several jobs is checked and reported once. Entries that
  // no job refers to are not checked.
  std::set<std::string> timers, targets;
  for (const auto& name : names) {
    const Job& job = *config->jobs.get(name);
    timers.insert(job.scheduler);
    targets.insert(job.target);
  }
  std::set<std::string> usable_timers;
  for (const auto& name : timers) {
    if (const Scheduler* entry = config->scheduler.get(name)) {
      if (auto finding = check_timer(name, *entry)) {
        report.findings.push_back(std::move(*finding));
      } else {
        usable_timers.insert(name);
      }
    }
  }
  // The worker's own start-up check, with its text; the scheduler is not
  // built here, as it would log a warning for every skipped job.
  const bool any_scheduled = std::any_of(names.begin(), names.end(), [&](const std::string& name) {
    const Job& job = *config->jobs.get(name);
    // A job can be scheduled only if it is enabled and its timer passed check_timer, which is why
    // the timers are checked first.
    return job.enabled && usable_timers.contains(job.scheduler);
  });
  if (!any_scheduled) report.findings.push_back({Severity::Error, config_path, std::string(kNoSchedulableJobs)});
  std::vector<std::string> s3_targets;
  for (const auto& name : targets) {
    if (const Target* target = config->targets.get(name)) {
      if (auto finding = check_target_url(name, *target)) {
        report.findings.push_back(std::move(*finding));
      } else if (target_url_of(target->value).starts_with("s3:")) {
        // Only targets without a finding get here, so credentials and buckets are not tried for a
        // URL already known to be wrong.
        s3_targets.push_back(name);
      }
    }
  }
  // Empty when no S3 target needs them, or when none were found (an error).
  std::string credentials;
  if (!s3_targets.empty()) credentials = co_await async_check_credentials(*config, s3_targets, report.findings);
  for (const auto& name : names) {
    JobPlan plan;
    plan.job = name;
    const std::string& target = config->jobs.get(name)->target;
    if (std::find(s3_targets.begin(), s3_targets.end(), target) != s3_targets.end()) {
      plan.credentials = credentials.empty() ? "none found (see the error below)" : credentials;
    }
    // The configuration is passed twice: once to look things up, once for the second engine that
    // check_job builds on a later clock.
    check_job(*config, *secrets, name, **engine, *config, report.findings, plan, now);
    // Requests get the real clock, because the pinned one does not advance and its waits end at
    // once. The call comes after check_job, whose sample destination it replaces.
    if (connect) co_await async_connect_job(*config, *secrets, name, **engine, system_clock(), report.findings, plan);
    report.jobs.push_back(std::move(plan));
  }
  // Without credentials every bucket would only repeat the error above.
  if (connect && !credentials.empty()) {
    const auto stores = url_object_store_factory(system_clock(), CredentialWaits::FailFast);
    // Runs once per target and not per job, so a bucket problem shared by several jobs is reported
    // once.
    for (const auto& name : s3_targets) {
      co_await async_connect_bucket(*stores, name, *config->targets.get(name), report.findings);
    }
  }
  co_return report;
}

// Lays out the job plans first, then the findings, then the totals. The credentials line's "see
// the error below" depends on that order.
std::string format_report(const Report& report) {
  std::string out;
  for (const auto& plan : report.jobs) {
    out += fmt::format("job {}: {}\n", printable(plan.job), plan.timer);
    for (const auto& firing : plan.next_firings) out += fmt::format("  fires {}\n", firing);
    if (!plan.credentials.empty()) out += fmt::format("  AWS credentials: {}\n", printable(plan.credentials));
    // Tests whether the cluster was asked, not whether it has databases; an empty list still takes
    // this branch.
    if (plan.databases) {
      out += fmt::format("  databases ({}): {}\n", plan.databases->size(),
                         printable(fmt::format("{}", fmt::join(*plan.databases, ", "))));
    } else {
      out += "  databases: not asked (add --connect to list them)\n";
    }
    for (const auto& [db, where] : plan.destinations) {
      out += fmt::format("  {} -> {}\n", printable(db), printable(where));
    }
    // With 25 databases and 10 destinations shown, this prints "... and 15 more databases". The
    // test of the sizes also keeps the unsigned subtraction from wrapping.
    if (plan.databases && plan.databases->size() > plan.destinations.size()) {
      out += fmt::format("  ... and {} more databases\n", plan.databases->size() - plan.destinations.size());
    }
  }
  for (const auto& f : report.findings) {
    out += fmt::format("{}: {}: {}\n", f.severity == Severity::Error ? "error" : "warning", printable(f.where),
                       f.message);
  }
  out += fmt::format("{} errors, {} warnings\n", report.errors(), report.warnings());
  return out;
}

}  // namespace dravik::check
