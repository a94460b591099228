/*
 * Checks percent-encoding against its decoder, and the stricter rule for a name that becomes one
 * segment of a URL path.
 */
#include "util/percent.h"

#include <gtest/gtest.h>

namespace dravik {
namespace {

TEST(PercentEncode, KeepsOnlyUnreservedBytes) {
  const std::pair<const char*, const char*> cases[] = {
      {"orders", "orders"},
      {"a/b", "a%2Fb"},
      {"a+b c", "a%2Bb%20c"},
      {"Zürich", "Z%C3%BCrich"},
      {"x-._~9", "x-._~9"},
      {"1-g1AAAA%", "1-g1AAAA%25"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_encode(in), out) << in;
}

// A dot is unreserved, so encoding would leave "." and ".." as they are, and they are refused
// instead. The percent sign is itself encoded: "%2E%2E" becomes "%252E%252E", which decodes once
// to the name and not to "..".
TEST(DatabasePathSegment, NoNameActsAsPathSyntax) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"orders", "orders"},
      {"a/b", "a%2Fb"},
      {"../../x", "..%2F..%2Fx"},
      {"x#frag", "x%23frag"},
      {"q?a=1", "q%3Fa%3D1"},
      {"%2E%2E", "%252E%252E"},
      {"...", "..."},
      {"a..b", "a..b"},
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(database_path_segment(in), out) << in;
}

TEST(PercentDecode, InvertsTheEncodingAndRefusesBrokenEscapes) {
  for (const char* name : {"orders", "a/b", "a+b c", "Zürich", "1-g1AAAA%", "", "%2E"}) {
    EXPECT_EQ(percent_decode(percent_encode(name)), std::string(name)) << name;
  }
  EXPECT_EQ(percent_decode("a%2fb%7E"), "a/b~");
  // An escaped NUL is an ordinary byte of the result, hence the comparison with an explicit
  // length.
  EXPECT_EQ(percent_decode("a%00b"), std::string("a\0b", 3));
  for (const char* broken : {"%", "%2", "a%G0", "%%20", "x%2"}) EXPECT_EQ(percent_decode(broken), std::nullopt) << broken;
}

TEST(HexDigitValue, BothCasesAndNothingElse) {
  // '/' and ':' are the neighbours of '0' and '9' in ASCII, where a range check off by one would
  // show.
  const std::pair<char, int> cases[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'F', 15}, {'f', 15},
                                        {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'\0', -1}};
  for (const auto& [c, value] : cases) EXPECT_EQ(hex_digit_value(c), value) << int(c);
}

}  // namespace
}  // namespace dravik
