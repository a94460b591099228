/*
 * Checks how a job's ordered include and exclude steps reduce a cluster's database names to the
 * ones to back up, and what gets logged on the way. make_config builds a configuration in memory,
 * engine_for turns its patterns into templates, and job_in resolves a job to entries that refer
 * back into that configuration. The selection tests hand these to list_databases_for_backup with a
 * fixed list of names, while the discovery tests fetch the names from a local HTTP server first.
 * The configuration must outlive the entries, and the engine has to be built after the selectors
 * are in place.
 */
#include "task/selection.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"
#include "support/log_capture.h"
#include "support/profiles.h"
#include "support/run_awaitable.h"
#include "support/test_http_server.h"

namespace dravik {
namespace {

using testing::run_awaitable;
using test::HttpExchange;
using test::no_retries;
using test::HttpReply;
using test::TestHttpServer;
using Names = std::vector<std::string>;

// One selector step of a job. The patterns are stored once per selector name for the whole
// configuration, so jobs that use the same selector name should give it the same patterns.
struct Step {
  std::string selector;
  std::string operation;
  std::vector<std::string> patterns;
};

// A configuration with one cluster, one target and jobs that each apply the
// given selector steps in order.
Config make_config(const std::map<std::string, std::vector<Step>>& jobs) {
  Config config;
  config.clusters.insert("main", Cluster{"main", "http://127.0.0.1:1"});
  config.targets.insert("local", Target{"local", "local", "file:///tmp/backup"});
  for (const auto& [job_name, steps] : jobs) {
    Job job;
    job.name = job_name;
    job.cluster = "main";
    job.target = "local";
    for (const auto& step : steps) {
      // A step is split in two: the job keeps the name and the operation in step order, while the
      // patterns go into the configuration's shared map. The name is the link between them.
      job.db_selector.insert(step.selector, JobSelectorRef{step.selector, step.operation});
      config.db_selectors.insert(step.selector, Selector{step.selector, step.patterns});
    }
    config.jobs.insert(job_name, job);
  }
  return config;
}

// Returns null after recording a test failure, so callers have to check the pointer before using
// it. EXPECT is needed here because ASSERT returns without a value and does not compile in a
// function that returns one.
SharedTemplateEngine engine_for(const Config& config) {
  auto engine = build_template_engine(config, system_clock());
  EXPECT_TRUE(engine) << (engine ? "" : engine.error().message());
  return engine ? *engine : nullptr;
}

// The job's entries in `config`; valid while `config` is unchanged.
JobEntries job_in(const Config& config, const std::string& name) {
  // A failed lookup is recorded as a test failure and yields empty entries, so the caller carries
  // on with a test that already counts as failed.
  auto entries = resolve_job(config, name);
  EXPECT_TRUE(entries) << (entries ? "" : entries.error().message());
  return entries ? *entries : JobEntries{};
}

// Runs the steps as the single job of a throwaway configuration. The entries refer into the local
// config, which lives until the selection has returned its own list of names. A missing engine
// becomes an error result, so the caller's check on the result reports it.
Result<Names> select(const std::vector<Step>& steps, const Names& all, const std::string& job = "backup") {
  Config config = make_config({{job, steps}});
  auto engine = engine_for(config);
  if (!engine) return Error::internal("no engine");
  return list_databases_for_backup(config, job_in(config, job), all, *engine);
}

TEST(DatabaseSelection, ChainsOfIncludeAndExclude) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Names all;
    Names expected;
  };
  const Names apps = {"app_a", "app_tmp", "other"};
  // Steps run in order on the selection so far, which starts empty: an exclude in first place
  // therefore removes nothing. An include appends what it adds. In "include after exclude adds
  // back", "." selects x_tmp, y_tmp and z, the exclude leaves z, and the last include puts x_tmp
  // behind it, giving z, x_tmp and not the cluster's order.
  const Case cases[] = {
      {"include then exclude", {{"apps", "include", {"^app_"}}, {"tmp", "exclude", {"_tmp$"}}}, apps, {"app_a"}},
      {"exclude first has nothing to remove",
       {{"tmp", "exclude", {"_tmp$"}}, {"apps", "include", {"^app_"}}}, apps, {"app_a", "app_tmp"}},
      {"unanchored search", {{"users", "include", {"users"}}}, {"users", "old_users", "users_2020", "user"},
       {"users", "old_users", "users_2020"}},
      {"case-sensitive by default", {{"u", "include", {"users"}}}, {"USERS", "users"}, {"users"}},
      {"inline flag turns case off", {{"u", "include", {"(?i)^users$"}}}, {"USERS", "Users", "users_x"},
       {"USERS", "Users"}},
      {"alternation and classes", {{"s", "include", {"^(orders|items)-[0-9]{4}$"}}},
       {"orders-2024", "items-99", "items-2023", "orders-2024x"}, {"orders-2024", "items-2023"}},
      {"cluster order is kept", {{"all", "include", {"."}}}, {"zeta", "alpha", "mid"}, {"zeta", "alpha", "mid"}},
      {"second pattern of a selector", {{"two", "include", {"^a", "^b"}}}, {"a1", "b1", "c1"}, {"a1", "b1"}},
      {"include after exclude adds back",
       {{"all", "include", {"."}}, {"tmp", "exclude", {"tmp"}}, {"again", "include", {"^x_tmp$"}}},
       {"x_tmp", "y_tmp", "z"}, {"z", "x_tmp"}},
      {"two includes keep a database once, at its first position",
       {{"first", "include", {"^a"}}, {"second", "include", {"1$"}}}, {"a1", "b1", "a2"}, {"a1", "a2", "b1"}},
      {"no database matches", {{"none", "include", {"^nothing$"}}}, {"a", "b"}, {}},
      {"empty cluster", {{"all", "include", {"."}}}, {}, {}},
      {"selector without patterns matches nothing", {{"empty", "include", {}}}, {"a"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = select(c.steps, c.all);
    // ASSERT leaves the whole test, so an error in one case skips the rest of the table, whereas a
    // mere difference in the names lets the later cases run.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.expected);
  }
}

TEST(DatabaseSelection, TemplatedPatternDependsOnTheJob) {
  // The pattern is rendered before it is used as a regex: for job alpha it becomes "^alpha_", for
  // job beta "^beta_".
  const std::vector<Step> steps = {{"own", "include", {"^{{ job.name }}_"}}};
  // Both jobs share the one selector "own", so a text rendered for alpha and reused for beta would
  // show up as a wrong result below.
  Config config = make_config({{"alpha", steps}, {"beta", steps}});
  auto engine = engine_for(config);
  ASSERT_TRUE(engine);
  const Names all = {"alpha_1", "beta_1", "alpha_2", "gamma"};
  auto alpha = list_databases_for_backup(config, job_in(config, "alpha"), all, *engine);
  auto beta = list_databases_for_backup(config, job_in(config, "beta"), all, *engine);
  ASSERT_TRUE(alpha && beta);
  EXPECT_EQ(*alpha, (Names{"alpha_1", "alpha_2"}));
  EXPECT_EQ(*beta, (Names{"beta_1"}));
}

TEST(DatabaseSelection, ContextNamesTheClusterTargetsAndDatabase) {
  // For the job "nightly" the pattern renders to "^main-local-", from the cluster's name and the
  // target's type.
  Config config = make_config({{"nightly", {{"ctx", "include", {"^{{ cluster.name }}-{{ targets.target_type }}-"}}}},
                               {"each", {{"self", "include", {"^{{ database.name }}$"}}}}});
  auto engine = engine_for(config);
  ASSERT_TRUE(engine);
  auto got = list_databases_for_backup(config, job_in(config, "nightly"), {"main-local-x", "other"}, *engine);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (Names{"main-local-x"}));
  // "database" holds the candidate's name: every name matches itself.
  auto each = list_databases_for_backup(config, job_in(config, "each"), {"a", "b"}, *engine);
  ASSERT_TRUE(each) << each.error().message();
  EXPECT_EQ(*each, (Names{"a", "b"}));

  // Called without a candidate, the context holds the job, the cluster and the target. The
  // database name is added for each candidate during selection, hence the check below that it is
  // absent here.
  const nlohmann::json context = selection_context(job_in(config, "nightly"));
  EXPECT_EQ(context["job"]["name"], "nightly");
  EXPECT_EQ(context["job"]["cluster"], "main");
  EXPECT_EQ(context["cluster"], (nlohmann::json{{"name", "main"}, {"url", "http://127.0.0.1:1"}}));
  EXPECT_EQ(context["targets"]["name"], "local");
  EXPECT_FALSE(context.contains("target"));
  EXPECT_FALSE(context.contains("database"));

  // The job still names its target, but the entry is gone. Templates then see a null "targets".
  // The job is resolved anew because entries found earlier would refer to the removed target.
  config.targets = {};
  const nlohmann::json without_target = selection_context(job_in(config, "nightly"));
  EXPECT_TRUE(without_target["targets"].is_null());
}

// Patterns naming the database render a new text for each candidate, far
// more than the selection keeps compiled; each must still be its own.
TEST(DatabaseSelection, PatternsRenderedPerDatabaseBeyondTheCompiledOnes) {
  Config config = make_config({{"each", {{"self", "include", {"^{{ database.name }}$"}}}}});
  auto engine = engine_for(config);
  ASSERT_TRUE(engine);
  Names all;
  // Each name matches just the pattern rendered for itself: "^db7$" fits db7 but not db70. If a
  // compiled pattern were reused for the wrong candidate, that candidate would drop out of the
  // result.
  for (int i = 0; i < 300; ++i) all.push_back("db" + std::to_string(i));
  auto got = list_databases_for_backup(config, job_in(config, "each"), all, *engine);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, all);

