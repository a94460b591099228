/*
 * Checks the way from template text to finished string at several heights: the bare expression
 * engine, the builder that puts macro statements in front of a template, and the resolver that
 * turns a database name into a target's base path. Many tests run a table of cases and compare
 * exact output or exact error text, so message wording and column numbers are part of what is
 * fixed here. Compiling and rendering fail separately: syntax and nesting are judged when a
 * template is added, unknown names only when it is rendered. The resolver tests also capture log
 * lines, and the final test goes from YAML files on disk to a resolved path.
 */
#include "template/engine.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.h"
#include "support/fake_clock.h"
#include "template/expression_engine.h"
#include "template/functions.h"
#include "template/support.h"

namespace dravik {
namespace {

using json = nlohmann::json;

// The time every engine of this file sees: 2024-02-10T12:34:56Z.
constexpr std::int64_t kNowSeconds = 1707568496;

// Each call makes a new clock that stands still at kNowSeconds. The result is typed as the base
// Clock, so a test that must move time makes its own FakeClock and keeps that pointer.
std::shared_ptr<Clock> test_clock() {
  return std::make_shared<test::FakeClock>(Timestamp(std::chrono::seconds(kNowSeconds)));
}

// The cases below depend on details here: `secret` is null to show how null renders, `db_selector`
// has exactly one entry so that index 3 is out of range, and `database` is present although the
// resolver supplies its own.
json sample_context() {
  // Nested braces of name and value pairs turn into objects, so the lists are spelled out with
  // json::array to stay lists even when empty or holding a single object.
  return json{
      {"job",
       {{"name", "nightly"},
        {"scheduler", "now"},
        {"cluster", "main"},
        {"db_selector", json::array({{{"name", "all"}, {"operation", "include"}}})},
        {"partition_selector", json::array()},
        {"priority", 1024u},
        {"secret", nullptr},
        {"target", "s3"},
        {"options", "default"},
        {"enabled", true},
        {"compression", "gzip"},
        {"predictor", "default"},
        {"concurrency", 1u},
        {"workers", 1u}}},
      {"cluster", {{"name", "main"}, {"url", "http://127.0.0.1:5984/"}}},
      {"target", {{"name", "s3"}, {"target_type", "s3"}, {"value", "s3://bucket/x"}}},
      {"database", {{"name", "orders"}}},
      {"ratio", 0.25},
  };
}

// Compiles `source` under "t" in an engine with the program's callables and
// renders it over the sample context.
Result<std::string> render_source(const std::string& source, const json& context = sample_context()) {
  // One clock serves both the engine and the registered callables, so they cannot disagree about
  // the time.
  auto clock = test_clock();
  ExpressionTemplateEngine engine(clock);
  register_functions_and_filters(engine, clock);
  // A compile error is returned as it is, so callers see compile and render failures through the
  // same error() and tell them apart by the first message of the chain.
  if (auto s = engine.add_template("t", source); !s) return std::move(s).error();
  return engine.render("t", context);
}

TEST(TemplateEngineTest, RendersEachConstruct) {
  // The variable must exist before the loop, because env() is evaluated during the render. The 1
  // overwrites a value already set in the environment of the test run.
  ASSERT_EQ(::setenv("DRAVIK_TEMPLATE_TEST_VAR", "from-env", 1), 0);
  struct Case {
    std::string source;
    std::string expected;
  };
  // Several rows pin rules that are easy to break. A filter binds tighter than `~`, so 'a' ~ 'b' |
  // upper gives aB and needs parentheses for AB. Null renders as nothing, 2.0 as 2, and an unknown
  // escape such as \d keeps its backslash. Dates come out in UTC: 1709214310 is 49510 seconds
  // after midnight of 2024-02-29, hence 13:45:10, and 23:30 at +01:00 becomes 22:30.
  const std::vector<Case> cases = {
      {"plain/text with } and { alone", "plain/text with } and { alone"},
      {"", ""},
      {"{{ job.name }}", "nightly"},
      {"{{job.name}}", "nightly"},
      {"{{\n  job . name\t}}", "nightly"},
      {"{{ job['name'] }}/{{ job[\"cluster\"] }}", "nightly/main"},
      {"{{ job.db_selector[0].name }}-{{ job.db_selector.0.operation }}", "all-include"},
      {"{{ job[ 'db_selector' ][ 0 ][ 'name' ] }}", "all"},
      {"{% set x = 'a' %}{{ x }}{{ x }}", "aa"},
      {"{%set x=job.name%}{% set x = x ~ '!' %}{{ x }}", "nightly!"},
      {"{% set job = 'shadowed' %}{{ job }}", "shadowed"},
      {"a{# a comment {{ with }} tags #}b", "ab"},
      {"{{ 42 }} {{ -7 }} {{ 1.5 }} {{ 2.0 }} {{ true }} {{ false }} {{ null }}|", "42 -7 1.5 2 true false |"},
      {"{{ ratio }} {{ job.priority }} {{ job.enabled }} {{ job.secret }}|", "0.25 1024 true |"},
      {"{{ job.db_selector }}", "[{\"name\":\"all\",\"operation\":\"include\"}]"},
      {"{{ job.name ~ '-' ~ job.priority ~ '-' ~ ratio ~ job.secret }}", "nightly-1024-0.25"},
      {"{{ ('a' ~ 'b') | upper }}|{{ 'a' ~ 'b' | upper }}", "AB|aB"},
      {"{{ \"say \\\"hi\\\"\" }} {{ 'it\\'s' }} {{ `back` }}", "say \"hi\" it's back"},
      {"{{ \"\\d+\\.x\" }}", "\\d+\\.x"},
      {"{{ 'tab\\there' }}", "tab\there"},
      {"{{ 'MiXeD' | lower }} {{ 'MiXeD' | upper }} [{{ '  pad \t' | trim }}]", "mixed MIXED [pad]"},
      {"{{ 'a-b-c' | replace(from='-', to='/') }}", "a/b/c"},
      {"{{ 'abc' | replace(from='', to='x') }}", "abc"},
      {"{{ missing | default(value='x') }}|{{ job.secret | default(value='none') }}", "x|none"},
      {"{{ job.nam | default(value='d') }}|{{ job.name | default(value='d') }}", "d|nightly"},
      {"{{ 1709164800 | date }}", "2024-02-29"},
      {"{{ 1709214310 | date(format='%Y%m%d %H:%M:%S') }}", "20240229 13:45:10"},
      {"{{ 1709214310 | date('%F') }}", "2024-02-29"},
      {"{{ '2024-02-29T23:30:00+01:00' | date(format='%F %T') }}", "2024-02-29 22:30:00"},
      {"{{ '2024-02-29' | date(format='%d.%m.%y') }}", "29.02.24"},
      {"{{ 1709164800 | deduct_days(days=1) | date(format='%Y%m%d') }}", "20240228"},
      {"{{ 1709164800 | deduct_days(days = 1, ) | date(format = \"%Y/%m\") | replace(from='/', to='-') }}", "2024-02"},
      {"{{ env(\"DRAVIK_TEMPLATE_TEST_VAR\") }}|{{ env(name='DRAVIK_TEMPLATE_TEST_VAR') }}", "from-env|from-env"},
      {"a  {{- 'b' -}}  c", "abc"},
      {"a \n{%- set x = 1 -%}\n b{{ x }}", "ab1"},
      {"ünïcode/{{ database.name }}/", "ünïcode/orders/"},
      {"{{ -job.priority }}", "-1024"},
      {"{{ 'https://h.example/x' | url_host | upper }}", "H.EXAMPLE"},
  };
  // The ASSERT inside the loop leaves the whole test at the first case that does not render, since
  // dereferencing a failed result would be meaningless. A wrong text is only an EXPECT, so the
  // remaining cases still run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto r = render_source(c.source);
    ASSERT_TRUE(r.ok()) << format_template_error(r.error());
    EXPECT_EQ(*r, c.expected);
  }
  ::unsetenv("DRAVIK_TEMPLATE_TEST_VAR");
}

// The chain runs from the outermost message to the root cause. A failing filter or function adds
// its own link between the two, so those cases have three entries, while a missing variable has
// two.
TEST(TemplateEngineTest, RenderFailuresNameWhatFailed) {
  struct Case {
    std::string source;
    std::vector<std::string> chain;  // the render error and its causes
  };
  const std::string head = "failed to render template `t`";
  // Two rows fix the order of evaluation. In deduct_days(days=x) the missing `x` is reported
  // without a "filter failed" link, because arguments are evaluated before the filter is called.
  // In the last row `b` is set only after `a` has read it, and statements run from left to right.
  const std::vector<Case> cases = {
      {"{{ job.nam }}", {head, "variable `job.nam` not found in context"}},
      {"{{ nope }}", {head, "variable `nope` not found in context"}},
      {"{{ job['nope'] }}", {head, "variable `job['nope']` not found in context"}},
      {"{{ job.priority.x }}", {head, "cannot read attribute `x` of `job.priority`: it is an integer, not an object"}},
      {"{{ job.name.x }}", {head, "cannot read attribute `x` of `job.name`: it is a text, not an object"}},
      {"{{ job.db_selector[3] }}", {head, "index 3 is out of range for `job.db_selector` (length 1)"}},
      {"{{ job.db_selector['a'] }}", {head, "cannot index `job.db_selector` with a text: a list takes an integer index"}},
      {"{{ job[0] }}", {head, "cannot index `job` with an integer: an object takes a text key"}},
      {"{{ 1 | deduct_days }}", {head, "filter `deduct_days` failed", "filter requires 'days' argument"}},
      {"{{ 1 | deduct_days(days=x) }}", {head, "variable `x` not found in context"}},
      {"{{ nofn() }}", {head, "function `nofn` not found"}},
      {"{{ 'x' | nofilter }}", {head, "filter `nofilter` not found"}},
      {"{{ env() }}",
       {head, "function `env` failed",
        "env() expects one argument: name of the environment variable (e.g. env(name=\"client\") or env(\"client\"))"}},
      {"{{ 5 | upper }}", {head, "filter `upper` failed", "upper filter expects a string value"}},
      {"{{ 'x' | replace(to='y') }}", {head, "filter `replace` failed", "filter requires 'from' argument"}},
      {"{{ 'x' | default }}", {head, "filter `default` failed", "filter requires 'value' argument"}},
      {"{{ 1.5 | date }}",
       {head, "filter `date` failed", "date filter expects a Unix timestamp (integer) or an RFC 3339 text"}},
      {"{{ 'yesterday' | date }}", {head, "filter `date` failed", "date filter: `yesterday` is not an RFC 3339 date-time"}},
      {"{{ 0 | date(format='%Q') }}", {head, "filter `date` failed", "date filter: unsupported date format specifier `%Q`"}},
      {"{{ -'a' }}", {head, "cannot negate `'a'`: it is a text, not a number"}},
      {"{% set a = b %}{% set b = 1 %}{{ a }}", {head, "variable `b` not found in context"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto r = render_source(c.source);
    ASSERT_FALSE(r.ok()) << *r;
    EXPECT_EQ(r.error().chain(), c.chain);
  }
}

// Lines and columns start at 1, and columns count characters, not bytes: in the row that begins
// with é, which takes two bytes in UTF-8, the stray `)` is the seventh character and is reported
// at column 7. An unclosed construct at the end is placed one past the last character, as in the
// first row with 11 characters and column 12.
TEST(TemplateEngineTest, CompileErrorsGiveLineAndColumn) {
  struct Case {
    std::string source;
    std::string cause;
  };
  // The row with `a }}-{{ b` is what a macro value holding two brace blocks turns into once its
  // outer braces are taken off; the builder tests below meet the same error again.
  const std::vector<Case> cases = {
      {"{{ job.name", "syntax error at line 1, column 12: expected `}}`, found end of template"},
      {"line one\n  {{ a b }}", "syntax error at line 2, column 8: expected `}}`, found `b`"},
      {"{% if x %}", "syntax error at line 1, column 4: unknown statement `if` (only `set` is supported)"},
      {"{% set my-macro = 1 %}", "syntax error at line 1, column 10: expected `=` after `set my`, found `-`"},
      {"{% set a =  a }}-{{ b  %}", "syntax error at line 1, column 15: expected `%}`, found `}}`"},
      {"{{ 'open }}", "syntax error at line 1, column 4: unterminated string literal"},
      {"{# never closed", "syntax error at line 1, column 1: unclosed comment"},
      {"{{ }}", "syntax error at line 1, column 4: expected an expression, found `}}`"},
      {"{{ x | }}", "syntax error at line 1, column 8: expected a filter name after `|`, found `}}`"},
      {"{{ f(1, 2) }}", "syntax error at line 1, column 9: only one positional argument is allowed in a call to `f`"},
      {"{{ f(a=1, a=2) }}", "syntax error at line 1, column 11: argument `a` given twice in a call to `f`"},
      {"{{ 99999999999999999999 }}", "syntax error at line 1, column 4: integer literal 99999999999999999999 is out of range"},
      {"é{{ a ) }}", "syntax error at line 1, column 7: expected `}}`, found `)`"},
      {"{{ a é }}", "syntax error at line 1, column 6: expected `}}`, found `é`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    // A new engine for each case makes sure that the has_template check below cannot be satisfied
    // by an earlier case, as every case uses the name "t".
    ExpressionTemplateEngine engine;
    auto s = engine.add_template("t", c.source);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().chain(), (std::vector<std::string>{"failed to compile template `t`", c.cause}));
    // A template that fails to compile must leave nothing behind under its name.
    EXPECT_FALSE(engine.has_template("t"));
  }
}

// Builds the very long inputs of the nesting test: repeat("f(", 2) gives "f(f(", and a count of
// zero gives an empty string. Reserving the full size first keeps 100000 pieces from reallocating
// again and again.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) out.append(unit);
  return out;
}

// The limit must be noticed while parsing, before recursion uses up the stack. It counts links of
// a chain as well as brackets, since a long chain of attributes, indexes or filters also builds a
// deep expression.
TEST(TemplateEngineTest, NestingIsLimitedAndLongChainsCompileQuickly) {
  constexpr std::size_t kDeep = 30000;
  constexpr std::size_t kLinks = 100000;
  const std::string too_deep = "expression nested deeper than 64 levels";
  struct Case {
    std::string label;
    std::string expression;
  };
  // The last row has 40 parentheses and 40 minus signs. Either part alone stays under 64, but the
  // minus signs sit inside the parentheses, so the depths add up to more than the limit. It fails
  // if depth is counted separately for each kind of nesting.
  const std::vector<Case> cases = {
      {"parentheses", repeat("(", kDeep) + "x" + repeat(")", kDeep)},
      {"unary minus", repeat("-", kDeep) + "x"},
      {"calls", repeat("f(", kDeep) + "x" + repeat(")", kDeep)},
      {"named arguments", repeat("f(a=", kDeep) + "x" + repeat(")", kDeep)},
      {"index keys", repeat("a[", kDeep) + "0" + repeat("]", kDeep)},
      {"attribute chain", "x" + repeat(".a", kLinks)},
      {"index chain", "x" + repeat("[0]", kLinks)},
      {"filter chain", "x" + repeat(" | f", kLinks)},
      {"filters with arguments", "x" + repeat(" | f(a=1)", kLinks)},
      {"joined deep parts", "a ~ " + repeat("(", 40) + "b ~ " + repeat("-", 40) + "c" + repeat(")", 40)},
  };
  // A steady clock is used because it does not jump when the system time is changed during the
  // run.
  const auto start = std::chrono::steady_clock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ExpressionTemplateEngine engine;
    auto s = engine.add_template("t", "{{ " + c.expression + " }}");
    ASSERT_FALSE(s.ok());
    // This has to be an ASSERT, because the next line reads the second entry of the chain.
    ASSERT_EQ(s.error().chain().size(), 2u);
    const std::string cause = s.error().chain()[1];
    // Only the end of the message is compared, as the line and column before it differ from case
    // to case.
    EXPECT_EQ(cause.substr(cause.size() - too_deep.size()), too_deep) << cause;
  }
  // Each used to take from seconds to minutes, or to crash with the stack;
  // together they take milliseconds, and the bound leaves a busy machine
  // ample room.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

  // At the limit everything still works; 64 levels is far beyond any real template.
  ExpressionTemplateEngine engine;
  // The variable itself takes one level, so 63 parentheses around `x` make exactly 64.
  ASSERT_TRUE(engine.add_template("parens", "{{ " + repeat("(", 63) + "x" + repeat(")", 63) + " }}").ok());
  // The space after the braces matters: `{{-` without it would be read as the marker that trims
  // whitespace, and one minus sign would be lost. An odd count of 63 turns 2 into -2 below, so a
  // dropped or doubled sign would show.
  ASSERT_TRUE(engine.add_template("minus", "{{ " + repeat("-", 63) + "n }}").ok());
  ASSERT_TRUE(engine.add_template("chain", "{{ x" + repeat(".a", 63) + " }}").ok());
  json deep = "leaf";
  // Wraps the leaf in 63 objects, one for each `.a` in the "chain" template, so that the lookup
  // ends exactly on the text.
  for (int i = 0; i < 63; ++i) deep = json{{"a", deep}};
  EXPECT_EQ(engine.render("parens", {{"x", "v"}}).value(), "v");
  EXPECT_EQ(engine.render("minus", {{"n", 2}}).value(), "-2");
  EXPECT_EQ(engine.render("chain", {{"x", deep}}).value(), "leaf");
  // One link more makes 65 levels and is refused, which together with the 63 links accepted above
  // pins the limit from both sides.
  EXPECT_FALSE(engine.add_template("chain", "{{ x" + repeat(".a", 64) + " }}").ok());

  // Names in messages are cut short, so long names cost no more than their length.
  const std::string name(100000, 'n');
  // Sixty links plus `x` stay within the depth limit, so this compiles although the source is
  // about six million characters long. The render then fails on the first link, because `x` is an
  // empty object.
  ASSERT_TRUE(engine.add_template("long", "{{ x" + repeat("." + name, 60) + " }}").ok());
  auto r = engine.render("long", {{"x", json::object()}});
  ASSERT_FALSE(r.ok());
  // Without shortening, the message would hold at least one name of 100000 characters. On failure
  // only the first 400 are printed, to keep the test log readable.
  EXPECT_LT(r.error().chain_text().size(), 1000u) << r.error().chain_text().substr(0, 400);
}

// The template is added before the callables are registered, and the render still uses the new
// ones. Callables are therefore looked up by name at render time and not bound when the template
// is compiled.
TEST(TemplateEngineTest, RegisteringReplacesByName) {
  ExpressionTemplateEngine engine;
  ASSERT_TRUE(engine.add_template("t", "{{ now() }}|{{ 'x' | upper }}").ok());
  engine.register_function("now", [](const CallArgs&) -> Result<json> { return json(7); });
  // The result "Ux" differs from the "X" that the standard filter would give, so the test can tell
  // which of the two ran.
  engine.register_filter("upper", [](const json& in, const CallArgs&) -> Result<json> { return json("U" + in.get<std::string>()); });
  auto r = engine.render("t", json::object());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "7|Ux");
}

