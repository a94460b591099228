/*
 * Drives CronScheduler in virtual time and checks what it launches, when, and what it logs. Each
 * loop test builds a Config from short definitions, passes it to from_config together with the
 * harness's launch operation, and runs the loop on an io_context until it ends or the harness
 * stops it. Launches advance the fake clock instead of taking real time, so hours of schedule run
 * at once and start times are exact. Log lines reach the tests through a sink that the harness or
 * CaptureLog installs and removes. The construction tests never run the loop: they look only at
 * the entries and the warnings.
 */
#include "scheduler/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.h"
#include "support/fake_clock.h"
#include "support/utc_instant.h"

namespace dravik {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using testing::utc;

// The log filter is process-wide and a replaced one is never freed (readers
// take no lock), so it is installed once.
void capture_all_levels() {
  // Initialising a function-local static runs the lambda on the first call only; later calls find
  // it done.
  static const bool installed = [] {
    // Debug lines must pass the filter too, because the randomized-delay test expects one among
    // the captured lines.
    log::init_with("trace");
    return true;
  }();
  (void)installed;
}

// One observed start of a job. Equality lets whole launch sequences be compared as vectors.
struct Launch {
  std::string job;
  std::string at;  ///< virtual time when the run started
  bool operator==(const Launch&) const = default;
};

// Lets gtest print launches in failure messages. It is found by argument-dependent lookup, so it
// has to stay in the namespace of Launch.
std::ostream& operator<<(std::ostream& os, const Launch& l) { return os << l.job << "@" << l.at; }

// Records launches in virtual time; a run lasts `run_time[job]` (default 0)
// and the io_context stops after `stop_after` launches (0: never).
class LoopHarness {
 public:
  // The start text sets the virtual time at which the loop begins, and therefore the origin for
  // boot and unit-active timers.
  explicit LoopHarness(const char* start) : clock(utc(start)) {
    capture_all_levels();
    // The view is copied into an owned string, so the stored lines do not depend on the logger's
    // buffer.
    log::set_line_sink_for_testing([this](std::string_view line) { lines.emplace_back(line); });
  }
  // The sink captures this object and must be gone before the object is, or a later log line would
  // write into a destroyed vector.
  ~LoopHarness() { log::set_line_sink_for_testing(nullptr); }
  // The sink and the launch operations hold a pointer to this object, which a copy would not
  // update. Declaring these also suppresses the implicit moves.
  LoopHarness(const LoopHarness&) = delete;
  LoopHarness& operator=(const LoopHarness&) = delete;

  // The returned operation refers to the harness, so the harness has to outlive every launch made
  // through it. The tests declare it before the scheduler.
  LaunchOperation launcher() {
    return [this](std::string job, NextFiringQuery next) { return launch(this, std::move(job), std::move(next)); };
  }

  // Runs the loop until it finishes or the harness stops it.
  void run(CronScheduler& scheduler) {
    // The completion handler runs once the scheduler's coroutine has ended by itself. If io is
    // stopped first, the handler is not called and finished stays false.
    asio::co_spawn(io, scheduler.run(clock), [this](std::exception_ptr e) {
      // Rethrowing here carries the exception out of io.run() and into the test, instead of
      // leaving it looking like a loop that did not finish.
      if (e) std::rethrow_exception(e);
      finished = true;
    });
    // Returns when no work is left or after stop(). A stopped io_context would return at once from
    // a second call, so a harness serves for one run.
    io.run();
  }

  // Selects lines by substring and keeps their order. Searches such as "job=boot" rely on the
  // plain layout writing fields as key=value.
  std::vector<std::string> lines_with(std::string_view text) const {
    std::vector<std::string> out;
    for (const auto& line : lines) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }

  test::FakeClock clock;
  // Virtual length of a run by job name; a job without an entry takes no time.
  std::map<std::string, nanoseconds> run_time;
  std::map<std::string, int> throw_on_launch;  ///< job -> launch number (1-based) that throws
  size_t stop_after = 0;
  // In order of start, and including a launch that later throws or is cut off by the stop.
  std::vector<Launch> launches;
  /// What each launch was told, after its run, about its job's next firing.
  std::vector<std::string> next_firings;
  std::vector<std::string> lines;
  bool finished = false;
  // As the last member this is destroyed first. After a stop it still owns suspended coroutine
  // frames that refer to the clock and to this harness, so those must still exist when the frames
  // are released.
  asio::io_context io;

