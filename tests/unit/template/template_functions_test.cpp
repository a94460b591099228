#include "template/functions.h"

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "template/expression_engine.h"
#include "template/support.h"

namespace dravik {
namespace {

using json = nlohmann::json;

// The time every render of this file sees: 2024-02-10T12:34:56Z, in a leap
// February.
constexpr std::int64_t kNowSeconds = 1707568496;

Result<std::string> render_source(const std::string& source) {
  auto clock = std::make_shared<test::FakeClock>(Timestamp(std::chrono::seconds(kNowSeconds)));
  ExpressionTemplateEngine engine(clock);
  register_functions_and_filters(engine, clock);
  if (auto s = engine.add_template("t", source); !s) return std::move(s).error();
  return engine.render("t", json{{"url", "https://user:secret@Example.COM:8443/db?x#y"}});
}

struct Ok {
  std::string source;
  std::string expected;
};

struct Fails {
  std::string source;
  std::string message;  // the callable's own message: the last cause
};

void expect_renders(const std::vector<Ok>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto r = render_source(c.source);
    ASSERT_TRUE(r.ok()) << r.error().chain_text();
    EXPECT_EQ(*r, c.expected);
  }
}

void expect_failures(const std::vector<Fails>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto r = render_source(c.source);
    ASSERT_FALSE(r.ok()) << *r;
    EXPECT_EQ(r.error().chain().back(), c.message);
  }
}

TEST(TemplateFunctionsTest, DeductFiltersDoCalendarArithmetic) {
  expect_renders({
      // 29 February 2024 00:00:00 UTC minus one year is 28 February 2023.
      {"{{ 1709164800 | deduct_years(years=1) }}", "1677542400"},
      {"{{ 1709164800 | deduct_years(years=-1) }}", "1677542400"},
      {"{{ 1709164800 | deduct_days(days=1) }}", "1709078400"},
      {"{{ 1709164800 | deduct_days(days=-1) }}", "1709078400"},
      {"{{ 1709164800 | deduct_days(days=0) }}", "1709164800"},
      {"{{ 1709164800 | deduct_weeks(weeks=1) }}", "1708560000"},
      {"{{ 1709164800 | deduct_weeks(weeks=-1) }}", "1709769600"},
      // 31 March 13:45:10 minus a month: the day clamps to February's end, the time stays.
      {"{{ 1711892710 | deduct_months(months=1) }}", "1709214310"},
      {"{{ 1680220800 | deduct_months(months=-1) }}", "1677542400"},
      {"{{ 1706659200 | deduct_months(months=13) }}", "1672444800"},
      {"{{ 1706659200 | deduct_months(months=0) }}", "1706659200"},
      // Before 1970: 31 December 1969 minus a month is 30 November 1969.
      {"{{ -86400 | deduct_months(months=1) }}", "-2764800"},
      {"{{ 1709164800 | deduct_years(years=4) | date(format='%F') }}", "2020-02-29"},
      {"{{ 1709164800 | deduct_months(months=1200) | date(format='%F') }}", "1924-02-29"},
      {"{{ 1709164800 | deduct_years(years=2024) | date(format='%F') }}", "0000-02-29"},
  });
}

