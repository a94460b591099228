#include "util/json_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace dravik {
namespace {

// Every case opens its string at index 0; `end` is where the literal ends
// (just after its closing quote), npos when the text ends first.
TEST(JsonStringEnd, FindsTheQuoteThatClosesTheString) {
  constexpr std::size_t npos = std::string_view::npos;
  const struct {
    std::string_view text;
    std::size_t end;
  } cases[] = {
      {R"("")", 2},
      {R"("abc",1)", 5},
      {R"("a\"b")", 6},           // an escaped quote does not end it
      {R"("a\\")", 5},            // an escaped backslash, then the closing quote
      {R"("a\\\"b")", 8},         // three backslashes: the last escapes the quote
      {R"("a\\\\"x")", 7},        // four: two escaped backslashes
      {R"("\\")", 4},             // a run that starts the string
      {R"("\"")", 4},
      {R"("\u0022x")", 9},        // a \u escape is not a quote
      {R"("ab)", npos},           // no closing quote
      {R"("ab\")", npos},         // the only quote is escaped
      {R"(")", npos},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_string_end(c.text, 0), c.end) << c.text;
  }
}

// A string that does not start the text, and backslashes before its opening
// quote, which belong to the text before it and escape nothing inside.
TEST(JsonStringEnd, CountsOnlyBackslashesInsideTheString) {
  const std::string text = R"(\\"x" "\"")";
  EXPECT_EQ(json_string_end(text, 2), 5u);
  EXPECT_EQ(json_string_end(text, 6), 10u);
  // Long strings, with the closing quote at every offset of a block, as a
  // scan many bytes at a time would see them.
  for (std::size_t n = 0; n < 80; ++n) {
    const std::string s = "\"" + std::string(n, 'a') + "\\\"" + std::string(n, 'b') + "\"tail";
    EXPECT_EQ(json_string_end(s, 0), 2 * n + 4) << n;
  }
}

}  // namespace
}  // namespace dravik