 private:
  // A static coroutine whose arguments are taken by value: job and next move into its frame and
  // stay valid across the suspension below, without relying on the lambda that called it.
  static asio::awaitable<void> launch(LoopHarness* self, std::string job, NextFiringQuery next) {
    // The time is taken before the clock moves, so it is the start of the run and not its end.
    self->launches.push_back({job, format_utc_instant(self->clock.utc_now())});
    // The launch that reaches the limit is already recorded. stop() does not interrupt the running
    // handler: this coroutine goes on to the post below, suspends there and is not resumed, so it
    // adds nothing to next_firings.
    if (self->stop_after != 0 && self->launches.size() >= self->stop_after) self->io.stop();
    // Moving the clock stands in for the work. Whatever falls due in the meantime is overdue when
    // the scheduler next looks.
    if (auto it = self->run_time.find(job); it != self->run_time.end()) self->clock.advance(it->second);
    // A real suspension, which gives the io_context a point at which a requested stop takes
    // effect.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    // Asked after the clock has advanced, so the answer is the one that holds at the end of the
    // run.
    const std::optional<Timestamp> next_at = next();
    self->next_firings.push_back(next_at ? format_utc_instant(*next_at) : "none");
    // The current launch is already in the list, so the count is 1 on a job's first launch,
    // matching the 1-based numbers in throw_on_launch.
    const auto n = std::count_if(self->launches.begin(), self->launches.end(), [&](const Launch& l) { return l.job == job; });
    if (auto it = self->throw_on_launch.find(job); it != self->throw_on_launch.end() && it->second == n) {
      throw std::runtime_error("run exploded");
    }
  }
};

// Shorthand for a configured timer: its name, type and value as they would be written, plus the
// bound of its random delay. The default "0s" means no delay.
struct TimerDef {
  const char* name;
  const char* type;
  const char* value;
  const char* randomized_delay = "0s";
};

// Shorthand for a job. The scheduler field names a TimerDef, and some tests deliberately name one
// that does not exist.
struct JobDef {
  const char* name;
  const char* scheduler;
  bool enabled = true;
};

// Builds a Config holding just what the scheduler tests need. Jobs are inserted in the given
// order, and that order decides which of several jobs due together fires first.
Config make_config(std::vector<TimerDef> timers, std::vector<JobDef> jobs) {
  Config config;
  for (const auto& t : timers) config.scheduler.insert(t.name, Scheduler{t.name, t.type, t.value, t.randomized_delay});
  for (const auto& j : jobs) {
    Job job;
    job.name = j.name;
    job.scheduler = j.scheduler;
    job.enabled = j.enabled;
    config.jobs.insert(j.name, job);
  }
  return config;
}

// Expected lines are made by the log module's own plain formatter, so a comparison pins the level,
// message, fields and field order but does not repeat the layout.
std::string line(log::Level level, std::string_view message, std::initializer_list<log::Field> fields) {
  return log::format_plain(level, "app", message, fields);
}

std::string info(std::string_view message, std::initializer_list<log::Field> fields = {}) {
  return line(log::Level::Info, message, fields);
}

// The last line of a loop that ends by itself. It is built during static initialisation, so the
// formatter must work before the log filter is installed.
const std::string kFinishing =
    info("scheduler finishing: no OnCalendar or OnUnitActiveSec timers and all OnBootSec completed");

// A boot delay of zero is due at the start instant, fraction included: started at .123, the job
// launches at .123. With no repeating timer left the loop then ends.
TEST(SchedulerLoop, BuiltInNowFiresOnceAndTheLoopEnds) {
  LoopHarness h("2026-01-05 10:00:00.123");
  auto scheduler = CronScheduler::from_config(make_config({{"now", "OnBootSec", "0s"}}, {{"default", "now"}}),
                                              h.launcher());
  ASSERT_TRUE(scheduler);
  h.run(*scheduler);
  EXPECT_TRUE(h.finished);
  EXPECT_EQ(h.launches, (std::vector<Launch>{{"default", "2026-01-05 10:00:00.123 UTC"}}));
  const std::string next = "2026-01-05 10:00:00.123 UTC";
  // The complete log in order, which also proves that nothing else is written.
  EXPECT_EQ(h.lines, (std::vector<std::string>{
                         info("scheduler started, waiting for upcoming events", {log::f("count", 1)}),
                         info("OnBootSec next fire", {log::f("job", "default"), log::f("next", next)}),
                         info("scheduler firing", {log::f("job", "default"), log::f("next", next)}),
                         kFinishing,
                     }));
  // The job was already due, so the loop must not have waited on the clock at all.
  EXPECT_TRUE(h.clock.waits().empty());
}

// Both jobs are due at 03:00. The first in entry order runs for ten minutes, so the other starts
// at 03:10 but still reports 03:00, its due instant. Four launches cover two days and show that
// the late start does not shift the following day.
TEST(SchedulerLoop, JobsDueTogetherFireInEntryOrderWithTheSameNext) {
  LoopHarness h("2026-01-05 02:00:00");
  h.run_time = {{"second", 10min}, {"first", 10min}};
  h.stop_after = 4;
  // Entry order is the job collection's order, not the names' order.
  auto scheduler = CronScheduler::from_config(
      make_config({{"nightly", "OnCalendar", "0 0 3 * * *"}}, {{"second", "nightly"}, {"first", "nightly"}}),
      h.launcher());
  ASSERT_TRUE(scheduler);
  h.run(*scheduler);
  EXPECT_EQ(h.launches, (std::vector<Launch>{{"second", "2026-01-05 03:00:00 UTC"},
                                             {"first", "2026-01-05 03:10:00 UTC"},
                                             {"second", "2026-01-06 03:00:00 UTC"},
                                             {"first", "2026-01-06 03:10:00 UTC"}}));
  EXPECT_EQ(h.lines_with("scheduler firing"),
            (std::vector<std::string>{
                info("scheduler firing", {log::f("job", "second"), log::f("next", "2026-01-05 03:00:00 UTC")}),
                info("scheduler firing", {log::f("job", "first"), log::f("next", "2026-01-05 03:00:00 UTC")}),
                info("scheduler firing", {log::f("job", "second"), log::f("next", "2026-01-06 03:00:00 UTC")}),
                info("scheduler firing", {log::f("job", "first"), log::f("next", "2026-01-06 03:00:00 UTC")}),
            }));
  // The next-fire events are written once, at start.
  EXPECT_EQ(h.lines_with("next fire"),
            (std::vector<std::string>{
                info("scheduled job next fire", {log::f("job", "second"), log::f("next", "2026-01-05 03:00:00 UTC")}),
                info("scheduled job next fire", {log::f("job", "first"), log::f("next", "2026-01-05 03:00:00 UTC")}),
            }));
  // A calendar timer with further instants keeps the loop going; only the launch limit ended it.
  EXPECT_FALSE(h.finished);
}

// The boot job occupies 09:59 to 14:59, during which 10:00 to 14:00 fall due. Those five firings
// are neither dropped nor merged: they launch back to back at 14:59, each with its own due instant
// in the log. With the boot job and the firing at 15:00 that makes seven launches.
TEST(SchedulerLoop, OverdueTimersFireAtOnceAfterALongRunEachWithItsOwnInstant) {
  LoopHarness h("2026-01-05 09:59:00");
  h.run_time = {{"slow", 5h}};
  h.stop_after = 7;
  auto scheduler = CronScheduler::from_config(
      make_config({{"start", "OnBootSec", "0s"}, {"hourly", "OnCalendar", "@hourly"}},
                  {{"slow", "start"}, {"tick", "hourly"}}),
      h.launcher());
  ASSERT_TRUE(scheduler);
  h.run(*scheduler);
  EXPECT_EQ(h.launches, (std::vector<Launch>{{"slow", "2026-01-05 09:59:00 UTC"},
                                             {"tick", "2026-01-05 14:59:00 UTC"},
                                             {"tick", "2026-01-05 14:59:00 UTC"},
                                             {"tick", "2026-01-05 14:59:00 UTC"},
                                             {"tick", "2026-01-05 14:59:00 UTC"},
                                             {"tick", "2026-01-05 14:59:00 UTC"},
                                             {"tick", "2026-01-05 15:00:00 UTC"}}));
  std::vector<std::string> expected;
  for (const char* next : {"10", "11", "12", "13", "14", "15"}) {
    expected.push_back(info("scheduler firing",
                            {log::f("job", "tick"), log::f("next", std::string("2026-01-05 ") + next + ":00:00 UTC")}));
  }
  EXPECT_EQ(h.lines_with("scheduler firing job=tick"), expected);
  // Only the last one waited: a minute, from 14:59 to 15:00.
  EXPECT_EQ(h.clock.waits(), (std::vector<nanoseconds>{1min}));
}

TEST(SchedulerLoop, EachLaunchLearnsItsJobsNextFiringAsTheLoopSeesItAfterTheRun) {
  LoopHarness h("2026-01-05 09:59:00");
  // Among overdue timers the earliest due instant goes first. After tick's run, 10:09 and then
  // 10:19 of "every" both precede tick's 11:00, so "every" takes the third and fourth launches.
  h.run_time = {{"once", 2min}, {"tick", 90min}, {"every", 1s}};
  h.stop_after = 4;
  auto scheduler = CronScheduler::from_config(
      make_config({{"start", "OnBootSec", "0s"}, {"hourly", "OnCalendar", "@hourly"}, {"ten", "OnUnitActiveSec", "10m"}},
                  {{"once", "start"}, {"tick", "hourly"}, {"every", "ten"}}),
      h.launcher());
  ASSERT_TRUE(scheduler);
  h.run(*scheduler);
  // once: a boot timer never fires again. tick (due 10:00, runs to 11:31):
  // its next hour, 11:00, is already overdue, and still what the loop fires
  // next for it. every: due 10:09, next ten minutes after that due instant,
  // not after its run. (The fourth launch stops the loop inside its run.)
  EXPECT_EQ(h.launches, (std::vector<Launch>{{"once", "2026-01-05 09:59:00 UTC"},
                                             {"tick", "2026-01-05 10:01:00 UTC"},
                                             {"every", "2026-01-05 11:31:00 UTC"},
                                             {"every", "2026-01-05 11:31:01 UTC"}}));
  // Three answers for four launches: the fourth suspends after the stop and never asks.
  EXPECT_EQ(h.next_firings,
            (std::vector<std::string>{"none", "2026-01-05 11:00:00 UTC", "2026-01-05 10:19:00 UTC"}));
}

// These intervals all come to zero whole seconds, so the job is due again the moment its run ends.
// The loop has to launch it each time without waiting and without ending by itself.
TEST(SchedulerLoop, UnitActiveBelowOneSecondRefiresAsSoonAsTheRunEnds) {
  for (const char* interval : {"0s", "500ms", "0m"}) {
    SCOPED_TRACE(interval);
    LoopHarness h("2026-01-05 10:00:00");
    h.run_time = {{"spin", 3s}};
    // Nothing else would end this loop, so the limit is essential here.
    h.stop_after = 50;
    auto scheduler = CronScheduler::from_config(
        make_config({{"again", "OnUnitActiveSec", interval}}, {{"spin", "again"}}), h.launcher());
    ASSERT_TRUE(scheduler);
    h.run(*scheduler);
    ASSERT_EQ(h.launches.size(), 50u);
    for (size_t i = 0; i < h.launches.size(); ++i) {
      // Runs follow each other without a gap, so launch i starts after i runs of three seconds:
      // the last, i = 49, starts 147 seconds in, at 10:02:27.
      EXPECT_EQ(h.launches[i].at, format_utc_instant(utc("2026-01-05 10:00:00") + std::chrono::seconds(3 * i)));
    }
    EXPECT_TRUE(h.clock.waits().empty());
    EXPECT_FALSE(h.finished);
  }
}

// Combines a fixed interval with a random delay, to show that neither the delay nor the run length
// moves the series of due instants.
TEST(SchedulerLoop, UnitActiveCountsFromTheLastDueInstant) {
  LoopHarness h("2026-01-05 10:00:00");
  h.run_time = {{"every", 4s}};
  h.stop_after = 3;
  auto scheduler = CronScheduler::from_config(
      make_config({{"ten", "OnUnitActiveSec", "10s", "2m"}}, {{"every", "ten"}}), h.launcher());
  ASSERT_TRUE(scheduler);
  h.run(*scheduler);
  // 10:00:00 is a multiple of 120 s since the epoch, so each randomized delay
  // is the wall clock's seconds past 10:00:00: due 10:00:10, delayed 10 s,
  // runs until 10:00:24; due 10:00:20 (ten seconds after the last due
  // instant, not after the run), delayed 24 s, runs until 10:00:52; due
  // 10:00:30, delayed 52 s.
  EXPECT_EQ(h.launches, (std::vector<Launch>{{"every", "2026-01-05 10:00:20 UTC"},
                                             {"every", "2026-01-05 10:00:48 UTC"},
                                             {"every", "2026-01-05 10:01:44 UTC"}}));
  std::vector<std::string> firings;
  // The firing lines carry the undelayed due instants, exactly ten seconds apart, although the
  // launches themselves drift further behind.
  for (const char* next : {"10:00:10", "10:00:20", "10:00:30"}) {
    firings.push_back(info("scheduler firing", {log::f("job", "every"), log::f("next", std::string("2026-01-05 ") + next + " UTC")}));
  }
  EXPECT_EQ(h.lines_with("scheduler firing"), firings);
  // The start-up line gives the configured bound as written, not the delay drawn for a particular
  // firing.
  EXPECT_EQ(h.lines_with("next fire"),
            (std::vector<std::string>{info("OnUnitActiveSec next fire",
                                           {log::f("job", "every"), log::f("next", "2026-01-05 10:00:10 UTC"),
                                            log::f("random_delay_up_to", "2m")})}));
}

// Counted from the start at 10:00:30, the boot timer falls due at 10:10:30, between two minute
// ticks. It fires there once and the ticks continue, so the limit is ten ticks, the boot firing
// and two more ticks.
TEST(SchedulerLoop, BootTimerIsDueAfterItsDelayAmongCalendarFirings) {
  LoopHarness h("2026-01-05 10:00:30");
  h.stop_after = 13;
  auto scheduler = CronScheduler::from_config(
      make_config({{"minutely", "OnCalendar", "0 * * * * *"}, {"later", "OnBootSec", "10min"}},
                  {{"tick", "minutely"}, {"boot", "later"}}),
      h.launcher());
  ASSERT_TRUE(scheduler);
  h.run(*scheduler);
  std::vector<Launch> expected;
  for (int m = 1; m <= 10; ++m) expected.push_back({"tick", fmt::format("2026-01-05 10:{:02}:00 UTC", m)});
  expected.push_back({"boot", "2026-01-05 10:10:30 UTC"});
  expected.push_back({"tick", "2026-01-05 10:11:00 UTC"});
  expected.push_back({"tick", "2026-01-05 10:12:00 UTC"});
  EXPECT_EQ(h.launches, expected);
  // One announcement and one firing, which shows that the boot timer is not scheduled again.
  EXPECT_EQ(h.lines_with("job=boot"),
            (std::vector<std::string>{
                info("OnBootSec next fire", {log::f("job", "boot"), log::f("next", "2026-01-05 10:10:30 UTC")}),
                info("scheduler firing", {log::f("job", "boot"), log::f("next", "2026-01-05 10:10:30 UTC")}),
            }));
}

TEST(SchedulerLoop, RandomizedDelayPostponesTheFiringWithinItsBound) {
  LoopHarness h("2026-01-05 03:00:00");
  h.stop_after = 2;
  auto scheduler = CronScheduler::from_config(
      make_config({{"jittered", "OnCalendar", "0 17 3 * * *", "5 min"}, {"plain", "OnCalendar", "0 17 3 * * *", "0m"}},
                  {{"a", "jittered"}, {"b", "plain"}}),
      h.launcher());
  ASSERT_TRUE(scheduler);
  h.run(*scheduler);
  // At 03:17:00 the wall clock's seconds since the epoch are 1767583020:
  // 1767583020 mod 300 = 120. The second job of the group fires after it, with
  // no delay of its own ("0m" parses to 0).
  EXPECT_EQ(h.launches, (std::vector<Launch>{{"a", "2026-01-05 03:19:00 UTC"}, {"b", "2026-01-05 03:19:00 UTC"}}));
  const std::string next = "2026-01-05 03:17:00 UTC";
  // The debug line appears only for the job with a delay. It comes before that job's firing line,
  // which still names 03:17:00.
  EXPECT_EQ(h.lines, (std::vector<std::string>{
                         info("scheduler started, waiting for upcoming events", {log::f("count", 2)}),
                         info("scheduled job next fire",
                              {log::f("job", "a"), log::f("next", next), log::f("random_delay_up_to", "5 min")}),
                         info("scheduled job next fire",
                              {log::f("job", "b"), log::f("next", next), log::f("random_delay_up_to", "0m")}),
                         line(log::Level::Debug, "applying random delay before fire",
                              {log::f("job", "a"), log::f("delay_secs", 120)}),
                         info("scheduler firing", {log::f("job", "a"), log::f("next", next)}),
                         info("scheduler firing", {log::f("job", "b"), log::f("next", next)}),
                     }));
  // The wait for the due instant and the random delay are two separate waits. Job b adds none,
  // because it is already overdue when its turn comes.
  EXPECT_EQ(h.clock.waits(), (std::vector<nanoseconds>{17min, 120s}));
}

// The expected values fit the seconds since the epoch plus the nanosecond part, modulo the bound.
// At 03:00:00 the seconds are 1767582000, which leaves 2 modulo 7; one nanosecond makes it 3,
// while 999999999 leaves 5 and brings the sum to 7, hence 0. A bound that does not parse, or
// rounds down to zero seconds, gives no delay.
TEST(RandomizedDelay, DerivedFromTheWallClockAndBelowItsBound) {
  struct Case {
    const char* text;
    const char* wall_clock;
    std::uint64_t delay;
  };
  const Case cases[] = {
      {"0s", "2026-01-05 03:17:00", 0},
      {"0m", "2026-01-05 03:17:00", 0},
      {"500ms", "2026-01-05 03:17:00", 0},
      {"soon", "2026-01-05 03:17:00", 0},
      {"1h 30min", "2026-01-05 03:17:00", 0},
      {"5 min", "2026-01-05 03:17:00", 120},
      {"5min", "2026-01-05 03:00:00.000000007", 7},
      {"1h", "2026-01-05 03:17:00", 1020},
      {"7s", "2026-01-05 03:00:00.000000001", 3},
      {"7s", "2026-01-05 03:00:00.999999999", 0},
      {"1s", "2026-01-05 03:17:00.5", 0},
      {"5 min", "1969-12-31 23:59:59", 0},  // before the epoch: an unreadable clock
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " at " + c.wall_clock);
    EXPECT_EQ(randomized_delay_secs(c.text, utc(c.wall_clock)), c.delay);
  }
  UtcInstant t = utc("2026-01-05 00:00:00");
  // The odd step changes both the seconds and the nanosecond part on each round. The bound is
  // exclusive: a delay may reach 299 seconds for five minutes, not 300.
  for (int i = 0; i < 2000; ++i, t += 1234567891ns) {
    EXPECT_LT(randomized_delay_secs("5 min", t), 300u);
    EXPECT_LT(randomized_delay_secs("1.5m", t), 90u);
  }
}

