// Fuzzes the calendar expression parser. Every expression that parses gets a
// few next instants computed from fixed times, which must come quickly and in
// order.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "scheduler/cron.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace std::chrono;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto schedule = dravik::parse_cron(text);
  if (!schedule) return 0;
  constexpr int kSteps = 3;
  const dravik::UtcInstant starts[] = {
      dravik::UtcInstant{},
      sys_days{year{2026} / January / 5} + hours{3} + milliseconds{250},
      dravik::last_calendar_instant() - days{1},
  };
  for (dravik::UtcInstant at : starts) {
    for (int i = 0; i < kSteps; ++i) {
      auto next = schedule->next_after(at);
      if (!next) break;
      if (*next <= at || *next > dravik::last_calendar_instant()) std::abort();
      (void)dravik::format_utc_instant(*next);
      at = *next;
    }
  }
  return 0;
}
