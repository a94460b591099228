#include "config/checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/unicode_alnum.h"

namespace dravik {
namespace {

TEST(Identifier, FollowsUnicodeLettersAndDigits) {
  struct Case {
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"prod-eu_1", true},
      {"Zürich", true},
      {"北京", true},                    // Lo
      {"Ελλάδα", true},                  // Greek
      {"٣٤", true},                      // Arabic-Indic digits (Nd)
      {"Ⅻ", true},                       // Roman numeral (Nl)
      {"½", true},                       // vulgar fraction (No)
      {"2024", true},
      {"-", true},
      {"", false},
      {"a.b", false},
      {"a b", false},
      {"a/b", false},
      {"a:b", false},
      {" a", false},
      {"a\n", false},
      {"café☕", false},                  // symbol
      {"x\xC3", false},                  // truncated UTF-8
      {"\xC0\xAF", false},               // overlong "/"
      {"\xED\xA0\x80", false},           // surrogate
      {"a\u00A0b", false},               // no-break space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(has_alphanumeric(c.text), c.valid);
    auto checked = is_alphanumeric(c.text);
    ASSERT_EQ(checked.ok(), c.valid);
    if (c.valid) {
      EXPECT_EQ(*checked, c.text);
    } else {
      EXPECT_EQ(checked.error().message(), "string must contain only letters, digits, underscore, and hyphen");
    }
  }
}

TEST(Identifier, TableEdges) {
  EXPECT_TRUE(is_unicode_alphanumeric(U'a'));
  EXPECT_TRUE(is_unicode_alphanumeric(U'0'));
  EXPECT_FALSE(is_unicode_alphanumeric(U'_'));
  EXPECT_FALSE(is_unicode_alphanumeric(0));
  EXPECT_FALSE(is_unicode_alphanumeric(0x10FFFF));
  EXPECT_TRUE(is_unicode_alphanumeric(0x0345));  // combining ypogegrammeni: Other_Alphabetic
}

TEST(OptionIdentifier, NullPassesEmptyFails) {
  auto none = option_is_alphanumeric(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto empty = option_is_alphanumeric(std::string());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "value must contain only letters, digits, underscore, and hyphen");
  auto good = option_is_alphanumeric(std::string("main"));
  ASSERT_TRUE(good);
  EXPECT_EQ(**good, "main");
}

TEST(NotEmpty, KeepsTextUntrimmed) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {" a ", true}, {"x", true}, {"", false}, {"   ", false}, {"\t\r\n", false}, {"\u3000\u00A0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = not_empty(c.text);
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.text);
    } else {
      EXPECT_EQ(r.error().message(), "string cannot be empty or whitespace");
    }
  }
}

TEST(Trim, RemovesAsciiAndUnicodeSpace) {
  EXPECT_EQ(trim_whitespace("  1h \t"), "1h");
  EXPECT_EQ(trim_whitespace("\u3000x\u00A0"), "x");
  EXPECT_EQ(trim_whitespace("   "), "");
  EXPECT_EQ(trim_whitespace("é"), "é");
}

TEST(Url, AbsoluteOnly) {
  auto good = valid_url("http://couch.example:5984/");
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, "http://couch.example:5984/");
  auto bad = valid_url("couch.example/db");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("invalid URL: ", 0), 0u) << bad.error().message();
  EXPECT_GT(bad.error().message().size(), std::string("invalid URL: ").size());
  auto none = option_valid_url(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(option_valid_url(std::string("no scheme")));
}

TEST(ClusterUrl, OnlyHttpOrHttpsSpelledOutAndNeverEchoed) {
  // Forms that a URL parser, curl or a reader could each take apart
  // differently, leaving the password where no redaction looks for it.
  const std::string refused_message =
      "cluster URL must start with http:// or https:// and hold no white space, control characters or backslashes";
  struct Refused {
    std::string url;
    std::string message;
  };
  const std::vector<Refused> refused = {
      {"admin:Zq9pass@couch:5984", refused_message},       // scheme "admin", opaque path
      {"http:admin:Zq9pass@couch:5984", refused_message},  // http without "//"
      {"http:/admin:Zq9pass@couch", refused_message},      // one slash
      {"https:\\\\admin:Zq9pass@couch", refused_message},  // backslashes
      {"http://couch\\@admin:Zq9pass/", refused_message},  // a backslash ends the authority for the standard only
      {"http://admin:Zq9\\pass@couch", "invalid URL: invalid port number"},
      {" http://admin:Zq9pass@couch/", refused_message},   // leading space: the text is used as written
      {"http://admin:Zq9 pass@couch/", refused_message},
      {"http://admin:Zq9\tpass@couch/", refused_message},  // the standard drops a tab, curl keeps it
      {"ftp://admin:Zq9pass@couch/", refused_message},
      {"file:///admin:Zq9pass", refused_message},
      {"http://admin:Zq9pass@", "invalid URL: empty host"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.url);
    auto r = valid_cluster_url(c.url);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  const std::vector<std::string> accepted = {
      "http://couch.example:5984/",
      "HTTPS://admin:Zq9pass@couch.example/",
      "http://[::1]:5984",
      "https://couch.example/prefix/",
  };
  for (const std::string& url : accepted) {
    SCOPED_TRACE(url);
    auto r = valid_cluster_url(url);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, url);
  }
}

}  // namespace
}  // namespace dravik