// An expression whose years are all past is still valid, so the job is accepted, but it has no
// next instant. It must not be announced or fired, nor hold up the end of the loop once the boot
// job is done.
TEST(SchedulerLoop, PastYearCalendarNeverFiresNorKeepsTheLoopAlive) {
  LoopHarness h("2026-01-05 10:00:00");
  auto scheduler = CronScheduler::from_config(
      make_config({{"old", "OnCalendar", "0 0 0 1 1 * 2020"}, {"now", "OnBootSec", "0s"}},
                  {{"past", "old"}, {"once", "now"}}),
      h.launcher());
  ASSERT_TRUE(scheduler);
  h.run(*scheduler);
  EXPECT_TRUE(h.finished);
  EXPECT_EQ(h.launches, (std::vector<Launch>{{"once", "2026-01-05 10:00:00 UTC"}}));
  EXPECT_TRUE(h.lines_with("job=past").empty());

  // The same timer with nothing beside it. The new harness installs its own sink while h still
  // exists, and the lines of h have been examined by this point.
  LoopHarness alone("2026-01-05 10:00:00");
  auto only_past = CronScheduler::from_config(
      make_config({{"old", "OnCalendar", "0 0 0 1 1 * 2020"}}, {{"past", "old"}}), alone.launcher());
  ASSERT_TRUE(only_past);
  alone.run(*only_past);
  EXPECT_TRUE(alone.finished);
  EXPECT_TRUE(alone.launches.empty());
  EXPECT_EQ(alone.lines, (std::vector<std::string>{
                             info("scheduler started, waiting for upcoming events", {log::f("count", 1)}),
                             kFinishing,
                         }));
}