TEST(TemplateFunctionsTest, DeductFilterFailures) {
  expect_failures({
      {"{{ 1709164800.0 | deduct_days(days=1) }}", "minus_days expects a Unix timestamp (integer)"},
      {"{{ 1709164800.0 | deduct_weeks(weeks=1) }}", "minus_weeks expects a Unix timestamp (integer)"},
      {"{{ 1709164800.0 | deduct_months(months=1) }}", "minus_months expects a Unix timestamp (integer)"},
      {"{{ 1709164800.0 | deduct_years(years=1) }}", "minus_years expects a Unix timestamp (integer)"},
      {"{{ '1709164800' | deduct_days(days=1) }}", "minus_days expects a Unix timestamp (integer)"},
      {"{{ null | deduct_years }}", "minus_years expects a Unix timestamp (integer)"},
      {"{{ 0 | deduct_days }}", "filter requires 'days' argument"},
      {"{{ 0 | deduct_weeks(days=1) }}", "filter requires 'weeks' argument"},
      {"{{ 0 | deduct_months }}", "filter requires 'months' argument"},
      {"{{ 0 | deduct_years }}", "filter requires 'years' argument"},
      {"{{ 0 | deduct_days(days='1') }}", "days must be an integer"},
      {"{{ 0 | deduct_weeks(weeks=1.0) }}", "weeks must be an integer"},
      {"{{ 0 | deduct_months(months=true) }}", "months must be an integer"},
      {"{{ 0 | deduct_years(years=null) }}", "years must be an integer"},
      {"{{ 9223372036854775807 | deduct_days(days=1) }}", "invalid timestamp"},
      {"{{ -9223372036854775808 | deduct_years(years=1) }}", "invalid timestamp"},
      {"{{ 0 | deduct_days(days=9223372036854775807) }}", "date subtraction out of range"},
      {"{{ 0 | deduct_days(days=-9223372036854775808) }}", "date subtraction out of range"},
      {"{{ 0 | deduct_days(days=100000000) }}", "date subtraction out of range"},
      {"{{ 0 | deduct_weeks(weeks=9223372036854775807) }}", "weeks value out of range"},
      {"{{ 0 | deduct_weeks(weeks=-15250284453) }}", "weeks value out of range"},
      {"{{ 0 | deduct_weeks(weeks=15250284452) }}", "date subtraction out of range"},
      {"{{ 0 | deduct_weeks(weeks=-100000000) }}", "date subtraction out of range"},
      {"{{ 0 | deduct_months(months=4294967296) }}", "date subtraction out of range"},
      {"{{ 0 | deduct_months(months=-9223372036854775808) }}", "date subtraction out of range"},
      {"{{ 0 | deduct_months(months=3200000) }}", "date subtraction out of range"},
      {"{{ 0 | deduct_years(years=300000) }}", "date subtraction out of range"},
      {"{{ 0 | deduct_years(years=-9223372036854775808) }}", "date subtraction out of range"},
  });
}

TEST(TemplateFunctionsTest, LastDay) {
  const std::string current = "29";  // February 2024, the month of the clock
  expect_renders({
      {"{{ '202502' | last_day }}", "28"},
      {"{{ '202402' | last_day }}", "29"},
      {"{{ '190002' | last_day }}", "28"},
      {"{{ '200002' | last_day }}", "29"},
      {"{{ '202504' | last_day }}", "30"},
      {"{{ '202512' | last_day }}", "31"},
      {"{{ ' 202501\n' | last_day }}", "31"},
      {"{{ '+12502' | last_day }}", "28"},
      {"{{ '-99902' | last_day }}", "28"},
      {"{{ '2025+2' | last_day }}", "28"},
      {"{{ '' | last_day }}", current},
      {"{{ '   ' | last_day }}", current},
  });
  expect_failures({
      {"{{ '202513' | last_day }}", "last_day: month must be 01\u201312"},
      {"{{ '202500' | last_day }}", "last_day: month must be 01\u201312"},
      {"{{ '2025-1' | last_day }}", "last_day: invalid month in YYYYMM"},
      {"{{ '2025ab' | last_day }}", "last_day: invalid month in YYYYMM"},
      {"{{ '20251' | last_day }}", "last_day: expected 6-digit YYYYMM"},
      {"{{ '2025011' | last_day }}", "last_day: expected 6-digit YYYYMM"},
      {"{{ 'abcd01' | last_day }}", "last_day: invalid year in YYYYMM"},
      {"{{ '+-1201' | last_day }}", "last_day: invalid year in YYYYMM"},
      {"{{ 202501 | last_day }}", "last_day expects a string (YYYYMM, e.g. 202501)"},
  });
}