TEST(TemplateEngineTest, StandardAndProgramNowGiveTheClocksSecond) {
  // Kept as a FakeClock pointer so that the test can advance it while the engine holds it too. At
  // 999 milliseconds past the second, rounding to the nearest second would give kNowSeconds + 1.
  auto clock = std::make_shared<test::FakeClock>(Timestamp(std::chrono::seconds(kNowSeconds)) +
                                                 std::chrono::milliseconds(999));
  ExpressionTemplateEngine standard(clock);
  ASSERT_TRUE(standard.add_template("t", "{{ now() }}").ok());
  auto a = standard.render("t", json::object());
  // This one goes through register_functions_and_filters, so it exercises the program's `now`,
  // while the engine above uses only what it brings itself.
  auto b = render_source("{{ now(utc=true) }}");
  ASSERT_TRUE(a.ok() && b.ok());
  // The fraction is dropped, never rounded up.
  EXPECT_EQ(*a, std::to_string(kNowSeconds));
  EXPECT_EQ(*b, std::to_string(kNowSeconds));
  // Every render reads the clock anew.
  clock->advance(std::chrono::hours(1));
  // The same compiled template is rendered again without being added anew, so a time stored at
  // compile time or at the first render would show up here.
  auto later = standard.render("t", json::object());
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(*later, std::to_string(kNowSeconds + 3600));
}

