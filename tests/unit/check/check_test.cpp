/*
 * Runs the configuration checker on small YAML texts and asserts on the report it returns. Most
 * tests make their text from one good configuration by textual replacement, write it with an empty
 * secrets list to a temporary directory and run the asynchronous check there. They then look at a
 * finding's severity, place and message, at the plan of a job, or at the formatted text. Schedules
 * and target URLs are also checked by direct calls, without configuration files. Tests with an S3
 * job prepare the AWS environment before the check, because the outcome depends on the variables
 * and files found there.
 */
#include "check/check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "support/run_awaitable.h"
#include "support/target/aws_env.h"
#include "support/temp_dir.h"

namespace dravik::check {
namespace {

// A job that loads and checks clean; each mistake below is one change to it.
constexpr const char* kGood = R"(
clusters:
  - name: prod
    url: http://127.0.0.1:1/
db_selectors:
  - name: all
    regex: ["^[a-z]"]
targets:
  - name: out
    type: local
    value: "file://@DIR@/backup/{{ now() | date(format=\"%Y-%m-%d\") }}"
scheduler:
  - name: night
    type: OnCalendar
    value: "0 0 2 * * *"
jobs:
  - name: nightly
    cluster: prod
    scheduler: night
    target: out
    db_selector:
      - name: all
)";

// Changes the first occurrence only. A missing `from` fails the test but returns the text
// unchanged, so a table row that no longer matches kGood is reported instead of quietly checking
// the good configuration.
std::string replace(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

Report check_text(const testing::TempDir& dir, const std::string& config) {
  const bool has_dir = config.find("@DIR@") != std::string::npos;
  const std::string config_path = dir.write("config.yaml", has_dir ? replace(config, "@DIR@", dir.path()) : config);
  const std::string secrets_path = dir.write("secrets.yaml", "[]\n");
  return testing::run_awaitable(async_check_configuration(config_path, secrets_path, false));
}

std::string text_of(const Report& report) { return format_report(report); }

TEST(Check, TheGoodConfigurationPassesAndShowsItsPlan) {
  testing::TempDir dir;
  const Report report = check_text(dir, kGood);
  EXPECT_EQ(report.errors(), 0u) << text_of(report);
  EXPECT_EQ(report.warnings(), 0u) << text_of(report);
  // ASSERT rather than EXPECT, since the lines below index into the list.
  ASSERT_EQ(report.jobs.size(), 1u);
  EXPECT_EQ(report.jobs[0].next_firings.size(), 3u) << text_of(report);
  ASSERT_EQ(report.jobs[0].destinations.size(), 1u);
  // rfind with position 0 is a starts-with test. The prefix ends in "20", the first digits of the
  // year, so it matches on any date of this century and still proves that the template was
  // rendered.
  EXPECT_EQ(report.jobs[0].destinations[0].second.rfind("file://" + dir.path() + "/backup/20", 0), 0u)
      << report.jobs[0].destinations[0].second;
}

// One row of the table below: `from` is replaced by `to` in kGood, and the report must then hold a
// finding at `where` with this severity.
struct Mistake {
  const char* what;
  const char* from;
  const char* to;
  Severity severity;
  // Section, entry name and key joined by slashes. A mistyped key appears as it was typed, as in
  // targets/out/vaule.
  const char* where;
  std::vector<const char*> message;  // each must be in the finding's message
};

TEST(Check, EachEverydayMistakeIsNamedWithItsKeyValueAndFix) {
  // kGood is a raw string whose YAML contains backslash-quote pairs, so a row that matches the
  // date format has to write \\\" for each of them. The messages must suggest a usable value, not
  // just reject the old one: "1h 30min" is 60 + 30 minutes, hence the expected "90min".
  const Mistake mistakes[] = {
      {"5-field cron", "\"0 0 2 * * *\"", "\"0 2 * * *\"", Severity::Error, "scheduler/night/value",
       {"\"0 2 * * *\"", "5-field", "write \"0 0 2 * * *\""}},
      {"0 for Sunday", "\"0 0 2 * * *\"", "\"0 0 2 * * 0\"", Severity::Error, "scheduler/night/value",
       {"\"0 0 2 * * 0\"", "1 = Sunday", "write 1 or sun"}},
      {"systemd calendar", "\"0 0 2 * * *\"", "\"*-*-* 02:00:00\"", Severity::Error, "scheduler/night/value",
       {"\"*-*-* 02:00:00\"", "systemd calendar syntax", "\"0 0 2 * * *\""}},
      {"duration under OnCalendar", "\"0 0 2 * * *\"", "\"24h\"", Severity::Error, "scheduler/night/value",
       {"\"24h\"", "OnBootSec or OnUnitActiveSec"}},
      {"several duration pairs", "type: OnCalendar\n    value: \"0 0 2 * * *\"",
       "type: OnUnitActiveSec\n    value: \"1h 30min\"", Severity::Error, "scheduler/night/value",
       {"\"1h 30min\"", "\"90min\""}},
      {"typo of value", "    value: \"file", "    vaule: \"file", Severity::Error, "targets/out/vaule",
       {"`vaule`", "(value \"file://", "did you mean `value`?"}},
      {"typo of a job key", "    target: out\n", "    taget: out\n", Severity::Error, "jobs/nightly/taget",
       {"`taget`", "(value \"out\")", "did you mean `target`?"}},
      {"undefined template variable", "{{ now() | date(format=\\\"%Y-%m-%d\\\") }}", "{{ dya }}", Severity::Error,
       "targets/out/value", {"does not render", "dya", "root of the destination"}},
      {"plain path as target", "\"file://@DIR@/backup/", "\"@DIR@/backup/", Severity::Error, "targets/out/value",
       {"is a plain path", "write file:///"}},
      {"unsupported scheme", "\"file://@DIR@/backup/", "\"gs://bucket/", Severity::Error, "targets/out/value",
       {"scheme \"gs\"", "s3://bucket/prefix"}},
      {"bad regex", "[\"^[a-z]\"]", "[\"^[a-z\"]", Severity::Error, "db_selectors/all/regex",
       {"job 'nightly'", "pattern 1 \"^[a-z\"", "missing ]", "write \\[ for a literal ["}},
      {"shell glob as regex", "[\"^[a-z]\"]", "[\"^[a-z]\", \"*-prod\"]", Severity::Error, "db_selectors/all/regex",
       {"pattern 2 \"*-prod\"", "write .* for any text"}},
      {"look-ahead", "[\"^[a-z]\"]", "[\"^(?!test)\"]", Severity::Error, "db_selectors/all/regex",
       {"\"^(?!test)\"", "no look-ahead", "exclude selector"}},
      {"same folder every night", "/backup/{{ now() | date(format=\\\"%Y-%m-%d\\\") }}", "/backup/{{ job.name }}",
       Severity::Warning, "targets/out/value", {"same folder on every run", "replaces the only copy", "now()"}},
      {"unknown key far from any", "    cluster: prod\n", "    cluster: prod\n    comment: mine\n", Severity::Warning,
       "jobs/nightly/comment", {"`comment`", "known keys here: "}},
  };
  for (const auto& m : mistakes) {
    SCOPED_TRACE(m.what);
    testing::TempDir dir;
    const Report report = check_text(dir, replace(kGood, m.from, m.to));
    // Picks the first finding at the expected place. Findings at other places are tolerated,
    // because one mistake can have several consequences.
    const auto found = std::find_if(report.findings.begin(), report.findings.end(),
                                    [&](const Finding& f) { return f.where == m.where; });
    // Guards the dereferences below. A failed ASSERT leaves the whole test, so the rows after it
    // are not run.
    ASSERT_NE(found, report.findings.end()) << text_of(report);
    EXPECT_EQ(found->severity, m.severity) << text_of(report);
    for (const char* part : m.message) EXPECT_NE(found->message.find(part), std::string::npos) << part << "\n" << text_of(report);
    // A warning row must leave the configuration free of errors; an error row says nothing about
    // how many there are.
    if (m.severity == Severity::Warning) {
      EXPECT_EQ(report.errors(), 0u) << text_of(report);
    }
  }
}

TEST(Check, ALoadFailureStillExplainsAnUnquotedStar) {
  testing::TempDir dir;
  // The replaced text includes the quotes, so the value now begins with a bare * and the YAML
  // itself is broken. The hint is searched for in the formatted report, whichever finding carries
  // it.
  const Report report = check_text(dir, replace(kGood, "\"0 0 2 * * *\"", "* 0 2 * * *"));
  ASSERT_GE(report.errors(), 1u);
  EXPECT_NE(text_of(report).find("starts with *, which YAML reads as an alias: quote it"), std::string::npos)
      << text_of(report);
}

TEST(Check, FiringsCarryWeekdays) {
  Scheduler entry;
  entry.type = "OnCalendar";
  // Fields run from seconds to weekday: second 0, minute 30, hour 3, on Mondays. From Thursday 2
  // January the first match is Monday the 6th, and the others follow seven days apart.
  entry.value = "0 30 3 * * mon";
  // Thursday 2025-01-02 00:00 UTC.
  const UtcInstant start = std::chrono::sys_days(std::chrono::year(2025) / 1 / 2);
  EXPECT_EQ(next_firings(entry, start, 3),
            (std::vector<std::string>{"Mon 2025-01-06 03:30:00 UTC", "Mon 2025-01-13 03:30:00 UTC",
                                      "Mon 2025-01-20 03:30:00 UTC"}));
  entry.type = "OnUnitActiveSec";
  // An interval counts from the start and the start itself is no firing: 00:00 + 12h gives 12:00,
  // and another 12h gives Friday 00:00.
  entry.value = "12h";
  EXPECT_EQ(next_firings(entry, start, 2),
            (std::vector<std::string>{"Thu 2025-01-02 12:00:00 UTC", "Fri 2025-01-03 00:00:00 UTC"}));
}

TEST(Check, AnUnwritableLocalDirectoryIsAnError) {
  testing::TempDir dir;
  // A regular file stands where the target needs a directory. Creating a directory below it fails
  // for every user, root included, which removing write permission would not achieve.
  const std::string blocker = dir.write("file", "x");
  Target target;
  target.value = "file://" + blocker + "/below";
  auto finding = check_target_url("out", target);
  ASSERT_TRUE(finding);
  EXPECT_NE(finding->message.find("cannot be created or written"), std::string::npos) << finding->message;
}

// kGood with a second job that writes to S3.
std::string with_s3_job(const std::string& config) {
  // Each replacement keeps the section header and puts the new entry right after it, so the S3
  // target and job come first in the file. The date in the URL gives each day its own folder and
  // so avoids the warning about writing to the same folder on every run.
  return replace(replace(config, "targets:\n", "targets:\n  - name: bucket\n    type: s3\n    value: \"s3://backups/{{ now() | date(format=\\\"%Y-%m-%d\\\") }}\"\n"),
                 "jobs:\n", "jobs:\n  - name: offsite\n    cluster: prod\n    scheduler: night\n    target: bucket\n"
                            "    db_selector:\n      - name: all\n");
}

TEST(Check, AnS3JobShowsWhichCredentialSourceAnsweredButNeverTheKeys) {
  const std::string secret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  testing::TempDir dir;
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> environment;
    // Empty means that no file is written.
    std::string credentials;  // the credentials file
    // The exact text expected in the plan, which names where the keys came from.
    std::string source;
  };
  const std::vector<Case> cases = {
      {"environment", {{"AWS_ACCESS_KEY_ID", "AKIDCHECK"}, {"AWS_SECRET_ACCESS_KEY", secret}}, "",
       "environment (AWS_ACCESS_KEY_ID)"},
      {"a named profile", {{"AWS_PROFILE", "backup"}},
       "[backup]\naws_access_key_id = AKIDCHECK\naws_secret_access_key = " + secret + "\n",
       "shared files, profile backup (static keys)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each case: the second expects its profile to answer, so it must not see the
    // keys that the first one set.
    testing::ScopedAwsEnv scoped;
    for (const auto& [name, value] : c.environment) scoped.set(name, value);
    if (!c.credentials.empty()) {
      std::filesystem::create_directories(scoped.home() + "/.aws");
      // The stream is a temporary, so the file is flushed and closed at the end of this statement,
      // before the check reads it.
      std::ofstream(scoped.home() + "/.aws/credentials") << c.credentials;
    }
    const Report report = check_text(dir, with_s3_job(kGood));
    EXPECT_EQ(report.errors(), 0u) << text_of(report);
    ASSERT_EQ(report.jobs.size(), 2u);
    // The report does not follow the file's order: offsite is written first there, yet nightly is
    // expected at index 0.
    EXPECT_EQ(report.jobs[0].job, "nightly");
    EXPECT_EQ(report.jobs[0].credentials, "") << "a local target needs no credentials";
    EXPECT_EQ(report.jobs[1].credentials, c.source);
    const std::string text = text_of(report);
    EXPECT_NE(text.find("  AWS credentials: " + c.source + "\n"), std::string::npos) << text;
    // The source line may name the variable AWS_ACCESS_KEY_ID, so the search is for the values:
    // neither the key id nor the secret may be printed.
    EXPECT_EQ(text.find("AKIDCHECK"), std::string::npos) << text;
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
}

TEST(Check, NoAwsCredentialsIsAnErrorThatNamesWhatWasTried) {
  testing::ScopedAwsEnv env;
  env.set("AWS_PROFILE", "nightly-backup");
  testing::TempDir dir;
  const Report report = check_text(dir, with_s3_job(kGood));
  const std::string text = text_of(report);
  // Exactly one error: the unknown profile and the lack of credentials are told together. The
  // ASSERT also ensures that back() has an element to return.
  ASSERT_EQ(report.errors(), 1u) << text;
  const Finding& f = report.findings.back();
  EXPECT_EQ(f.where, "targets/bucket/value");
  // The message has to account for every source that was tried and why it gave nothing, then name
  // the bucket concerned and the file to edit.
  for (const char* part : {"no AWS credentials: tried environment (AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY not set)",
                           "AWS_PROFILE names profile nightly-backup, which neither", "web identity (",
                           "container (", "instance metadata (turned off by AWS_EC2_METADATA_DISABLED)",
                           "s3://backups", "/etc/default/dravik"}) {
    EXPECT_NE(f.message.find(part), std::string::npos) << part << "\n" << f.message;
  }
  EXPECT_NE(text.find("AWS credentials: none found"), std::string::npos) << text;
}

// A mistyped AWS_PROFILE beside credentials from elsewhere: the run would
// sign with those, which the operator likely did not mean.
TEST(Check, AMissingNamedProfileBesideOtherCredentialsIsAWarning) {
  testing::ScopedAwsEnv env;
  env.set("AWS_PROFILE", "nightly-backpu");
  env.set("AWS_ACCESS_KEY_ID", "AKIDCHECK");
  env.set("AWS_SECRET_ACCESS_KEY", "sk-check-1");
  testing::TempDir dir;
  const Report report = check_text(dir, with_s3_job(kGood));
  EXPECT_EQ(report.errors(), 0u) << text_of(report);
  // This finding is placed at the environment variable, not at a configuration key, since that is
  // where the name must be corrected.
  const auto found = std::find_if(report.findings.begin(), report.findings.end(),
                                  [](const Finding& f) { return f.where == "AWS_PROFILE"; });
  ASSERT_NE(found, report.findings.end()) << text_of(report);
  EXPECT_EQ(found->severity, Severity::Warning);
  for (const char* part : {"profile nightly-backpu", "come from environment (AWS_ACCESS_KEY_ID)", "correct the name"}) {
    EXPECT_NE(found->message.find(part), std::string::npos) << part << "\n" << found->message;
  }
  EXPECT_EQ(text_of(report).find("sk-check-1"), std::string::npos);
}

}  // namespace
}  // namespace dravik::check
