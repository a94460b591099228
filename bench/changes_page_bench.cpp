// Cost of reading one `_changes` page of 10,000 rows (a tenth deleted) into
// live document revisions: the batcher's per-page CPU work.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "pipeline/batcher.h"

namespace {

// Builds a synthetic page and times dravik::parse_changes_page on it, reporting time and bytes per
// second.
std::string make_page(int rows) {
  std::string body = R"({"results":[)";
  for (int i = 0; i < rows; ++i) {
    if (i > 0) body += ',';
    // Doubled braces are fmt's escape for literal ones. Rows 0, 10, 20 and so on are marked
    // deleted, 1000 of 10,000.
    body += fmt::format(R"({{"seq":"{}-g1AAAAFTeJzLYWBg4MhgTmHgz8tPSTV0MDQy","id":"doc-{:08d}","changes":[{{"rev":"3-9f{:030d}"}}]{}}})",
                        i + 1, i, i, i % 10 == 0 ? R"(,"deleted":true)" : "");
  }
  body += fmt::format(R"(],"last_seq":"{}-g1AAAAFTeJzLYWBg4MhgTmHgz8tPSTV0MDQy","pending":0}})", rows);
  return body;
}

void BM_ParseChangesPage(benchmark::State& state) {
  const std::string page = make_page(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Each pass parses a fresh copy, so none sees a buffer that an earlier pass has used; the
    // copying is part of the measured time.
    std::string body = page;
    auto parsed = dravik::parse_changes_page(body);
    if (!parsed) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(page.size()));
}
BENCHMARK(BM_ParseChangesPage)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