// One disabled job refers to a valid timer, one to a broken expression and one to a missing timer.
// None may cause a warning, so a job's enabled flag has to be considered before its timer is
// reported on.
TEST(SchedulerLoop, DisabledJobsAppearInNoLogLine) {
  LoopHarness h("2026-01-05 10:00:00");
  auto scheduler = CronScheduler::from_config(
      make_config({{"now", "OnBootSec", "0s"}, {"broken", "OnCalendar", "daily"}},
                  {{"quiet1", "now", false}, {"quiet2", "broken", false}, {"quiet3", "missing", false},
                   {"active", "now"}}),
      h.launcher());
  ASSERT_TRUE(scheduler);
  ASSERT_EQ(scheduler->entries().size(), 1u);
  h.run(*scheduler);
  EXPECT_TRUE(h.finished);
  EXPECT_EQ(h.launches, (std::vector<Launch>{{"active", "2026-01-05 10:00:00 UTC"}}));
  EXPECT_TRUE(h.lines_with("quiet").empty());
  // Start, next fire, firing and finishing, all for the active job.
  EXPECT_EQ(h.lines.size(), 4u);
}

// Both jobs are due at the same instant and the first one throws. The scheduler must log the
// exception's text, still launch the second job and then finish normally.
TEST(SchedulerLoop, ALaunchThatThrowsDoesNotEndTheLoop) {
  LoopHarness h("2026-01-05 10:00:00");
  h.throw_on_launch = {{"bad", 1}};
  auto scheduler = CronScheduler::from_config(
      make_config({{"now", "OnBootSec", "0s"}}, {{"bad", "now"}, {"good", "now"}}), h.launcher());
  ASSERT_TRUE(scheduler);
  h.run(*scheduler);
  EXPECT_TRUE(h.finished);
  EXPECT_EQ(h.launches, (std::vector<Launch>{{"bad", "2026-01-05 10:00:00 UTC"}, {"good", "2026-01-05 10:00:00 UTC"}}));
  EXPECT_EQ(h.lines_with("ERROR"), (std::vector<std::string>{line(log::Level::Error, "job launch failed",
                                                                   {log::f("job", "bad"), log::f("error", "run exploded")})}));
}

