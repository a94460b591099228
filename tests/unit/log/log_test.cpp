/*
 * Checks the three stages of a log line: whether the filter lets it through, how it is formatted,
 * and how it reaches the sink. Directive text is parsed into a filter that is then asked about a
 * level and a target. effective_directives picks between the defaults and an override and appends
 * the library caps to either.
 */
#include "log/log.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace dravik::log {
namespace {

struct FilterCase {
  const char* directives;
  Level level;
  const char* target;
  bool allowed;
};

// The longest matching prefix decides, and a bare level serves targets that no prefix matches.
// With dravik::http=error and dravik::http::pool=trace, the pool target passes at Trace, while
// dravik::http::retry falls under the shorter prefix and is refused at Warn.
TEST(LogFilter, DirectivesDecideByMostSpecificPrefix) {
  const FilterCase cases[] = {
      {"info,workers=warn", Level::Info, "app", true},
      {"info,workers=warn", Level::Debug, "app", false},
      {"info,workers=warn", Level::Info, "workers", false},
      {"info,workers=warn", Level::Warn, "workers", true},
      {"info,workers=warn", Level::Info, "auth", true},
      {"info,workers=warn", Level::Warn, "dravik::target", true},
      {"debug,dravik::http::pool=error", Level::Debug, "dravik::http::pool", false},
      {"debug,dravik::http::pool=error", Level::Error, "dravik::http::pool::conn", true},
      {"debug,dravik::http=error,dravik::http::pool=trace", Level::Trace, "dravik::http::pool", true},
      {"debug,dravik::http=error,dravik::http::pool=trace", Level::Warn, "dravik::http::retry", false},
      {"warn", Level::Info, "app", false},
      {"off", Level::Error, "app", false},
      {"app=info", Level::Info, "workers", false},  // no matching directive: nothing passes
      {"TRACE", Level::Trace, "app", true},
      {"info,app=off", Level::Error, "app", false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_directives(c.directives);
    ASSERT_TRUE(parsed) << c.directives;
    EXPECT_EQ(allows(*parsed, c.level, c.target), c.allowed) << c.directives << " " << c.target;
  }
}

// One bad directive discards the whole override: `info,workers=loud` does not keep its `info`.
TEST(LogFilter, InvalidOverrideFallsBackSilently) {
  const std::string defaults = effective_directives(std::nullopt);
  EXPECT_EQ(defaults, std::string(kDefaultDirectives) + "," + std::string(kLibraryCaps));
  EXPECT_EQ(effective_directives(std::string_view("")), defaults);
  EXPECT_EQ(effective_directives(std::string_view("   ")), defaults);
  EXPECT_EQ(effective_directives(std::string_view("info,workers=loud")), defaults);
  EXPECT_EQ(effective_directives(std::string_view("bogus")), defaults);
  EXPECT_EQ(effective_directives(std::string_view("info,\xff=debug")), defaults);  // not UTF-8
  EXPECT_EQ(effective_directives(std::string_view("debug")), "debug," + std::string(kLibraryCaps));
}

TEST(LogFilter, CapsFollowTheOverride) {
  auto parsed = parse_directives(effective_directives(std::string_view("debug")));
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(allows(*parsed, Level::Debug, "app"));
  // The caps name longer prefixes than the bare `debug`, so they still win for these targets.
  EXPECT_FALSE(allows(*parsed, Level::Debug, "dravik::http::pool"));
  EXPECT_FALSE(allows(*parsed, Level::Warn, kHttpRetryTarget));
  EXPECT_TRUE(allows(*parsed, Level::Warn, "dravik::aws::credentials"));
}

// Plain words and numbers stay bare. Values that are empty or hold spaces, quotes or newlines are
// quoted and escaped, which keeps the record on one line.
TEST(LogFormat, FieldsFollowTheMessageOnOneLine) {
  EXPECT_EQ(format_plain(Level::Info, "app", "scheduler firing", {f("job", "nightly"), f("count", 3)}),
            "INFO app: scheduler firing job=nightly count=3");
  EXPECT_EQ(format_plain(Level::Warn, "workers", "m", {f("error", "a b\nc \"q\"")}),
            "WARN workers: m error=\"a b\\nc \\\"q\\\"\"");
  EXPECT_EQ(format_plain(Level::Info, "app", "m", {f("empty", "")}), "INFO app: m empty=\"\"");
  std::vector<std::string> ids{"a", "b"};
  EXPECT_EQ(format_plain(Level::Info, "app", "m", {f("ids", ids)}), "INFO app: m ids=[\"a\",\"b\"]");
}

TEST(LogEmit, LinesFromManyThreadsStayWhole) {
  init_with("info");
  std::vector<std::string> lines;
  // The vector has no lock, so this relies on the log handing over one line at a time.
  set_line_sink_for_testing([&](std::string_view line) { lines.emplace_back(line); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) DLOG_INFO("app", "tick", f("thread", t), f("i", i));
    });
  }
  for (auto& th : threads) th.join();
  // Below the `info` level set above, so it must not add to the 8 * 200 = 1600 lines.
  DLOG_DEBUG("app", "hidden");
  set_line_sink_for_testing(nullptr);
  ASSERT_EQ(lines.size(), 1600u);
  // Threads interleave in no fixed order, so only the common start is compared.
  for (const auto& line : lines) EXPECT_EQ(line.rfind("INFO app: tick thread=", 0), 0u) << line;
}

}  // namespace
}  // namespace dravik::log