// An unknown template is reported directly, without the "failed to render" link, because no render
// has begun. The second half needs both forms of render_layered to agree; the last call names
// TemplateEngine explicitly, which turns off virtual dispatch and runs the base class's own
// version.
TEST(TemplateEngineTest, UnknownTemplateAndLayeredRender) {
  ExpressionTemplateEngine engine;
  auto missing = engine.render("target/none", json::object());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "template `target/none` not found");

  ASSERT_TRUE(engine.add_template("t", "{{ job.name }}/{{ database.name }}").ok());
  const json base = sample_context();
  // Shares the key `database` with the base and must win there, giving "other" instead of
  // "orders", while `job` is still found in the base.
  const json overlay = {{"database", {{"name", "other"}}}};
  auto layered = engine.render_layered("t", base, overlay);
  ASSERT_TRUE(layered.ok());
  EXPECT_EQ(*layered, "nightly/other");
  // The base class's merging form gives the same text.
  auto merged = static_cast<const TemplateEngine&>(engine).TemplateEngine::render_layered("t", base, overlay);
  ASSERT_TRUE(merged.ok());
  EXPECT_EQ(*merged, "nightly/other");
}

// ---------------------------------------------------------------- builder

NamedHashMap<Macros> macros_of(const std::vector<std::pair<std::string, std::string>>& entries) {
  NamedHashMap<Macros> out;
  // The name goes in twice, as the key of the map and as a field of the entry, and both must be
  // the same.
  for (const auto& [name, value] : entries) out.insert(name, Macros{name, value});
  return out;
}