// Captures log lines for tests that construct a scheduler without running it, and so need neither
// a clock nor an io_context.
struct CaptureLog {
  CaptureLog() {
    capture_all_levels();
    log::set_line_sink_for_testing([this](std::string_view l) { lines.emplace_back(l); });
  }
  // Detaches the sink, which refers to this object, before the vector goes away.
  ~CaptureLog() { log::set_line_sink_for_testing(nullptr); }
  std::vector<std::string> lines;
};

// Fills the launch parameter where nothing is launched. The co_return is what makes the lambda a
// coroutine; it captures nothing, so no state has to outlive the call.
LaunchOperation no_launch() {
  return [](std::string, NextFiringQuery) -> asio::awaitable<void> { co_return; };
}

std::string warn(std::string_view message, std::initializer_list<log::Field> fields) {
  return line(log::Level::Warn, message, fields);
}

// A job that cannot be scheduled is left out and the others keep their order. Long delays have a
// limit: 10000w is 6048000000 seconds and accepted, 10500w is refused, and so is a unit interval
// too large for 64 bits.
TEST(SchedulerConstruction, SkipsUnusableJobsWithAWarningAndKeepsTheRestInOrder) {
  CaptureLog capture;
  const std::string cron_error =
      "expected 6 or 7 fields (second minute hour day-of-month month day-of-week [year]), found 1";
  auto scheduler = CronScheduler::from_config(
      make_config(
          {
              {"cal", "OnCalendar", "  @daily \t"},
              {"bare", "OnCalendar", "daily"},
              {"bad-cron", "OnCalendar", "61 * * * * *"},
              {"boot", "OnBootSec", "1.5m", "10s"},
              {"boot-compound", "OnBootSec", "1h 30min"},
              {"boot-huge", "OnBootSec", "10500w"},
              {"boot-big", "OnBootSec", "10000w"},
              {"unit", "OnUnitActiveSec", "500ms"},
              {"unit-bare", "OnUnitActiveSec", "90"},
              {"unit-huge", "OnUnitActiveSec", "99999999999999999999999d"},
              {"other", "OnStartupSec", "5s"},
              {"lower", "oncalendar", "@daily"},
          },
          {{"j-cal", "cal"},
           {"j-missing", "nope"},
           {"j-bare", "bare"},
           {"j-bad-cron", "bad-cron"},
           {"j-boot", "boot"},
           {"j-boot-compound", "boot-compound"},
           {"j-boot-huge", "boot-huge"},
           {"j-boot-big", "boot-big"},
           {"j-unit", "unit"},
           {"j-unit-bare", "unit-bare"},
           {"j-unit-huge", "unit-huge"},
           {"j-other", "other"},
           {"j-lower", "lower"}}),
      no_launch());
  ASSERT_TRUE(scheduler);
  // Durations are stored in whole seconds, so 1.5m becomes 90 and 500ms becomes 0, while the
  // random delay stays as its configured text.
  const std::vector<JobScheduleEntry> expected = {
      {*parse_cron("@daily"), "j-cal", "0s"},
      {BootTimer{90}, "j-boot", "10s"},
      {BootTimer{6048000000}, "j-boot-big", "0s"},
      {UnitActiveTimer{0}, "j-unit", "0s"},
  };
  EXPECT_EQ(scheduler->entries(), expected);
  // Seven warnings in job order. The jobs with types OnStartupSec and oncalendar are dropped
  // without a line, which also shows that type names are case-sensitive.
  EXPECT_EQ(capture.lines,
            (std::vector<std::string>{
                warn("job references missing scheduler, skipping", {log::f("job", "j-missing"), log::f("scheduler", "nope")}),
                warn("skipping invalid cron expression", {log::f("job", "j-bare"), log::f("scheduler", "bare"),
                                                          log::f("value", "daily"), log::f("error", cron_error)}),
                warn("skipping invalid cron expression",
                     {log::f("job", "j-bad-cron"), log::f("scheduler", "bad-cron"), log::f("value", "61 * * * * *"),
                      log::f("error", "invalid value 61 in seconds field (0-59)")}),
                warn("OnBootSec: invalid duration, skipping",
                     {log::f("job", "j-boot-compound"), log::f("scheduler", "boot-compound"), log::f("value", "1h 30min")}),
                warn("OnBootSec: invalid duration, skipping",
                     {log::f("job", "j-boot-huge"), log::f("scheduler", "boot-huge"), log::f("value", "10500w")}),
                warn("OnUnitActiveSec: invalid duration, skipping",
                     {log::f("job", "j-unit-bare"), log::f("scheduler", "unit-bare"), log::f("value", "90")}),
                warn("OnUnitActiveSec: invalid duration, skipping",
                     {log::f("job", "j-unit-huge"), log::f("scheduler", "unit-huge"),
                      log::f("value", "99999999999999999999999d")}),
            }));
}

