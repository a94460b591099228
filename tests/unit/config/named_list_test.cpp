/*
 * Takes short YAML texts through the two steps behind the configuration: Document::parse builds
 * the document and to_value turns a node into a generic Value, which read_named_list then reads
 * under a set of rules. Parse failures come back as a result that tests false, while the later
 * steps throw ReadError, so the tests check the two in different ways. Much of the checking is on
 * error texts, including the path and the line and column, so a reworded message has to be changed
 * here as well. The rest covers how plain scalars are typed, how aliases are bounded and that a
 * text holds exactly one document.
 */
#include "config/named_list.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "config/yaml_reader.h"

namespace dravik::config_detail {
namespace {

// An entry type that, unlike the real ones, does not check its own name: the
// list reader's key rule is what stops a bad name then.
std::string read_plain(const Value& v, const std::string& path) { return read_text(*v.find("name"), path); }

// The text needs a top-level key called list, since the node found is dereferenced unchecked. The
// second "list" is the path that error messages start from, as in "list[0].name". A parse failure
// is thrown so that callers can use the Value directly.
Value parse(const std::string& yaml) {
  auto doc = Document::parse(yaml);
  if (!doc) throw std::runtime_error(doc.error().message());
  return doc->to_value(*doc->root().get("list"), "list");
}

TEST(NamedListReaders, Messages) {
  struct Case {
    std::string yaml;
    const NamedListRules* rules;
    std::string message;  // empty: the read succeeds
  };
  // The same input can pass or fail depending on the rules: the name 'a.b' is refused under
  // kSectionList but accepted under kSecretsList. A key with nothing after it reads as an empty
  // section under kSectionList, whereas a written ~ or null is an error.
  const std::vector<Case> cases = {
      {"list: [{name: 'a.b'}]", &kSectionList,
       "list[0]: map key must contain only letters, digits, underscore, and hyphen at line 1 column 8"},
      {"list: [{name: ok}, {name: ''}]", &kSectionList,
       "list[1]: map key must contain only letters, digits, underscore, and hyphen at line 1 column 20"},
      {"list: [{name: 'a.b'}]", &kSecretsList, ""},
      {"list: [{name: 'a b'}]", &kDbSelectorList,
       "list[0]: db_selector: name must contain only letters, digits, underscore, and hyphen at line 1 column 8"},
      {"list: []", &kDbSelectorList, "list: db_selector cannot be empty at line 1 column 7"},
      {"list: []", &kSectionList, ""},
      {"list:", &kSectionList, ""},
      {"list:", &kEntryList, "list: invalid type: null, expected a sequence"},
      {"list: ~", &kSectionList, "list: invalid type: null, expected a sequence at line 1 column 7"},
      {"list: null", &kSectionList, "list: invalid type: null, expected a sequence at line 1 column 7"},
      {"list: 3", &kSectionList, "list: invalid type: integer, expected a sequence at line 1 column 7"},
      {"list: [3]", &kSectionList, "list[0]: expected object at line 1 column 8"},
      {"list: [{x: 1}]", &kSectionList, "list[0]: missing required 'name' key at line 1 column 8"},
      {"list: [{x: 1}]", &kSecretsList, "list[0]: missing 'name' key at line 1 column 8"},
      {"list: [{name: a}, {name: a}]", &kSecretsList, "list[1]: duplicate name in list at line 1 column 19"},
      {"list: [{name: true}]", &kSectionList, "list[0].name: invalid type: boolean, expected a string at line 1 column 15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    const Value v = parse(c.yaml);
    if (c.message.empty()) {
      EXPECT_NO_THROW(read_named_list<std::string>(v, "list", *c.rules, read_plain));
      // A case that expects success ends here; the code below treats a normal return as a failure.
      continue;
    }
    try {
      read_named_list<std::string>(v, "list", *c.rules, read_plain);
      // Reached only when nothing was thrown. Without it a reader that accepts bad input would
      // pass unnoticed.
      ADD_FAILURE() << "no error";
    } catch (const ReadError& e) {
      // Only the start of the text is compared, so an error may carry more after the expected
      // message.
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
  }
}

TEST(NamedListReaders, KeepsListOrder) {
  // The names are neither in ascending nor descending order, so a container that sorted its keys
  // would be caught.
  const Value v = parse("list: [{name: b}, {name: a}, {name: c}]");
  auto map = read_named_list<std::string>(v, "list", kSectionList, read_plain);
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(map.at(0).first, "b");
  EXPECT_EQ(map.at(1).first, "a");
  EXPECT_EQ(map.at(2).first, "c");
}

TEST(GenericValues, CoreSchemaTyping) {
  struct Case {
    std::string scalar;
    Value::Kind kind;
  };
  // The typing follows the YAML core schema, so yes, on, 0b1 and 1_000 stay strings. Quotes or a
  // !!str tag force a string. The twenty-digit number is above 18446744073709551615, the largest
  // 64-bit unsigned value, and becomes a float.
  const std::vector<Case> cases = {
      {"", Value::Kind::Null},          {"~", Value::Kind::Null},         {"null", Value::Kind::Null},
      {"NULL", Value::Kind::Null},      {"true", Value::Kind::Bool},      {"True", Value::Kind::Bool},
      {"FALSE", Value::Kind::Bool},     {"yes", Value::Kind::String},     {"on", Value::Kind::String},
      {"12", Value::Kind::UInt},        {"+12", Value::Kind::UInt},       {"-12", Value::Kind::Int},
      {"0x1F", Value::Kind::UInt},      {"0o17", Value::Kind::UInt},      {"0b1", Value::Kind::String},
      {"1_000", Value::Kind::String},   {"1.5", Value::Kind::Float},      {"1e3", Value::Kind::Float},
      {"-.inf", Value::Kind::Float},    {".NaN", Value::Kind::Float},     {"'12'", Value::Kind::String},
      {"\"true\"", Value::Kind::String}, {"!!str 12", Value::Kind::String}, {"2024-01-01", Value::Kind::String},
      {"99999999999999999999", Value::Kind::Float},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scalar);
    // An empty scalar gives the text "v: ", a key with no value, which must read as null.
    auto doc = Document::parse("v: " + c.scalar);
    ASSERT_TRUE(doc) << doc.error().message();
    EXPECT_EQ(doc->to_value(*doc->root().get("v"), "v").kind, c.kind);
  }
}

TEST(GenericValues, AliasExpansionIsBounded) {
  // Nine levels of ten-fold aliases expand to 10^9 values.
  std::string yaml = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 9; ++i) {
    yaml += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) yaml += (j ? ", *a" : "*a") + std::to_string(i - 1);
    yaml += "]\n";
  }
  auto doc = Document::parse(yaml);
  // Parsing must succeed, because an alias is only a reference at that stage. The limit takes
  // effect in to_value, where the copies are made.
  ASSERT_TRUE(doc) << doc.error().message();
  try {
    (void)doc->to_value(doc->root(), "");
    ADD_FAILURE() << "no error";
  } catch (const ReadError& e) {
    EXPECT_NE(std::string(e.what()).find("document too large"), std::string::npos) << e.what();
  }
}

TEST(Documents, OneDocumentOnly) {
  struct Case {
    std::string text;
    std::string message;
  };
  // A text with only a comment counts as empty. Positions start at 1 and point at the offending
  // token: in "a: *nope" the alias begins at column 4.
  const std::vector<Case> cases = {
      {"", "the file holds no YAML document"},
      {"# only a comment\n", "the file holds no YAML document"},
      {",", "unexpected token at the top level at line 1 column 1"},
      {"a: 1\n---\nb: 2\n", "the file holds more than one YAML document at line 2 column 1"},
      {"a: *nope\n", "the referenced anchor is not defined at line 1 column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = Document::parse(c.text);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().message(), c.message);
  }
}

TEST(Documents, SelfReferenceIsBoundedByDepth) {
  // The anchor x names the very list that holds the alias, so expansion gives [1, [1, [1, and so
  // on without end. Each level adds very few values, so the depth limit is what stops it.
  auto doc = Document::parse("a: &x [1, *x]\n");
  ASSERT_TRUE(doc) << doc.error().message();
  try {
    (void)doc->to_value(doc->root(), "a");
    ADD_FAILURE() << "no error";
  } catch (const ReadError& e) {
    EXPECT_NE(std::string(e.what()).find("nesting deeper than"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace dravik::config_detail