TEST(TemplateFunctionsTest, Regex) {
  expect_renders({
      {"{{ 'ab12-x3' | regex(pattern='([0-9]+)-x') }}", "12"},
      {"{{ 'ab12-x3' | regex(pattern='[0-9]+') }}", "12"},
      {"{{ 'b' | regex(pattern='(a)|b') }}", "b"},
      {"{{ 'ab12-x3' | regex(pattern='z') }}", ""},
      {"{{ 'Prod_db' | regex(pattern='(?i)^(prod)') }}", "Prod"},
      {"{{ 'x' | regex(pattern='()x') }}", ""},
      {"{{ 'db-2024' | regex(pattern=\"\\d+\") }}", "2024"},
  });
  expect_failures({
      {"{{ 5 | regex(pattern='x') }}", "regex filter expects a string value"},
      {"{{ 'x' | regex }}", "filter requires 'pattern' argument"},
      {"{{ 'x' | regex(pattern=1) }}", "pattern must be a string"},
  });
  auto invalid = render_source("{{ 'x' | regex(pattern='(x') }}");
  ASSERT_FALSE(invalid.ok());
  const std::string prefix = "regex filter: invalid pattern: ";
  const std::string message = invalid.error().chain().back();
  EXPECT_EQ(message.substr(0, prefix.size()), prefix);
  EXPECT_GT(message.size(), prefix.size());
}

TEST(TemplateFunctionsTest, UrlHost) {
  expect_renders({
      {"{{ url | url_host }}", "example.com"},
      {"{{ 'http://127.0.0.1:5984/' | url_host }}", "127.0.0.1"},
      {"{{ 'file:///srv/backup/' | url_host }}", ""},
  });
  expect_failures({{"{{ 5 | url_host }}", "url_hostname filter expects a string value"}});
  auto empty = render_source("{{ '' | url_host }}");
  ASSERT_FALSE(empty.ok());
  const std::string message = empty.error().chain().back();
  EXPECT_EQ(message.substr(0, 13), "invalid URL: ");
  EXPECT_GT(message.size(), 13u);
}

TEST(TemplateFunctionsTest, EnvHostnameAndNow) {
  ASSERT_EQ(::setenv("DRAVIK_FN_TEST_SET", "v1", 1), 0);
  ASSERT_EQ(::setenv("DRAVIK_FN_TEST_BAD_UTF8", "a\xff", 1), 0);
  ::unsetenv("DRAVIK_FN_TEST_UNSET");
  std::array<char, 256> host{};
  ASSERT_EQ(::gethostname(host.data(), host.size() - 1), 0);
  expect_renders({
      {"{{ env(name='DRAVIK_FN_TEST_SET') }}", "v1"},
      {"{{ env('DRAVIK_FN_TEST_SET') }}", "v1"},
      {"a/{{ env(name='DRAVIK_FN_TEST_UNSET') }}/b", "a//b"},
      {"[{{ env(name='DRAVIK_FN_TEST_BAD_UTF8') }}]", "[]"},
      {"{{ hostname() }}", std::string(host.data())},
      {"{{ hostname(ignored=1) }}", std::string(host.data())},
  });
  const std::string env_message =
      "env() expects one argument: name of the environment variable (e.g. env(name=\"client\") or env(\"client\"))";
  expect_failures({
      {"{{ env() }}", env_message},
      {"{{ env(name=1) }}", env_message},
      {"{{ env(5) }}", env_message},
      {"{{ env(other='HOME') }}", env_message},
  });
  auto now = render_source("{{ now(any=1) }}");
  ASSERT_TRUE(now.ok()) << now.error().chain_text();
  EXPECT_EQ(*now, std::to_string(kNowSeconds));
  ::unsetenv("DRAVIK_FN_TEST_SET");
  ::unsetenv("DRAVIK_FN_TEST_BAD_UTF8");
}

}  // namespace
}  // namespace dravik
