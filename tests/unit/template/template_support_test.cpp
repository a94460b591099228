#include "template/support.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace dravik::tmpl {
namespace {

TEST(TemplateSupportTest, CivilDaysRoundTrip) {
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(2024, 2, 29), 19782);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  for (std::int64_t d : {std::int64_t{-1000000}, std::int64_t{-1}, std::int64_t{0}, std::int64_t{59}, std::int64_t{19782},
                         days_from_civil(kMinYear, 1, 1), days_from_civil(kMaxYear, 12, 31)}) {
    SCOPED_TRACE(d);
    const CivilDate c = civil_from_days(d);
    EXPECT_EQ(days_from_civil(c.year, c.month, c.day), d);
  }
  EXPECT_EQ(civil_from_days(days_from_civil(kMinYear, 1, 1)), (CivilDate{kMinYear, 1, 1}));
  EXPECT_EQ(last_day_of_month(2100, 2), 28u);
  EXPECT_EQ(last_day_of_month(2000, 2), 29u);
  EXPECT_EQ(floor_div(-1, 86400), -1);
  EXPECT_EQ(floor_mod(-1, 86400), 86399);
}

TEST(TemplateSupportTest, FormatsTimestamps) {
  struct Case {
    std::int64_t t;
    std::string format;
    std::string expected;
  };
  // 2024-02-29T13:45:10Z is a Thursday.
  const std::int64_t t = 1709214310;
  const std::vector<Case> cases = {
      {t, "%Y-%m-%d %H:%M:%S", "2024-02-29 13:45:10"},
      {t, "%F %T %R", "2024-02-29 13:45:10 13:45"},
      {t, "%y %C %D %j", "24 20 02/29/24 060"},
      {t, "%a %A %b %B %h", "Thu Thursday Feb February Feb"},
      {t, "%I %l %p %k", "01  1 PM 13"},
      {t, "%u %w %U %W %V %G %g", "4 4 08 09 09 2024 24"},
      {t, "%s %z %:z %Z", "1709214310 +0000 +00:00 UTC"},
      {t, "%-d/%-m %_m %e%%%n%t", "29/2  2 29%\n\t"},
      {0, "%F %T", "1970-01-01 00:00:00"},
      {-1, "%F %T", "1969-12-31 23:59:59"},
      {days_from_civil(2021, 1, 3) * 86400, "%G-W%V-%u", "2020-W53-7"},
      {days_from_civil(-44, 3, 15) * 86400, "%Y|%F", "-044|-044-03-15"},
      {days_from_civil(12345, 6, 7) * 86400, "%Y", "12345"},
      {t, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    auto r = format_unix_seconds(c.t, c.format);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.expected);
  }
  for (const std::string bad : {"%Q", "%", "%-", "%:x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(format_unix_seconds(t, bad).ok());
  }
}

TEST(TemplateSupportTest, ReadsRfc3339) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> expected;
  };
  const std::vector<Case> cases = {
      {"2024-02-29T13:45:10Z", 1709214310},
      {"2024-02-29t13:45:10.123456789z", 1709214310},
      {"2024-02-29 14:45:10+01:00", 1709214310},
      {"2024-02-29T08:15:10-05:30", 1709214310},
      {"2024-02-29T13:45:10", 1709214310},
      {"2024-02-29", 1709164800},
      {"2023-02-29", std::nullopt},
      {"2024-13-01", std::nullopt},
      {"2024-02-29T24:00:00Z", std::nullopt},
      {"2024-02-29T13:45:10.Z", std::nullopt},
      {"2024-02-29T13:45:10+0100", std::nullopt},
      {"2024-02-29T13:45:10Zx", std::nullopt},
      {"24-02-29", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_rfc3339(c.text), c.expected);
  }
}

TEST(TemplateSupportTest, Utf8Text) {
  EXPECT_EQ(trim_unicode_space(" \t\n\xC2\xA0x y\xE2\x80\xA8\r"), "x y");
  EXPECT_EQ(trim_unicode_space("\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(trim_unicode_space("\xFF "), "\xFF");
  EXPECT_EQ(trim_unicode_space("   "), "");
  EXPECT_EQ(trim_line_breaks("\r\n a \n"), " a ");
  EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9 \xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xC0\x80"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // a surrogate
  EXPECT_FALSE(is_valid_utf8("\xE2\x82"));
  EXPECT_EQ(utf8_lossy("host\xFFname"), "host\xEF\xBF\xBDname");
  // A truncated sequence is one replacement, then decoding resumes.
  EXPECT_EQ(utf8_lossy("a\xE2\x82z"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(utf8_lossy("\xC0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace dravik::tmpl
