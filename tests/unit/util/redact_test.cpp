/*
 * Checks that secrets echoed in a server's text are replaced by [redacted], also when escaped for
 * a URL, JSON or markup, and that a quoted answer is shortened without letting part of one
 * through.
 */
#include "util/redact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dravik {
namespace {

TEST(RedactEchoes, EveryEncodingOfASecretIsRemoved) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The first secret contains the third. The longer match has to win, or "probe:" would be left
  // standing before the marker.
  const std::string_view secrets[] = {"probe:Pw0rd-shortX", "cHHaCvQ7TIpqcyMpd6ragfPV", "Pw0rd-shortX"};
  const std::vector<Case> cases = {
      {"bad credentials: Basic cHHaCvQ7TIpqcyMpd6ragfPV", "bad credentials: Basic [redacted]"},
      {"user probe:Pw0rd-shortX refused", "user [redacted] refused"},
      {"pass=Pw0rd%2DshortX", "pass=[redacted]"},
      {"pass=Pw0rd%252DshortX", "pass=[redacted]"},
      {R"({"reason":"Pw0rd\u002dshortX"})", R"({"reason":"[redacted]"})"},
      {"<m>Pw0rd&#45;shortX</m><m>Pw0rd&#x2d;shortX</m>", "<m>[redacted]</m><m>[redacted]</m>"},
      {"Pw0rd-short, not the whole", "Pw0rd-short, not the whole"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(redact_echoes(c.text, secrets, false), c.want);
  }
  // An empty secret matches at every position, so it must be passed over and the text left
  // unchanged.
  const std::string_view none[] = {""};
  EXPECT_EQ(redact_echoes("kept as it is", none, false), "kept as it is");
}

TEST(QuotedAnswer, CutShortWithoutEchoesOrControlBytes) {
  const std::string_view secrets[] = {"Pw0rd-shortX"};
  struct Case {
    std::string answer;
    std::size_t max;
    std::string want;
  };
  // max counts bytes, and "..." is added only after a cut. With 12, the second echo is cut inside
  // its escape, at "echo Pw0rd%2", and that beginning must still be recognised.
  const std::vector<Case> cases = {
      {"short answer", 300, "short answer"},
      {"line\none\ttab\x7f", 300, "line one tab "},
      {std::string(500, 'a'), 10, "aaaaaaaaaa..."},
      // A secret the cut splits is caught by its beginning.
      {"echo Pw0rd-shortX", 10, "echo [redacted]..."},
      {"echo Pw0rd%2DshortX", 12, "echo [redacted]..."},
      // Never half a UTF-8 character: "é" is two bytes.
      {"abc\xC3\xA9xyz", 4, "abc..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.substr(0, 40));
    EXPECT_EQ(quoted_answer(c.answer, secrets, c.max), c.want);
  }
}

}  // namespace
}  // namespace dravik
