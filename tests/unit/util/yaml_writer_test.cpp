/*
 * Drives YamlWriter through begin, key, value and end calls, then judges the text by exact
 * comparison or by loading it with yaml-cpp to see that values come back unchanged. Calls chain, a
 * mapping takes a key before its value, and containers are closed innermost first before the text
 * is read. The quoting tests also hold yaml_plain_ok and yaml_scalar to the same verdict on
 * whether a string can stand without quotes.
 */
#include "util/yaml_writer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

namespace dravik {
namespace {

// Texts that a careless writer would turn into another type or invalid YAML.
std::vector<std::string> awkward_texts() {
  // The byte order mark is a separate literal from "bom" because a hex escape swallows all hex
  // digits after it, so the b would become part of the number.
  std::vector<std::string> v = {
      "true", "True", "TRUE", "false", "yes", "no", "on", "off", "y", "N", "null", "Null", "NULL", "~", "",
      "123", "-7", "+3", "1e3", "1E-3", "3.14", ".5", "0x1F", "0o7", "0b101", ".inf", "-.inf", ".nan", "1_000",
      "12:30", "a: b", "a:b", "a #b", "a#b", "- x", "-x", "-", "?", "? x", ":x", ",", "[]", "[a]", "{}", "{a}",
      "#c", "&anchor", "*alias", "!tag", "|", ">", "'quoted'", "\"dq\"", "%YAML", "@at", "`tick", " lead",
      "trail ", "ends:", "---", "...", "--- x", "line\nbreak", "tab\there", "cr\rx", "ünïcödé ✓", "日本語",
      "emoji 😀", "back\\slash", "bell\a", "del\x7f", "nel\xc2\x85x", "ls\xe2\x80\xa8x", "\xef\xbb\xbf" "bom",
      "my-db", "db/with/slash", "_design/x", "1-abc", "plain text", "a, b", "x]", "k=v", "=", "<<"};
  // The explicit length keeps the embedded NUL and the x after it; built from the pointer alone,
  // the string would end at "nul".
  v.push_back(std::string("nul\0x", 5));
  return v;
}

// Every awkward text survives as a key, as a mapping value and as a sequence
// item, and reads back as a string (a quoted scalar carries the "!" tag in
// yaml-cpp; a plain one is typed by its content).
TEST(YamlWriterTest, AwkwardStringsReadBackAsTheSameStrings) {
  const auto texts = awkward_texts();
  YamlWriter w;
  w.begin_mapping();
  w.key("values").begin_sequence();
  for (const auto& t : texts) w.string(t);
  w.end_sequence();
  w.key("by_key").begin_mapping();
  // Each key's value is its index, so the read-back loop can check both the pairing and the order
  // of entries.
  for (std::size_t i = 0; i < texts.size(); ++i) w.key(texts[i]).unsigned_integer(i);
  w.end_mapping();
  w.end_mapping();
  const std::string yaml = w.take();
  SCOPED_TRACE(yaml);

  YAML::Node doc = YAML::Load(yaml);
  ASSERT_TRUE(doc.IsMap());
  const YAML::Node values = doc["values"];
  ASSERT_EQ(values.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "text #" << i);
    ASSERT_TRUE(values[i].IsScalar());
    EXPECT_EQ(values[i].Scalar(), texts[i]);
    // Texts that may stay plain, such as "my-db", are left out, since only quoted scalars are
    // expected to carry the tag.
    if (!yaml_plain_ok(texts[i])) {
      EXPECT_EQ(values[i].Tag(), "!");
    }
  }
  std::size_t i = 0;
  for (const auto& kv : doc["by_key"]) {
    ASSERT_LT(i, texts.size());
    EXPECT_EQ(kv.first.Scalar(), texts[i]);
    EXPECT_EQ(kv.second.as<std::size_t>(), i);
    ++i;
  }
  // The loop alone would pass if trailing entries were lost; this count catches that.
  EXPECT_EQ(i, texts.size());
}

// Long strings are scanned eight bytes at a time: a byte that forces
// quotes must be found at every position of a word, and harmless ones
// (a lone ':' or '#', letters of other scripts) must not force them.
TEST(YamlWriterTest, InnerBytesDecideQuotingAtEveryPosition) {
  struct Piece {
    std::string text;
    bool plain;
  };
  const std::vector<Piece> pieces = {
      {": ", false},     {" #", false},           {"\n", false},           {"\t", false},
      {"\x7f", false},  {"\x01", false},        {"\xc2\x85", false},     {"\xe2\x80\xa8", false},
      {"\xef\xbb\xbf", false}, {":", true}, {"#", true}, {" ", true}, {"\xc3\xa9", true},
      {"-", true},       {"\xe2\x9c\x93", true}};
  for (const auto& piece : pieces) {
    for (std::size_t at = 1; at < 20; ++at) {
      // At least one filler letter stands on each side, so the rules for first and last characters
      // play no part. With at = 7, a two-byte piece fills bytes 7 and 8 and so straddles the first
      // two eight-byte words.
      const std::string text = std::string(at, 'a') + piece.text + std::string(24 - at, 'b');
      SCOPED_TRACE(testing::Message() << "piece #" << (&piece - pieces.data()) << " at " << at);
      EXPECT_EQ(yaml_plain_ok(text), piece.plain);
      YamlWriter w;
      w.begin_sequence().string(text).end_sequence();
      YAML::Node doc = YAML::Load(w.take());
      EXPECT_EQ(doc[0].Scalar(), text);
    }
  }
}

TEST(YamlWriterTest, QuotesExactlyWhenAPlainScalarWouldChangeType) {
  struct Case {
    std::string text;
    bool plain;
  };
  // Near misses sit beside real matches: "false" needs quotes but "false1" does not, and "1e-5" is
  // a number while "12-3" is plain text. "Yes", "1:30" and "1_000" count as typed values under
  // YAML 1.1 rules.
  const std::vector<Case> cases = {
      {"mydb", true}, {"my-db", true}, {"db_1", true}, {"a#b", true}, {"a:b", true}, {"1-abc", true},
      {"_design/x", true}, {"ünïcödé", true}, {"plain text", true}, {"x-1e3", true},
      {"true", false}, {"123", false}, {"null", false}, {"1e3", false}, {"~", false}, {"a: b", false},
      {"- x", false}, {"#c", false}, {"", false}, {" x", false}, {"0x1F", false}, {".inf", false},
      {"+1", false}, {"-2.5", false}, {".5", false}, {"1:30", false}, {"+.inf", false}, {"FALSE", false},
      {"false1", true}, {"Yes", false}, {"yesno", true}, {"v1.5", true}, {"e10", true},
      {"1e-5", false}, {"-1E+3", false}, {"12-3", true}, {"3+4", true}, {"1_000", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(yaml_plain_ok(c.text), c.plain) << "'" << c.text << "'";
    // A plain scalar comes back unchanged, so equality with the input shows that no quotes were
    // added. For the empty text the result must differ from "".
    EXPECT_EQ(yaml_scalar(c.text) == c.text, c.plain) << "'" << c.text << "'";
  }
  EXPECT_EQ(yaml_scalar("true"), "\"true\"");
  // The inner quote and the newline are both escaped, which keeps the scalar on one line.
  EXPECT_EQ(yaml_scalar("a\"b\n"), "\"a\\\"b\\n\"");
}

TEST(YamlWriterTest, WritesBlockLayoutWithFlowFormsForEmptyContainers) {
  YamlWriter w;
  w.begin_sequence();
  w.begin_mapping();
  w.key("name").string("db");
  w.key("count").integer(-3);
  // This is 2^64 - 1, which does not fit a signed 64-bit integer and so needs the unsigned call.
  w.key("total").unsigned_integer(18446744073709551615ULL);
  // The output keeps the ".0", without which 2 would read back as an integer.
  w.key("ratio").floating(2.0);
  w.key("flag").boolean(false);
  w.key("none").null();
  // A container closed with nothing in it stays on its key's line as [] or {}; one with content
  // starts on the line below.
  w.key("empty_list").begin_sequence().end_sequence();
  w.key("empty_map").begin_mapping().end_mapping();
  w.key("docs").begin_sequence();
  w.begin_mapping().key("id").string("a").key("rev").string("1-x").end_mapping();
  // A sequence directly inside a sequence shares the outer dash's line, giving "- - n1", and its
  // later items line up under the inner dash.
  w.begin_sequence().string("n1").string("n2").end_sequence();
  w.end_sequence();
  w.key("nested").begin_mapping().key("k").string("v").end_mapping();
  w.end_mapping();
  w.begin_sequence().end_sequence();
  w.end_sequence();
  // Items of a sequence under a key start at the key's own column, as with "docs", while a nested
  // mapping moves two columns right, as with "nested".
  const std::string expected =
      "- name: db\n"
      "  count: -3\n"
      "  total: 18446744073709551615\n"
      "  ratio: 2.0\n"
      "  flag: false\n"
      "  none: null\n"
      "  empty_list: []\n"
      "  empty_map: {}\n"
      "  docs:\n"
      "  - id: a\n"
      "    rev: 1-x\n"
      "  - - n1\n"
      "    - n2\n"
      "  nested:\n"
      "    k: v\n"
      "- []\n";
  // The text is read again for the parse below, so text() has to leave the writer's content in
  // place.
  EXPECT_EQ(w.text(), expected);

  YAML::Node doc = YAML::Load(w.text());
  ASSERT_TRUE(doc.IsSequence());
  EXPECT_EQ(doc[0]["count"].as<long>(), -3);
  EXPECT_EQ(doc[0]["total"].as<unsigned long long>(), 18446744073709551615ULL);
  EXPECT_DOUBLE_EQ(doc[0]["ratio"].as<double>(), 2.0);
  EXPECT_TRUE(doc[0]["none"].IsNull());
  EXPECT_EQ(doc[0]["docs"][1][1].Scalar(), "n2");
  EXPECT_EQ(doc[0]["nested"]["k"].Scalar(), "v");
  EXPECT_EQ(doc[1].size(), 0u);
}

TEST(YamlWriterTest, EmptyTopLevelSequenceAndFloats) {
  YamlWriter w;
  w.begin_sequence().end_sequence();
  EXPECT_EQ(w.text(), "[]\n");
  YamlWriter f;
  // The first value differs from 0.6 only in its sixteenth significant digit, so a writer using
  // fewer digits would fail the exact comparison below.
  f.begin_sequence().floating(0.6000000000000001).floating(1e300).floating(-0.5).end_sequence();
  YAML::Node doc = YAML::Load(f.text());
  EXPECT_EQ(doc[0].as<double>(), 0.6000000000000001);
  EXPECT_EQ(doc[1].as<double>(), 1e300);
  EXPECT_EQ(doc[2].as<double>(), -0.5);
}

}  // namespace
}  // namespace dravik
