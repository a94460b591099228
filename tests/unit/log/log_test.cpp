/*
 * Checks the logger from its filter text to the finished line. An optional override becomes a
 * directive string, which is parsed and then asked whether a level may pass for a target.
 * Formatting is tested apart from filtering, on functions that return the line as a string, in a
 * plain form and in the journal and terminal styles. The last test goes through the logging macros
 * from several threads, with a sink installed for the process and taken out again at the end.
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

// A bare level applies to targets that no named prefix matches; among matching prefixes the
// longest wins. With "debug,dravik::http=error,dravik::http::pool=trace", dravik::http::retry
// falls under error and loses its Warn, while dravik::http::pool passes even Trace.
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

// One bad directive discards the whole override: "info,workers=loud" does not keep its valid
// "info" part but yields the defaults. A valid override replaces the default directives, yet the
// library caps are still appended after it.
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

// The caps name longer prefixes than the bare "debug", so they still hold the library targets down
// while the application's own targets open up.
TEST(LogFilter, CapsFollowTheOverride) {
  auto parsed = parse_directives(effective_directives(std::string_view("debug")));
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(allows(*parsed, Level::Debug, "app"));
  EXPECT_FALSE(allows(*parsed, Level::Debug, "dravik::http::pool"));
  EXPECT_FALSE(allows(*parsed, Level::Warn, kHttpRetryTarget));
  EXPECT_TRUE(allows(*parsed, Level::Warn, "dravik::aws::credentials"));
}

// Simple values are written bare. A value with spaces, quotes or a newline is quoted and escaped,
// which keeps the record on one line, and an empty value is shown as "" so that the field does not
// look cut off.
TEST(LogFormat, FieldsFollowTheMessageOnOneLine) {
  EXPECT_EQ(format_plain(Level::Info, "app", "scheduler firing", {f("job", "nightly"), f("count", 3)}),
            "INFO app: scheduler firing job=nightly count=3");
  EXPECT_EQ(format_plain(Level::Warn, "workers", "m", {f("error", "a b\nc \"q\"")}),
            "WARN workers: m error=\"a b\\nc \\\"q\\\"\"");
  EXPECT_EQ(format_plain(Level::Info, "app", "m", {f("empty", "")}), "INFO app: m empty=\"\"");
  std::vector<std::string> ids{"a", "b"};
  EXPECT_EQ(format_plain(Level::Info, "app", "m", {f("ids", ids)}), "INFO app: m ids=[\"a\",\"b\"]");
}

// The number in angle brackets is the syslog priority that the systemd journal reads from the
// start of a line. Syslog has nothing below debug, so Trace shares 7 with Debug and the level word
// tells them apart.
TEST(LogStyle, JournalLinesCarryThePriorityAndNoEscapesOrTime) {
  struct Case {
    Level level;
    const char* expected;
  };
  const Case cases[] = {
      {Level::Error, "<3>ERROR app: m k=v"}, {Level::Warn, "<4>WARN app: m k=v"},
      {Level::Info, "<6>INFO app: m k=v"},   {Level::Debug, "<7>DEBUG app: m k=v"},
      {Level::Trace, "<7>TRACE app: m k=v"},
  };
  // 2025-01-02T03:04:05.000006Z: the journal style must not show it.
  const std::int64_t micros = 1735787045000006;
  for (const auto& c : cases) {
    EXPECT_EQ(format_line(Style::Journal, micros, c.level, "app", "m", {f("k", "v")}), c.expected);
  }
  // A hostile value cannot smuggle an escape byte or a second line in.
  const std::string line = format_line(Style::Journal, micros, Level::Info, "app", "m", {f("db", "a\x1b[31mb\nc")});
  EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
  EXPECT_EQ(line.find('\n'), std::string::npos) << line;
}

TEST(LogStyle, TerminalLinesKeepTheirTimeAndColours) {
  // The last six digits are the microseconds; 000006 checks that the fraction keeps its leading
  // zeros.
  const std::string line = format_line(Style::Terminal, 1735787045000006, Level::Warn, "app", "m", {});
  EXPECT_NE(line.find("2025-01-02T03:04:05.000006Z"), std::string::npos) << line;
  EXPECT_NE(line.find('\x1b'), std::string::npos) << line;
  EXPECT_EQ(line.find("<4>"), std::string::npos) << line;
}

// The match is exact and case-sensitive; an unset, empty or unknown value gives the terminal
// style.
TEST(LogStyle, OnlyTheWordJournalSelectsIt) {
  EXPECT_EQ(style_from(std::string_view("journal")), Style::Journal);
  for (const char* other : {"", "Journal", "journald", "plain"}) {
    EXPECT_EQ(style_from(std::string_view(other)), Style::Terminal) << other;
  }
  EXPECT_EQ(style_from(std::nullopt), Style::Terminal);
}

TEST(LogEmit, LinesFromManyThreadsStayWhole) {
  init_with("info");
  std::vector<std::string> lines;
  // The sink appends without a lock of its own, so this test depends on the logger calling it for
  // one line at a time.
  set_line_sink_for_testing([&](std::string_view line) { lines.emplace_back(line); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) DLOG_INFO("app", "tick", f("thread", t), f("i", i));
    });
  }
  for (auto& th : threads) th.join();
  // Below the "info" level set above, so it must not add a line to the 8 * 200 = 1600 counted
  // below.
  DLOG_DEBUG("app", "hidden");
  set_line_sink_for_testing(nullptr);
  ASSERT_EQ(lines.size(), 1600u);
  for (const auto& line : lines) EXPECT_EQ(line.rfind("INFO app: tick thread=", 0), 0u) << line;
}

}  // namespace
}  // namespace dravik::log