  // The same text compiled once serves every candidate it is rendered for.
  auto fixed = select({{"fixed", "include", {"^db1"}}, {"drop", "exclude", {"0$"}}}, all);
  ASSERT_TRUE(fixed) << fixed.error().message();
  // The expected list is worked out with plain string tests. Of db0 to db299, 111 names start with
  // "db1" (db1, db10 to db19, db100 to db199); 11 of them end in 0, which leaves 100.
  Names expected;
  for (const auto& name : all) {
    if (name.starts_with("db1") && !name.ends_with("0")) expected.push_back(name);
  }
  EXPECT_EQ(*fixed, expected);
}

TEST(DatabaseSelection, BadSecondPatternOnlyMattersWhereTheFirstFails) {
  // Patterns of a selector are tried in order until one matches. The good names match "^good", so
  // the malformed second pattern is not reached for them and the selection succeeds.
  const std::vector<Step> steps = {{"mixed", "include", {"^good", "(unclosed"}}};
  auto only_good = select(steps, {"good_1", "good_2"});
  ASSERT_TRUE(only_good) << only_good.error().message();
  EXPECT_EQ(*only_good, (Names{"good_1", "good_2"}));

  // "bad" fails the first pattern, so the second has to be compiled. Its error fails the whole
  // selection, although good_1 had already matched.
  auto reached = select(steps, {"good_1", "bad"});
  ASSERT_FALSE(reached);
  // Searching backwards from position 0 can match at the start alone, so this tests for the prefix
  // "regex: ".
  EXPECT_EQ(reached.error().message().rfind("regex: ", 0), 0u) << reached.error().message();
  EXPECT_NE(reached.error().message().find("missing )"), std::string::npos) << reached.error().message();
}

