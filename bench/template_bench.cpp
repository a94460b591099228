// Cost of resolving one database's target path: one render of a target
// template with a macro prelude, as every worker and status collector does.
#include <string>

#include <benchmark/benchmark.h>

#include "template/engine.h"

namespace {

using dravik::Config;

// The two targets differ only in the stamp segment, so the gap between the two benchmarks is the
// cost of that macro: reading the time and formatting it as a date.
Config bench_config() {
  Config config;
  config.macros.insert("stamp", dravik::Macros{"stamp", "{{ now() | date(format=\"%Y%m%d\") }}"});
  config.macros.insert("prefix", dravik::Macros{"prefix", "'backups'"});
  config.targets.insert("plain", dravik::Target{"plain", "s3", "{{ prefix }}/{{ job.name }}/{{ database.name }}/"});
  config.targets.insert("dated", dravik::Target{"dated", "s3", "{{ prefix }}/{{ job.name }}/{{ stamp }}/{{ database.name }}/"});
  return config;
}

nlohmann::json bench_context() {
  // There is no database entry here; its name is handed to the resolver on each call. The
  // selectors use json::array explicitly because nlohmann turns a brace list of string-keyed pairs
  // into an object and an empty one into null.
  return {{"job",
           {{"name", "nightly"}, {"scheduler", "daily"}, {"cluster", "main"},
            {"db_selector", nlohmann::json::array({{{"name", "all"}, {"operation", "include"}}})},
            {"partition_selector", nlohmann::json::array()}, {"priority", 1024}, {"secret", "couch"},
            {"target", "plain"}, {"options", "default"}, {"enabled", true}, {"compression", "gzip"},
            {"predictor", "default"}, {"concurrency", 1}, {"workers", 4}}},
          {"cluster", {{"name", "main"}, {"url", "https://couch.example:6984/"}}},
          {"target", {{"name", "plain"}, {"target_type", "s3"}, {"value", "{{ job.name }}"}}}};
}

// Building the engine and the resolver happens once, before the loop, so only the resolver call is
// timed, including the creation and release of the returned string.
void resolve_target(benchmark::State& state, const char* target) {
  auto engine = dravik::build_template_engine(bench_config(), dravik::system_clock());
  if (!engine) {
    // After SkipWithError the function must return, since the code below dereferences the engine.
    state.SkipWithError(engine.error().message().c_str());
    return;
  }
  const dravik::TargetBaseResolver resolve = dravik::create_target_base_resolver(target, *engine, bench_context());
  const std::string database = "orders";
  for (auto _ : state) {
    std::string path = resolve(database);
    benchmark::DoNotOptimize(path);
  }
}

void BM_ResolveTargetPath(benchmark::State& state) { resolve_target(state, "plain"); }
void BM_ResolveDatedTargetPath(benchmark::State& state) { resolve_target(state, "dated"); }

BENCHMARK(BM_ResolveTargetPath);
BENCHMARK(BM_ResolveDatedTargetPath);

}  // namespace

BENCHMARK_MAIN();