// Whitespace is trimmed at both ends only, and non-ASCII spaces count as well as line breaks. A
// macro value then loses one outer pair of braces and is put into a `set` statement with its inner
// spaces kept, which is why "{{ now() }}" leaves two spaces on each side of the call.
TEST(TemplateEngineBuilderTest, NormalizesValuesAndRewritesMacroStatements) {
  EXPECT_EQ(normalize_value("  \r\n {{ x }} \n"), "{{ x }}");
  EXPECT_EQ(normalize_value("\xC2\xA0value\xE3\x80\x80"), "value");
  EXPECT_EQ(normalize_value("a b"), "a b");
  EXPECT_EQ(macro_statement("day", "{{ now() }}"), "{% set day =  now()  %}");
  EXPECT_EQ(macro_statement("day", "  {{now()}}\n"), "{% set day = now() %}");
  EXPECT_EQ(macro_statement("prefix", "'backups'"), "{% set prefix = 'backups' %}");
  // A value without quotes or braces is taken as an expression, so `backups` here is a variable
  // name and not a text; the row above shows the quoted form.
  EXPECT_EQ(macro_statement("bare", "backups"), "{% set bare = backups %}");
  // Only the outermost braces are removed. With two blocks the inner `}}-{{` stays in the
  // statement, which then does not compile.
  EXPECT_EQ(macro_statement("two", "{{ a }}-{{ b }}"), "{% set two =  a }}-{{ b  %}");
}