// Renders fixed texts; names listed in `failing` fail like a broken template.
class FixedTemplates : public TemplateEngine {
 public:
  std::map<std::string, std::string> texts;
  // Holds a single template name. It is compared before texts is consulted, so a template that has
  // a text can still be made to fail.
  std::string failing;
  Result<std::string> render(std::string_view name, const nlohmann::json&) const override {
    if (name == failing) return Error::invalid_data("unknown variable `nope`");
    auto it = texts.find(std::string(name));
    if (it == texts.end()) return Error::not_found("no template " + std::string(name));
    return it->second;
  }
};

TEST(DatabaseSelection, RenderFailureNamesTheTemplate) {
  Config config = make_config({{"job", {{"first", "include", {"x"}}, {"second", "exclude", {"y"}}}}});
  FixedTemplates engine;
  // Template names are built from the selector's name and the index of the pattern within it, so
  // "db_selector/second/0" is the first pattern of the selector "second".
  engine.texts = {{"db_selector/first/0", "."}, {"db_selector/second/0", "y"}};
  engine.failing = "db_selector/second/0";
  auto got = list_databases_for_backup(config, job_in(config, "job"), {"a", "b"}, engine);
  ASSERT_FALSE(got);
  // The first step selects both names, and the exclude step then has to render its pattern. The
  // message gains the template's name in front, and the original error stays reachable as the
  // cause.
  EXPECT_EQ(got.error().message(),
            "failed to render template 'db_selector/second/0': unknown variable `nope`");
  ASSERT_NE(got.error().cause(), nullptr);

  // The exclude step never runs on an empty selection, so nothing renders.
  engine.texts["db_selector/first/0"] = "^none$";
  // The second template is still set to fail, so a successful result proves that it was not
  // rendered.
  auto empty = list_databases_for_backup(config, job_in(config, "job"), {"a", "b"}, engine);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(ResolveJob, FindsTheJobsEntriesOrNamesWhatIsMissing) {
  Config config = make_config({{"job", {{"all", "include", {"."}}}}});
  auto found = resolve_job(config, "job");
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->name, "job");
  // These compare addresses: the entries point at the configuration's own objects and are not
  // copies.
  EXPECT_EQ(found->job, config.jobs.get("job"));
  EXPECT_EQ(found->cluster, config.clusters.get("main"));
  EXPECT_EQ(found->target, config.targets.get("local"));
  auto no_job = resolve_job(config, "ghost");
  ASSERT_FALSE(no_job);
  EXPECT_EQ(no_job.error().message(), "job 'ghost' not found");
  // A missing target is no error and leaves a null pointer, while a missing cluster, further down,
  // fails the lookup.
  config.targets = {};
  auto no_target = resolve_job(config, "job");
  ASSERT_TRUE(no_target);
  EXPECT_EQ(no_target->target, nullptr);
  config.clusters = {};
  auto no_cluster = resolve_job(config, "job");
  ASSERT_FALSE(no_cluster);
  EXPECT_EQ(no_cluster.error().message(), "cluster 'main' not found");
}

