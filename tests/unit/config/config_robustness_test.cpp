// Hostile or broken documents end in an error, never a crash or a hang.
#include <random>

#include <gtest/gtest.h>

#include "config/config.h"
#include "support/temp_dir.h"

namespace dravik {
namespace {

using testing::TempDir;

// Each level lists the one below it ten times, so a1 stands for 100 scalars and a2 for 1000 while
// the text stays small. Expanding that without a limit would use up memory or time.
TEST(ConfigRobustness, AliasBombIsRefused) {
  // YAML needs an anchor before its first alias, so a0 is defined here, ahead of the macros that
  // use it.
  std::string yaml = "clusters: []\ndb_selectors: []\npartition_selectors:\n  - name: p\n    regex: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  yaml += "macros:\n  - name: m\n    value: v\n    bomb:\n";
  for (int i = 1; i <= 9; ++i) {
    yaml += "      - &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) yaml += (j ? ", *a" : "*a") + std::to_string(i - 1);
    yaml += "]\n";
  }
  TempDir dir;
  auto config = Config::from_yaml_file(dir.write("c.yaml", yaml), {});
  ASSERT_FALSE(config);
  EXPECT_NE(config.error().message().find("document too large"), std::string::npos) << config.error().message();
  // rfind at position 0 is a prefix test: the error names the section being expanded, not the one
  // that holds a0.
  EXPECT_EQ(config.error().message().rfind("macros", 0), 0u) << config.error().message();
}

TEST(ConfigRobustness, DeepNestingIsRefused) {
  TempDir dir;
  for (int depth : {100, 1000, 100000}) {
    SCOPED_TRACE(depth);
    // The brackets balance, so the depth is what gets tested rather than a syntax slip.
    const std::string yaml = "clusters: [{name: c, url: 'http://x/', extra: " + std::string(depth, '[') +
                             std::string(depth, ']') + "}]\ndb_selectors: []\n";
    auto config = Config::from_yaml_file(dir.write("c.yaml", yaml), {});
    ASSERT_FALSE(config);
    EXPECT_FALSE(config.error().message().empty());
    auto secrets = load_secrets_file(dir.write("s.yaml", std::string(depth, '[') + std::string(depth, ']')));
    EXPECT_FALSE(secrets);
  }
}

TEST(ConfigRobustness, GarbageGivesErrors) {
  TempDir dir;
  // The fixed seed gives the same bytes on each run, so a failing round can be repeated.
  std::mt19937 rng(20240601);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 200; ++round) {
    std::string text(static_cast<std::size_t>(round * 7 + 1), '\0');
    for (auto& c : text) c = static_cast<char>(byte(rng));
    if (round % 2 == 0) text = "clusters:\n  - name: " + text;  // garbage behind a valid start
    const std::string path = dir.write("g.yaml", text);
    auto config = Config::from_yaml_file(path, {});
    EXPECT_FALSE(config);
    auto secrets = load_secrets_file(path);
    // Even rounds start as a mapping, so they must not yield any secrets. In odd rounds either
    // outcome passes, as long as the call returns.
    EXPECT_FALSE(secrets && !secrets->empty() && round % 2 == 0);
  }
}

TEST(ConfigRobustness, ManyJobsLoad) {
  std::string yaml = "clusters: [{name: c, url: 'http://x/'}]\ndb_selectors: [{name: s, regex: ['.*']}]\njobs:\n";
  constexpr int kJobs = 5000;
  for (int i = 0; i < kJobs; ++i) {
    // Job names run from job0 to job4999, so no two clash, and each job refers to the one cluster
    // and selector above.
    yaml += "  - {name: job" + std::to_string(i) + ", cluster: c, workers: 2, db_selector: [{name: s}]}\n";
  }
  TempDir dir;
  auto config = Config::from_yaml_file(dir.write("c.yaml", yaml), {});
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->jobs.size(), static_cast<std::size_t>(kJobs));
}

}  // namespace
}  // namespace dravik