TEST(TemplateEngineBuilderTest, PreludeJoinsStatementsAndTrimsLineBreaks) {
  auto builder = TemplateEngineBuilder::from_macros(macros_of({{"a", "'1'"}, {"b", "{{ a ~ '2' }}"}}), test_clock());
  ASSERT_TRUE(builder.ok()) << format_template_error(builder.error());
  // The statements follow each other with nothing in between, so the prelude adds no text to the
  // output of a template.
  EXPECT_EQ(builder->prelude(), "{% set a = '1' %}{% set b =  a ~ '2'  %}");
  ASSERT_TRUE(builder->add_raw_template("target/t", "{{ a }}{{ b }}").ok());
  // build() is called on an rvalue, so the builder is used up here and must not be touched
  // afterwards.
  SharedTemplateEngine engine = std::move(*builder).build();
  auto r = engine->render("target/t", json::object());
  ASSERT_TRUE(r.ok());
  // `a` is 1 and `b` is `a` followed by 2, that is 12, so the two together read 112. It also shows
  // that a macro can use one set before it.
  EXPECT_EQ(*r, "112");

  auto empty = TemplateEngineBuilder::from_macros({}, test_clock());
  ASSERT_TRUE(empty.ok());
  // With no macros the templates are compiled as written, so columns in their error messages match
  // the source exactly.
  EXPECT_EQ(empty->prelude(), "");
}

TEST(TemplateEngineBuilderTest, StampMacroWithAndWithoutBraces) {
  // Both spellings must act alike: the braces are optional around a macro that is a single
  // expression.
  for (const std::string value : {"{{ now() | date(format=\"%Y%m%d\") }}", "now() | date(format=\"%Y%m%d\")"}) {
    SCOPED_TRACE(value);
    auto builder = TemplateEngineBuilder::from_macros(macros_of({{"stamp", value}}), test_clock());
    ASSERT_TRUE(builder.ok()) << format_template_error(builder.error());
    ASSERT_TRUE(builder->add_raw_template("target/daily", "backups/{{ stamp }}/{{ database.name }}").ok());
    SharedTemplateEngine engine = std::move(*builder).build();
    auto r = engine->render("target/daily", json{{"database", {{"name", "orders"}}}});
    ASSERT_TRUE(r.ok()) << format_template_error(r.error());
    // The date is that of the fixed clock, 2024-02-10, since the macro's expression runs as part
    // of the render.
    EXPECT_EQ(*r, "backups/20240210/orders");
  }
}

