// Many threads resolve target paths through one shared engine at once.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "template/engine.h"

namespace dravik {
namespace {

TEST(TemplateRenderConcurrencyTest, SharedEngineRendersFromManyThreads) {
  Config config;
  config.macros.insert("day", Macros{"day", "{{ now() | deduct_days(days=1) | date(format='%Y%m%d') }}"});
  config.targets.insert("t", Target{"t", "local", "backups/{{ job.name }}/{{ database.name | upper }}/{{ day }}/"});
  auto engine = build_template_engine(config);
  ASSERT_TRUE(engine.ok()) << engine.error().message();
  const nlohmann::json base = {{"job", {{"name", "nightly"}}}};
  const TargetBaseResolver resolve = create_target_base_resolver("t", *engine, base);

  constexpr int kThreads = 4;
  constexpr int kRenders = 300;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < kRenders; ++n) {
        const std::string db = "db" + std::to_string(i) + "_" + std::to_string(n);
        const std::string path = resolve(db);
        const std::string prefix = "backups/nightly/DB" + std::to_string(i) + "_" + std::to_string(n) + "/";
        if (path.rfind(prefix, 0) != 0 || path.size() != prefix.size() + 8) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace dravik
