// Many threads resolve target paths through one shared engine at once.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "template/engine.h"

namespace dravik {
namespace {

// Four threads make 300 renders each through one resolver, with a different database name every
// time, so state leaking from one render into another would show up as a wrong path.
TEST(TemplateRenderConcurrencyTest, SharedEngineRendersFromManyThreads) {
  Config config;
  config.macros.insert("day", Macros{"day", "{{ now() | deduct_days(days=1) | date(format='%Y%m%d') }}"});
  config.targets.insert("t", Target{"t", "local", "backups/{{ job.name }}/{{ database.name | upper }}/{{ day }}/"});
  // 2024-03-01T00:00:00Z: the day before is in a leap February.
  auto clock = std::make_shared<test::FakeClock>(Timestamp(std::chrono::seconds(1709251200)));
  auto engine = build_template_engine(config, clock);
  ASSERT_TRUE(engine.ok()) << engine.error().message();
  // Holds only what all renders share; the database name is supplied with each call.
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
        // For i = 2 and n = 7 the name db2_7 is put in upper case, giving
        // backups/nightly/DB2_7/20240229. The slash that ends the target's template is not part of
        // the result.
        const std::string expected = "backups/nightly/DB" + std::to_string(i) + "_" + std::to_string(n) + "/20240229";
        if (path != expected) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace dravik