Config config_with(const std::vector<std::pair<std::string, std::string>>& macros,
                   const std::vector<std::pair<std::string, std::vector<std::string>>>& selectors,
                   const std::vector<std::pair<std::string, std::string>>& targets) {
  Config config;
  config.macros = macros_of(macros);
  for (const auto& [name, patterns] : selectors) config.db_selectors.insert(name, Selector{name, patterns});
  for (const auto& [name, value] : targets) config.targets.insert(name, Target{name, "local", value});
  return config;
}

// Fixes the naming scheme that callers rely on: db_selector/<selector>/<index>, counted from 0
// within each selector, and target/<name>. The trailing slash of the target is still there, as
// removing it is left to the resolver.
TEST(BuildTemplateEngineTest, RegistersEveryPatternAndTarget) {
  const Config config = config_with({{"env_name", "'prod'"}},
                                    {{"apps", {"^app_", "{{ env_name }}_", "x"}}, {"jobs", {"{{ job.name }}", "b", "c"}}},
                                    {{"local", "backups/{{ env_name }}/{{ database.name }}/"}});
  auto engine = build_template_engine(config, test_clock());
  ASSERT_TRUE(engine.ok()) << engine.error().message();
  const json context = sample_context();
  struct Case {
    std::string name;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{{"db_selector/apps/0", "^app_"},
                                         {"db_selector/apps/1", "prod_"},
                                         {"db_selector/apps/2", "x"},
                                         {"db_selector/jobs/0", "nightly"},
                                         {"db_selector/jobs/1", "b"},
                                         {"db_selector/jobs/2", "c"},
                                         {"target/local", "backups/prod/orders/"}}) {
    SCOPED_TRACE(c.name);
    auto r = (*engine)->render(c.name, context);
    ASSERT_TRUE(r.ok()) << format_template_error(r.error());
    EXPECT_EQ(*r, c.expected);
  }
  // Index 3 is one past the last of the three patterns, so no template may exist under that name.
  EXPECT_FALSE((*engine)->render("db_selector/apps/3", context).ok());
}