// An invalid expression, a disabled job and an empty job list all leave no entries, and each must
// give the same error rather than a scheduler with nothing to do.
TEST(SchedulerConstruction, FailsWhenNoJobCanBeScheduled) {
  CaptureLog capture;
  const std::vector<Config> configs = {
      make_config({{"bad", "OnCalendar", "* * * * *"}}, {{"only", "bad"}}),
      make_config({{"now", "OnBootSec", "0s"}}, {{"off", "now", false}}),
      make_config({{"now", "OnBootSec", "0s"}}, {}),
  };
  for (const Config& config : configs) {
    auto scheduler = CronScheduler::from_config(config, no_launch());
    ASSERT_FALSE(scheduler);
    EXPECT_EQ(scheduler.error().message(),
              "no enabled jobs with valid scheduler (OnCalendar, OnBootSec, or OnUnitActiveSec) in config");
    EXPECT_EQ(scheduler.error().kind(), ErrorKind::InvalidData);
  }
  // The one warning comes from the first configuration; the disabled job and the empty list add
  // none. The fatal check also guards the index below.
  ASSERT_EQ(capture.lines.size(), 1u);
  EXPECT_NE(capture.lines[0].find("skipping invalid cron expression job=only"), std::string::npos);
}

}  // namespace
}  // namespace dravik