using testing::LogCapture;

TEST(DatabaseSelection, EachStepIsLoggedWithItsSelection) {
  LogCapture capture;
  auto got = select({{"apps", "include", {"^app_"}}, {"tmp", "exclude", {"_tmp$"}}, {"none", "exclude", {"."}}},
                    {"app_a", "app_tmp", "app_b", "other"});
  ASSERT_TRUE(got);
  // Keeps the selection lines and drops whatever else was logged. The three steps log the
  // selection left after each: three names, then two without app_tmp, then none, where the empty
  // list shows as two spaces in a row.
  std::vector<std::string> steps;
  for (const auto& line : capture.lines()) {
    if (line.starts_with("DEBUG app: selected databases")) steps.push_back(line);
  }
  EXPECT_EQ(steps, (std::vector<std::string>{
                       "DEBUG app: selected databases = app_a, app_tmp, app_b selector_name=apps",
                       "DEBUG app: selected databases = app_a, app_b selector_name=tmp",
                       "DEBUG app: selected databases =  selector_name=none",
                   }));
}

TEST(DiscoverDatabases, LogsCountsAndEmptySelection) {
  LogCapture capture;
  TestHttpServer server([](const HttpExchange&) { return HttpReply::json(200, "[]"); });
  Config config = make_config({{"nightly", {{"all", "include", {"."}}}}});
  // The request configuration below is built from this entry, so the server's address has to be in
  // place before that.
  config.clusters.insert("main", Cluster{"main", server.url("/")});
  auto engine = engine_for(config);
  ASSERT_TRUE(engine);
  auto request_config = RequestConfig::from_cluster(*config.clusters.get("main"), no_retries(), std::nullopt);
  ASSERT_TRUE(request_config);
  auto got = run_awaitable(discover_databases(config, job_in(config, "nightly"), *request_config, *engine));
  ASSERT_TRUE(got) << got.error().message();
  // An empty selection is a success with a warning, not an error.
  EXPECT_TRUE(got->empty());
  EXPECT_TRUE(capture.contains("TRACE workers: getting database list from '/_all_dbs' endpoint cluster_name=main"));
  EXPECT_TRUE(capture.contains("INFO workers: on cluster present 0 databases job_name=nightly"));
  EXPECT_TRUE(capture.contains("WARN workers: no databases selected for job job_name=nightly"));
}

TEST(DiscoverDatabases, LogsTheSelectedCount) {
  LogCapture capture;
  TestHttpServer server([](const HttpExchange&) { return HttpReply::json(200, R"(["a","b","c"])"); });
  Config config = make_config({{"nightly", {{"some", "include", {"^[ab]$"}}}}});
  auto engine = engine_for(config);
  ASSERT_TRUE(engine);
  // The server's address is given here directly, while the configuration's own cluster entry keeps
  // its placeholder address. The list is thus fetched through the request configuration.
  auto request_config = RequestConfig::from_cluster({"main", server.url()}, no_retries(), std::nullopt);
  ASSERT_TRUE(request_config);
  auto got = run_awaitable(discover_databases(config, job_in(config, "nightly"), *request_config, *engine));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Names{"a", "b"}));
  // The two counts differ on purpose: the server lists three databases and "^[ab]$" keeps two, so
  // swapping the counts in the log would be noticed.
  EXPECT_TRUE(capture.contains("INFO workers: on cluster present 3 databases job_name=nightly"));
  EXPECT_TRUE(capture.contains("INFO workers: selected for backup 2 databases job_name=nightly"));
}

}  // namespace
}  // namespace dravik