// A macro that does not compile is reported under macro/<name> with the plain "template engine"
// label, while targets and selector patterns also carry the template's name in the label, so the
// user can find the entry at fault.
TEST(BuildTemplateEngineTest, FailuresCarryTheirLabel) {
  struct Case {
    std::string what;
    Config config;
    std::string expected;
  };
  // Columns count from the start of the prelude, not of the target. In the "bad" case the
  // statement for `p` takes 17 characters and the target 11, so the end of the template is column
  // 29. In the "deep" case there is no prelude: three characters come before the parentheses, and
  // the 65th stands at column 68. The selector case fails at index 1, after "ok" at index 0 has
  // compiled.
  const std::vector<Case> cases = {
      {"macro with a hyphen", config_with({{"my-macro", "'x'"}}, {}, {}),
       "template engine: failed to compile template `macro/my-macro`. "
       "syntax error at line 1, column 10: expected `=` after `set my`, found `-`"},
      {"macro with two brace blocks", config_with({{"ab", "{{ a }}-{{ b }}"}}, {}, {}),
       "template engine: failed to compile template `macro/ab`. "
       "syntax error at line 1, column 16: expected `%}`, found `}}`"},
      {"target that does not compile", config_with({{"p", "'x'"}}, {}, {{"bad", "{{ job.name"}}),
       "template engine template target/bad: failed to compile template `target/bad`. "
       "syntax error at line 1, column 29: expected `}}`, found end of template"},
      {"target nested too deep", config_with({}, {}, {{"deep", "{{ " + std::string(100, '(') + "x" + std::string(100, ')') + " }}"}}),
       "template engine template target/deep: failed to compile template `target/deep`. "
       "syntax error at line 1, column 68: expression nested deeper than 64 levels"},
      {"selector pattern that does not compile", config_with({}, {{"sel", {"ok", "{% for x %}"}}}, {}),
       "template engine template db_selector/sel/1: failed to compile template `db_selector/sel/1`. "
       "syntax error at line 1, column 4: unknown statement `for` (only `set` is supported)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto engine = build_template_engine(c.config, test_clock());
    ASSERT_FALSE(engine.ok());
    EXPECT_EQ(engine.error().message(), c.expected);
  }
}

// A build that succeeds says nothing about the variables a template names. Those depend on the
// context of a later render, so a typing error in one surfaces only there.
TEST(BuildTemplateEngineTest, UndefinedVariableCompilesButFailsToRender) {
  auto engine = build_template_engine(config_with({}, {}, {{"t", "backups/{{ nope }}"}}), test_clock());
  ASSERT_TRUE(engine.ok());
  auto r = (*engine)->render("target/t", sample_context());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(format_template_error(r.error()), "failed to render template `target/t`. variable `nope` not found in context");
}

// ---------------------------------------------------------------- resolver

class TargetResolverTest : public ::testing::Test {
 protected:
  // The filter is installed once per process: each install keeps the previous
  // one alive for readers that may still hold it.
  static void SetUpTestSuite() { log::init_with("trace"); }
  // The sink holds a pointer to this fixture and copies each line, because a string_view need not
  // outlive the call.
  void SetUp() override {
    log::set_line_sink_for_testing([this](std::string_view line) { lines_.emplace_back(line); });
  }
  // Must run before the fixture is destroyed, or a later log line would be written through a
  // dangling pointer.
  void TearDown() override { log::set_line_sink_for_testing(nullptr); }
  // Lines logged during the current test, in order, starting empty because every test gets a new
  // fixture object.
  std::vector<std::string> lines_;
};

TEST_F(TargetResolverTest, RendersBasePaths) {
  struct Case {
    std::string value;
    std::string database;
    std::string expected;
  };
  // Only slashes at the very end are removed: "///" becomes empty, "//a//" keeps its leading and
  // inner ones, and " spaced / " stays whole because it ends in a space. Encoding covers the
  // percent sign too, so a name that already holds %2F becomes %252F and cannot be confused with
  // one that holds a real slash. In the last row url_host drops the port.
  const std::vector<Case> cases = {
      {"backups/{{ job.name }}/{{ database.name }}/", "orders", "backups/nightly/orders"},
      {"backups/{{ job.name }}/{{ database.name }}/", "users", "backups/nightly/users"},
      {"///", "orders", ""},
      {"//a//{{ database.name }}//", "b", "//a//b"},
      {" spaced / ", "orders", " spaced / "},
      // Names are rendered encoded: nothing in them acts as path syntax.
      {"{{ database.name }}", "a%2Fb", "a%252Fb"},
      {"b/{{ database.name }}", "a/b", "b/a%2Fb"},
      {"b/{{ database.name }}", "../../x", "b/..%2F..%2Fx"},
      {"b/{{ database.name }}", "x#y?z", "b/x%23y%3Fz"},
      {"s3://bucket/{{ target.name }}/{{ cluster.url | url_host }}/", "orders", "s3://bucket/s3/127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto engine = build_template_engine(config_with({}, {}, {{"t", c.value}}), test_clock());
    ASSERT_TRUE(engine.ok()) << engine.error().message();
    json base = sample_context();
    // With `database` gone from the base, the name in the result can only have come from the
    // argument of the resolver.
    base.erase("database");
    TargetBaseResolver resolve = create_target_base_resolver("t", *engine, base);
    EXPECT_EQ(resolve(c.database), c.expected);
  }
  // No case may have logged a warning, including "///", whose empty result is a valid path and not
  // a failed render.
  EXPECT_TRUE(lines_.empty());
}

// A target that holds the time renders once per database for a run: a run
// that crosses midnight keeps each database's objects and summary together.
TEST_F(TargetResolverTest, OncePerDatabaseKeepsTheFirstRendering) {
  // One second before midnight UTC on 2027-01-04, so the two-second step below lands one second
  // into the new day.
  auto clock = std::make_shared<test::FakeClock>(Timestamp(std::chrono::sys_days{std::chrono::year{2027} / 1 / 4}) -
                                                 std::chrono::seconds(1));
  auto engine = build_template_engine(
      config_with({}, {}, {{"t", "b/{{ now() | date(format=\"%Y-%m-%d\") }}/{{ database.name }}"}}), clock);
  ASSERT_TRUE(engine.ok()) << engine.error().message();
  TargetBaseResolver each = create_target_base_resolver("t", *engine, sample_context());
  // Wraps the plain resolver and remembers the first result for each database name. The two are
  // kept side by side so that the test can show the difference after the clock has moved.
  TargetBaseResolver once = resolve_once_per_database(each);
  // This call has to come before the clock moves, because it fixes the path for `orders`.
  EXPECT_EQ(once("orders"), "b/2027-01-03/orders");
  clock->advance(std::chrono::seconds(2));
  EXPECT_EQ(each("orders"), "b/2027-01-04/orders");  // the template itself follows the time
  EXPECT_EQ(once("orders"), "b/2027-01-03/orders");
  EXPECT_EQ(once("users"), "b/2027-01-04/users");  // first asked after midnight
}

// A failed render does not stop the caller: the resolver logs a warning with the whole error chain
// joined by ". " and returns "." as the base path.
TEST_F(TargetResolverTest, FailedRenderFallsBackWithWarning) {
  auto engine = build_template_engine(
      config_with({}, {}, {{"bad", "x/{{ nope }}"}, {"filter", "{{ 1 | deduct_days }}"}}), test_clock());
  ASSERT_TRUE(engine.ok());
  TargetBaseResolver bad = create_target_base_resolver("bad", *engine, sample_context());
  EXPECT_EQ(bad("orders"), ".");
  EXPECT_EQ(bad("users"), ".");
  TargetBaseResolver filter = create_target_base_resolver("filter", *engine, sample_context());
  EXPECT_EQ(filter("orders"), ".");
  // Creating a resolver for a target that does not exist succeeds. The failure appears at the
  // first call, like any other failed render.
  TargetBaseResolver missing = create_target_base_resolver("none", *engine, sample_context());
  EXPECT_EQ(missing("orders"), ".");
  // One warning for each call, not for each target: `bad` was asked twice, so its second warning
  // is lines_[1] and the filter's follows at index 2.
  ASSERT_EQ(lines_.size(), 4u);
  EXPECT_EQ(lines_[0],
            "WARN workers: target template render failed, using fallback target template=target/bad "
            "error=\"failed to render template `target/bad`. variable `nope` not found in context\"");
  EXPECT_EQ(lines_[2],
            "WARN workers: target template render failed, using fallback target template=target/filter "
            "error=\"failed to render template `target/filter`. filter `deduct_days` failed. "
            "filter requires 'days' argument\"");
  EXPECT_EQ(lines_[3],
            "WARN workers: target template render failed, using fallback target template=target/none "
            "error=\"template `target/none` not found\"");
}

// Each macro compiles by itself, so the build succeeds. The order matters only when the statements
// run, and then the target that uses `first` cannot be rendered.
TEST_F(TargetResolverTest, MacroDefinedLaterInPreludeFallsBack) {
  // Collection order puts `first` before `second`, which it needs.
  auto engine = build_template_engine(config_with({{"first", "{{ second ~ 'x' }}"}, {"second", "'s'"}}, {},
                                                  {{"t", "{{ first }}"}}), test_clock());
  ASSERT_TRUE(engine.ok()) << engine.error().message();
  TargetBaseResolver resolve = create_target_base_resolver("t", *engine, sample_context());
  EXPECT_EQ(resolve("orders"), ".");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("variable `second` not found in context"), std::string::npos);
}

}  // namespace
}  // namespace dravik

