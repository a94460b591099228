// Loading a configuration document with many jobs.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "config/config.h"

namespace {

// Times Config::from_yaml_file on a generated YAML file. Each benchmark call writes its own
// temporary file, loads it repeatedly in the timed loop and removes it afterwards, so neither
// writing nor removing is measured.
std::string write_document(int jobs) {
  std::string yaml =
      "clusters: [{name: main, url: 'http://127.0.0.1:5984/'}]\n"
      "db_selectors: [{name: all, regex: ['.*']}, {name: logs, regex: ['^log']}]\n"
      "scheduler: [{name: nightly, type: OnCalendar, value: '*-*-* 02:00:00', RandomizedDelaySec: 5m}]\n"
      "jobs:\n";
  for (int i = 0; i < jobs; ++i) {
    yaml += "  - name: job" + std::to_string(i) +
            "\n    cluster: main\n    scheduler: nightly\n    workers: 2\n    concurrency: 2\n"
            "    db_selector:\n      - name: all\n      - name: logs\n        operation: exclude\n";
  }
  char path[] = "/tmp/dravik-config-bench-XXXXXX";
  // mkstemp replaces the X characters in path with a unique name and creates the file. The
  // descriptor isn't needed further, as the stream below reopens the file by name.
  const int fd = ::mkstemp(path);
  if (fd < 0) std::abort();
  ::close(fd);
  // The temporary stream closes at the end of this statement, so the text is written out before
  // the path is returned.
  std::ofstream(path) << yaml;
  return path;
}

void BM_LoadJobs(benchmark::State& state) {
  const std::string path = write_document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto config = dravik::Config::from_yaml_file(path, {});
    if (!config) state.SkipWithError(config.error().message().c_str());
    benchmark::DoNotOptimize(config);
  }
  std::remove(path.c_str());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LoadJobs)->Arg(100)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
