/*
 * Holds JsonWriter to one form of output: compact, keys in byte order, the last of repeated keys
 * kept. Two helpers take the same text through simdjson and through nlohmann, so that one expected
 * string can serve both kinds of tree. String escaping is compared with a plain byte-by-byte
 * version, and generated objects cover widths and depths that a table of literals would not.
 */
#include "util/json_writer.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>
#include <string_view>

namespace dravik {
namespace {

std::string via_simdjson(const std::string& text) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  // The element refers to memory the parser owns, so the parser has to live until the writer is
  // done.
  auto err = parser.parse(simdjson::padded_string(text)).get(doc);
  EXPECT_EQ(err, simdjson::SUCCESS) << text;
  std::string out;
  JsonWriter writer;
  writer.write(doc, out);
  return out;
}

std::string via_nlohmann(const std::string& text) {
  std::string out;
  JsonWriter writer;
  // nlohmann has already sorted the keys and dropped earlier repeats while parsing. The simdjson
  // tree keeps both as they stood in the text, so there the writer itself has to do that work.
  writer.write(nlohmann::json::parse(text), out);
  return out;
}

struct Case {
  const char* input;
  const char* expected;
};

// Keys compare as bytes after unescaping: the empty key, then E (0x45), e (0x65) and é (0xC3
// 0xA9). A double stays recognisable as one, so 100.25e2 becomes 10025.0 and not 10025.
const Case kCases[] = {
    {R"({"b":1,"a":[true,false,null],"c":{"z":"y","_id":"x"}})", R"({"a":[true,false,null],"b":1,"c":{"_id":"x","z":"y"}})"},
    {R"({"k":1,"k":2,"j":0,"k":3})", R"({"j":0,"k":3})"},
    {R"([9223372036854775807,-9223372036854775808,18446744073709551615])",
     R"([9223372036854775807,-9223372036854775808,18446744073709551615])"},
    {R"([1.5,5.0,-0.0,1e21,0.1,100.25e2,1E-7])", R"([1.5,5.0,-0.0,1e+21,0.1,10025.0,1e-07])"},
    {R"(["a\"b\\c\/d\u0001\n\t\u00e9\u2028"])", "[\"a\\\"b\\\\c/d\\u0001\\n\\t\xc3\xa9\xe2\x80\xa8\"]"},
    {R"({"\u00e9":1,"e":2,"E":3,"":4})", "{\"\":4,\"E\":3,\"e\":2,\"\xc3\xa9\":1}"},
    {R"({ "results" : [ { "id" : "a", "docs" : [ { "ok" : { "_id" : "a" } } ] } ] })",
     R"({"results":[{"docs":[{"ok":{"_id":"a"}}],"id":"a"}]})"},
    {R"({})", R"({})"},
    {R"([])", R"([])"},
};

// Escaping byte by byte, the obvious way, to hold the word-at-a-time scan to.
std::string escaped_slowly(std::string_view text) {
  std::string out = "\"";
  // Unsigned, because as a negative char a UTF-8 byte such as 0xC3 would pass the test for control
  // characters below 0x20.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

TEST(JsonWriter, EscapesWhereverTheByteFallsInAString) {
  // Each byte that needs an escape, and a few neighbours that do not, at
  // every position of strings shorter and longer than a machine word.
  const std::string specials = std::string("\"\\\x01\x1f\n\x00", 6) + "\x20\x21\x7f\xc3\xa9/";
  for (std::size_t length = 1; length <= 24; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      for (char special : specials) {
        std::string text(length, 'a');
        text[at] = special;
        SCOPED_TRACE(testing::Message() << "length " << length << " at " << at << " byte " << int(special));
        std::string out;
        append_json_string(text, out);
        EXPECT_EQ(out, escaped_slowly(text));
      }
    }
  }
  // The writer appends: what the string held before must stay in front of the opening quote.
  std::string out = "prefix";
  append_json_string(std::string(40, 'x') + "\n" + std::string(3, 'y'), out);
  EXPECT_EQ(out, "prefix\"" + std::string(40, 'x') + "\\n" + std::string(3, 'y') + "\"");
}

TEST(JsonWriter, WritesSortedCompactJson) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(via_simdjson(c.input), c.expected);
    EXPECT_EQ(via_nlohmann(c.input), c.expected);
  }
}

TEST(JsonWriter, ObjectsSmallAndLargeSortWithTheLastRepeatWinning) {
  // Sizes on both sides of the point where the sort changes method.
  for (int keys : {1, 2, 9, 31, 32, 33, 40, 200}) {
    SCOPED_TRACE(keys);
    std::string in = "{", expected = "{";
    // Keys go in from highest to lowest, each followed by a comma, and a second k000 closes the
    // object. For 2 keys the input is {"k001":1,"k000":0,"k000":"last"} and the output
    // {"k000":"last","k001":1}.
    for (int i = keys - 1; i >= 0; --i) in += fmt::format(R"("k{:03}":{},)", i, i);
    in += fmt::format(R"("k{:03}":"last"}})", 0);
    for (int i = 0; i < keys; ++i) {
      if (i > 0) expected += ',';
      expected += i == 0 ? std::string(R"("k000":"last")") : fmt::format(R"("k{:03}":{})", i, i);
    }
    expected += '}';
    EXPECT_EQ(via_simdjson(in), expected);
    EXPECT_EQ(via_nlohmann(in), expected);
  }
}

TEST(JsonWriter, NestedObjectsAtEveryDepthAreSorted) {
  std::string in, expected;
  for (int i = 0; i < 50; ++i) {
    in += R"({"z":0,"a":)";
    // At each level the input has z before a, so the 50 z members move behind the nested object
    // and come out after the innermost 1.
    expected += R"({"a":)";
  }
  in += "1";
  expected += "1";
  for (int i = 0; i < 50; ++i) {
    in += "}";
    expected += R"(,"z":0})";
  }
  EXPECT_EQ(via_simdjson(in), expected);
}

TEST(JsonWriter, IntegersBeyond64BitsBecomeDoublesThroughTheFallback) {
  // simdjson refuses these; the fallback parser turns them into doubles.
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  // One more than the largest unsigned 64-bit integer. via_simdjson expects its parse to succeed,
  // so the refusal is checked on the parser directly.
  EXPECT_NE(parser.parse(simdjson::padded_string(std::string("[18446744073709551616]"))).get(doc), simdjson::SUCCESS);
  EXPECT_EQ(via_nlohmann("[18446744073709551616,-9223372036854775809]"),
            "[1.8446744073709552e+19,-9.223372036854776e+18]");
}

TEST(JsonWriter, OutputReadsBackAsTheSameValue) {
  const std::string in = R"({"n":[0.30000000000000004,123456789.125,2.5e-300,1.7976931348623157e308]})";
  // 0.30000000000000004 needs all 17 digits: written with 16 it would read back as 0.3, a
  // different double.
  const std::string out = via_simdjson(in);
  EXPECT_EQ(nlohmann::json::parse(out), nlohmann::json::parse(in));
  EXPECT_TRUE(nlohmann::json::parse(out)["n"][1].is_number_float());
}

}  // namespace
}  // namespace dravik