namespace dravik {
namespace {

// A configuration read by the real loader, through to a resolved path.
TEST(PrepareTemplateContextTest, BaseContextFromConfiguration) {
  // Nothing is built by hand in this test, so it also checks that the names the loader stores
  // match those the templates use.
  const std::string dir = ::testing::TempDir();
  const std::string config_path = dir + "/template_context_config.yaml";
  const std::string secrets_path = dir + "/template_context_secrets.yaml";
  {
    // Closing the file before it is loaded is needed, because text written with fputs may stay in
    // the buffer until fclose.
    std::FILE* f = std::fopen(config_path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(
        "macros:\n"
        "  - name: day\n"
        "    value: '{{ 1709164800 | date(format=\"%Y-%m-%d\") }}'\n"
        "clusters:\n"
        "  - name: main\n"
        "    url: http://127.0.0.1:5984/\n"
        "db_selectors:\n"
        "  - name: all\n"
        "    regex: ['^{{ job.name }}_']\n"
        "targets:\n"
        "  - name: bucket\n"
        "    type: s3\n"
        "    value: 's3://b/{{ cluster.name }}/{{ job.name }}/{{ day }}/{{ database.name }}/'\n"
        "jobs:\n"
        "  - name: nightly\n"
        "    cluster: main\n"
        "    target: bucket\n"
        "    secret: reader\n"
        "    db_selector:\n"
        "      - name: all\n",
        f);
    std::fclose(f);
    f = std::fopen(secrets_path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("- name: reader\n  login: u\n  pass: p\n", f);
    std::fclose(f);
  }
  // Secrets are read first, as loading the configuration takes them as an argument.
  auto secrets = load_secrets_file(secrets_path);
  ASSERT_TRUE(secrets.ok()) << secrets.error().message();
  auto config = Config::from_yaml_file(config_path, *secrets);
  ASSERT_TRUE(config.ok()) << config.error().message();

  auto job = resolve_job(*config, "nightly");
  ASSERT_TRUE(job) << job.error().message();
  const json context = prepare_template_context(*job);
  // Job, cluster and target, but no `database`: that key changes with each call and is supplied by
  // the resolver.
  ASSERT_EQ(context.size(), 3u);
  EXPECT_EQ(context["job"], to_value(*config->jobs.get("nightly")));
  // The job carries the name of its secret, not the login data behind it.
  EXPECT_EQ(context["job"]["secret"], "reader");
  // The YAML sets no `workers`, so this is a default filled in by the time the job reaches the
  // context.
  EXPECT_EQ(context["job"]["workers"], 1);
  EXPECT_EQ(context["cluster"], (json{{"name", "main"}, {"url", "http://127.0.0.1:5984/"}}));
  EXPECT_EQ(context["target"]["target_type"], "s3");
  // The quotes are part of the search, since a bare letter p also occurs in "http".
  EXPECT_FALSE(context.dump().find("\"p\"") != std::string::npos);  // never the password

  auto engine = build_template_engine(*config, test_clock());
  ASSERT_TRUE(engine.ok()) << engine.error().message();
  const TargetBaseResolver resolve = create_target_base_resolver("bucket", *engine, context);
  // Every source meets in this path: the cluster and job from the context, the day from the macro,
  // and the database from the argument, with the trailing slash removed.
  EXPECT_EQ(resolve("orders"), "s3://b/main/nightly/2024-02-29/orders");
  auto pattern = (*engine)->render("db_selector/all/0", context);
  ASSERT_TRUE(pattern.ok());
  EXPECT_EQ(*pattern, "^nightly_");

  // A target the snapshot lacks is null, so templates using it fail to render.
  Config without_target = *config;
  // Only the copy is changed. Its job still names `bucket`, which now leads nowhere, yet
  // resolve_job succeeds and the gap shows up as a null in the context.
  without_target.targets = {};
  auto targetless = resolve_job(without_target, "nightly");
  ASSERT_TRUE(targetless) << targetless.error().message();
  const json partial = prepare_template_context(*targetless);
  EXPECT_EQ(partial["job"], context["job"]);
  EXPECT_TRUE(partial["target"].is_null());
}

}  // namespace
}  // namespace dravik
