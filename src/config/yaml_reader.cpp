/*
 * Reads a YAML file into a tree of nodes and turns nodes into typed values that the section
 * readers can check. read_yaml_file collects the bytes of a regular file within the size limit,
 * and Document::parse drives yaml-cpp, whose events TreeBuilder stores as nodes.
 * Document::to_value then expands aliases, types the scalars and sorts the map keys, and the
 * read_* functions take plain C++ values out of the result. File and syntax errors come back as
 * Result errors, while errors found from to_value onwards are thrown as ReadError with a key path
 * and a position. The budget for expanded values belongs to the document, so all conversions from
 * it draw on the same allowance.
 */
#include "config/yaml_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <sstream>
#include <unordered_map>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include "config/config.h"

namespace dravik::config_detail {

namespace {

constexpr std::size_t kReadChunk = 8192;

// Used both for the size known beforehand and for the bytes actually read, so that the two cases
// give the same message.
Error too_large() {
  return Error::invalid_input(fmt::format("the file is larger than the limit of {} bytes", kMaxConfigFileBytes));
}

// Only a regular file has an end and a size known before reading: a FIFO or
// a terminal may block for ever, and a device such as /dev/zero never ends.
Status check_readable_file(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return Error::from_errno(EISDIR);
  if (!S_ISREG(st.st_mode)) return Error::invalid_input("not a regular file");
  // The sign is tested first because a negative size would turn into a huge number in the cast. A
  // file of exactly the limit is accepted.
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxConfigFileBytes) return too_large();
  return {};
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Empty text gives false, which keeps a lone "-" or "+" from being taken for an integer once its
// sign is removed.
bool all_of(std::string_view s, bool (*pred)(char)) { return !s.empty() && std::all_of(s.begin(), s.end(), pred); }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_core_float(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t int_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  std::size_t frac_digits = 0;
  bool dot = false;
  if (i < s.size() && s[i] == '.') {
    dot = true;
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  // At least one digit is needed on either side of the dot: "5." and ".5" pass, "." and "-" do
  // not.
  if (int_digits == 0 && (!dot || frac_digits == 0)) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // Text left over means this is no number: "1.2.3" stops at the second dot, index 3 of 5, and so
  // ends up as a string.
  return i == s.size();
}

// Needs no error check of its own, since callers pass text whose number syntax has been tested.
double parse_double(const std::string& s) { return std::strtod(s.c_str(), nullptr); }

void set_float(Value& v, double d) {
  v.kind = Value::Kind::Float;
  v.float_value = d;
}

template <class T>
bool parse_unsigned(std::string_view digits, int base, T& out) {
  // Overflow shows in `ec` and an unread tail in `ptr`, so both are tested. from_chars takes
  // neither a "+" nor a "0x" prefix, which is why callers strip them first.
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out, base);
  return ec == std::errc() && ptr == digits.data() + digits.size();
}

// Types a plain scalar by the YAML 1.2 core schema.
void type_plain_scalar(const std::string& s, Value& v) {
  // Only these spellings are booleans; "yes", "no", "on" and "off" run through all the tests below
  // and stay strings.
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    v.kind = Value::Kind::Bool;
    v.boolean = s[0] == 't' || s[0] == 'T';
    return;
  }
  std::string_view body = s;
  const bool negative = !body.empty() && body[0] == '-';
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) body.remove_prefix(1);
  // Leading zeros do not mean octal: "007" is 7, and octal has to be written "0o7".
  if (all_of(body, is_digit)) {
    std::uint64_t magnitude = 0;
    if (parse_unsigned(body, 10, magnitude)) {
      if (!negative) {
        v.kind = Value::Kind::UInt;
        v.uint_value = magnitude;
        return;
      }
      // 2^63, the magnitude of the smallest 64-bit integer. It does not fit a positive int64, so
      // that one value is set directly below instead of being negated.
      constexpr auto kMinMagnitude = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
      if (magnitude <= kMinMagnitude) {
        // "-0" is filed as UInt so that the unsigned readers do not refuse it as negative. Kind
        // Int therefore means a number below zero, and read_integer relies on that.
        v.kind = magnitude == 0 ? Value::Kind::UInt : Value::Kind::Int;
        v.int_value = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                 : -static_cast<std::int64_t>(magnitude);
        return;
      }
    }
    // Integers beyond 64 bits become floating point, as JSON readers do.
    set_float(v, parse_double(s));
    return;
  }
  std::string_view sv = s;
  // No sign is allowed before these prefixes: "0xFF" is 255 and "0o17" is 15, but "-0xFF" stays a
  // string, as does "0o19" with its digit outside the base.
  if (sv.size() > 2 && sv[0] == '0' && (sv[1] == 'o' || sv[1] == 'x')) {
    const bool octal = sv[1] == 'o';
    std::string_view digits = sv.substr(2);
    if (all_of(digits, octal ? is_octal : is_hex)) {
      std::uint64_t n = 0;
      if (parse_unsigned(digits, octal ? 8 : 16, n)) {
        v.kind = Value::Kind::UInt;
        v.uint_value = n;
      } else {
        set_float(v, std::ldexp(1.0, 64));  // beyond 64 bits; only its kind matters
      }
      return;
    }
  }
  // Plain digit runs were handled above, so what matches here has a dot or an exponent. "1e3"
  // becomes a Float and is later refused where an integer is expected.
  if (is_core_float(s)) {
    set_float(v, parse_double(s));
    return;
  }
  std::string_view unsigned_part = sv;
  if (!unsigned_part.empty() && (unsigned_part[0] == '-' || unsigned_part[0] == '+')) unsigned_part.remove_prefix(1);
  if (unsigned_part == ".inf" || unsigned_part == ".Inf" || unsigned_part == ".INF") {
    set_float(v, negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
    return;
  }
  // NaN takes no sign, unlike infinity, so "-.nan" is a string.
  if (sv == ".nan" || sv == ".NaN" || sv == ".NAN") {
    set_float(v, std::numeric_limits<double>::quiet_NaN());
    return;
  }
  v.kind = Value::Kind::String;
  v.text = s;
}

std::string describe_float(double d) { return fmt::format("{}", d); }

}  // namespace

Position position_of(const YAML::Mark& mark) noexcept {
  if (mark.is_null() || mark.line < 0 || mark.column < 0) return {};
  return {mark.line + 1, mark.column + 1};
}

ReadError::ReadError(std::string path, Position pos, std::string message) {
  text_ = path.empty() ? std::move(message) : path + ": " + message;
  if (pos.line > 0) text_ += fmt::format(" at line {} column {}", pos.line, pos.column);
}

// Throws in all cases, which lets value-returning readers end with a call to it.
void fail(const std::string& path, Position pos, std::string message) {
  throw ReadError(path, pos, std::move(message));
}

Value::Value() = default;

// A binary search, so `fields` must be sorted by the bytes of the key and hold no duplicates.
// convert leaves them that way; code that fills `fields` itself has to do the same.
const Value* Value::find(std::string_view key) const noexcept {
  auto it = std::lower_bound(fields.begin(), fields.end(), key,
                             [](const auto& field, std::string_view k) { return field.first < k; });
  return it != fields.end() && it->first == key ? &it->second : nullptr;
}

// Int and UInt share one word, since the split between them is internal and would mean nothing in
// a message about the file.
std::string_view kind_name(Value::Kind kind) noexcept {
  switch (kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return "boolean";
    case Value::Kind::Int:
    case Value::Kind::UInt: return "integer";
    case Value::Kind::Float: return "floating point";
    case Value::Kind::String: return "string";
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "value";
}

// At the root the path is empty and no dot is added: "" with "jobs" gives "jobs", while "jobs[0]"
// with "name" gives "jobs[0].name".
std::string join_path(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

std::string index_path(const std::string& path, std::size_t index) { return fmt::format("{}[{}]", path, index); }

// Children of a map alternate between key and value, so the value sits right after its key. Keys
// are compared by their text alone, and nothing is converted or charged to the budget.
const Node* Node::get(std::string_view key) const noexcept {
  if (!is_map()) return nullptr;
  for (std::size_t i = 0; i + 1 < children.size(); i += 2) {
    if (children[i]->is_scalar() && children[i]->scalar == key) return children[i + 1];
  }
  return nullptr;
}

// Tells `a:` from `a: ~`, which both arrive as null, by looking at the source text at the node's
// mark. In "a: ~" the mark stands on "~" with no colon after it, so the result is false. In "a:"
// followed by a line "null: 1" it stands on the next key, whose colon shows that the value was
// empty. text_ must therefore stay the exact text that was parsed.
bool Document::is_empty_value(const Node& node) const {
  if (!node.is_null()) return false;
  const YAML::Mark mark = node.mark;
  if (mark.pos < 0 || static_cast<std::size_t>(mark.pos) >= text_.size()) return true;
  // A null spelled out starts right at its mark. An empty value's mark points
  // at whatever follows it, which may itself be a key spelled "null".
  std::string_view rest = std::string_view(text_).substr(static_cast<std::size_t>(mark.pos));
  std::size_t len = 0;
  for (std::string_view word : {"~", "null", "Null", "NULL"}) {
    if (rest.substr(0, word.size()) == word) len = word.size();
  }
  if (len == 0) return true;
  std::size_t i = len;
  while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
  const bool followed_by_colon =
      i < rest.size() && rest[i] == ':' && (i + 1 == rest.size() || rest[i + 1] == ' ' || rest[i + 1] == '\n' ||
                                            rest[i + 1] == '\r' || rest[i + 1] == '\t');
  return followed_by_colon;
}

namespace {

// Recurses over the node and its children. `path` is passed down unchanged, so an error deep
// inside names the path of the node given to to_value, and the position shows the exact spot.
Value convert(const Node& node, const std::string& path, Budget& budget, int depth) {
  const Position pos = position_of(node.mark);
  // Counts values built, not nodes stored: a list of 1000 scalars used through ten aliases costs
  // 10 times 1001, or 10010. This bounds documents whose small text expands enormously.
  if (budget.remaining == 0) {
    fail(path, pos, fmt::format("document too large: more than {} values (after expanding aliases)", Budget::kMaxValues));
  }
  --budget.remaining;
  // Also what stops an alias that refers to its own enclosing collection.
  if (depth > Budget::kMaxDepth) fail(path, pos, fmt::format("nesting deeper than {} levels", Budget::kMaxDepth));
  Value v;
  v.pos = pos;
  switch (node.type) {
    case Node::Type::Null:
      break;
    case Node::Type::Scalar:
      // yaml-cpp gives quoted and block scalars the tag "!", so "123" or "true" in quotes stays
      // text; an explicit !!str does the same for a plain scalar.
      if (node.tag == "!" || node.tag == "tag:yaml.org,2002:str") {
        v.kind = Value::Kind::String;
        v.text = node.scalar;
      } else {
        type_plain_scalar(node.scalar, v);
      }
      break;
    case Node::Type::Sequence:
      v.kind = Value::Kind::Array;
      v.items.reserve(node.children.size());
      for (const Node* item : node.children) v.items.push_back(convert(*item, path, budget, depth + 1));
      break;
    case Node::Type::Map: {
      v.kind = Value::Kind::Object;
      v.fields.reserve(node.children.size() / 2);
      for (std::size_t i = 0; i + 1 < node.children.size(); i += 2) {
        const Node& key_node = *node.children[i];
        // A null key carries no scalar text and is stored under the empty string. Sequences and
        // maps as keys are refused.
        if (!key_node.is_scalar() && !key_node.is_null()) fail(path, position_of(key_node.mark), "mapping keys must be text");
        v.fields.emplace_back(key_node.scalar, convert(*node.children[i + 1], path, budget, depth + 1));
      }
      // Byte order of keys; of a key written twice the later value wins.
      std::stable_sort(v.fields.begin(), v.fields.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      // The stable sort leaves equal keys in file order, so overwriting the last kept entry lets
      // the later one win: `a: 1` then `a: 2` leaves a single `a` of 2. An unstable sort could
      // swap them.
      std::vector<std::pair<std::string, Value>> unique;
      unique.reserve(v.fields.size());
      for (auto& field : v.fields) {
        if (!unique.empty() && unique.back().first == field.first) {
          unique.back().second = std::move(field.second);
        } else {
          unique.push_back(std::move(field));
        }
      }
      v.fields = std::move(unique);
      break;
    }
  }
  return v;
}

}  // namespace

// The empty flag is worked out for this node only, not for values nested in it. A caller that
// needs to tell `key:` from `key: null` has to convert that key's node by its own call.
Value Document::to_value(const Node& node, const std::string& path) {
  Value v = convert(node, path, budget_, 0);
  v.empty = is_empty_value(node);
  return v;
}

// Builds the node tree from the parser's events. The tree is our own rather
// than yaml-cpp's Node: building yaml-cpp nodes costs twice the parse itself,
// and driving the parser one document at a time is what lets a stray token at
// the top level end in an error instead of an endless run of empty documents.
class TreeBuilder : public YAML::EventHandler {
 public:
  explicit TreeBuilder(Document& doc) : doc_(doc) {}

  void OnDocumentStart(const YAML::Mark& mark) override { start_ = mark; }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override { add(Node::Type::Null, mark, "", anchor); }
  // The alias adds the anchored node itself as a child, not a copy, so one node may have several
  // parents. The copying happens in convert.
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) throw YAML::ParserException(mark, "unknown anchor");
    attach(it->second);
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor, const std::string& value) override {
    // The text is stored untyped; the tag kept with it decides in convert whether it is typed at
    // all.
    add(Node::Type::Scalar, mark, tag, anchor)->scalar = value;
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    // add runs before the push, so the new collection is attached to its parent and not to itself.
    // The matching end event pops it again.
    open_.push_back(add(Node::Type::Sequence, mark, tag, anchor));
  }
  void OnSequenceEnd() override { open_.pop_back(); }
  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open_.push_back(add(Node::Type::Map, mark, tag, anchor));
  }
  void OnMapEnd() override { open_.pop_back(); }

  const YAML::Mark& document_start() const noexcept { return start_; }

 private:
  // Parents, anchors_ and root_ hold plain pointers to these nodes, so nodes_ has to keep its
  // elements in place while it grows and when the Document is moved.
  Node* add(Node::Type type, const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor) {
    Node& node = doc_.nodes_.emplace_back();
    node.type = type;
    node.mark = mark;
    node.tag = tag;
    // Registered before the children are read, so an alias inside its own collection resolves to
    // the collection still being built. That makes a cycle, which the depth limit in convert ends.
    if (anchor != YAML::NullAnchor) anchors_[anchor] = &node;
    attach(&node);
    return &node;
  }
  void attach(const Node* node) {
    if (open_.empty()) {
      // Only the first node outside any collection becomes the root; one from a further document
      // does not replace it.
      if (doc_.root_ == nullptr) doc_.root_ = node;
    } else {
      open_.back()->children.push_back(node);
    }
  }

  Document& doc_;
  std::vector<Node*> open_;
  std::unordered_map<YAML::anchor_t, const Node*> anchors_;
  YAML::Mark start_;
};

Result<Document> Document::parse(std::string text) {
  Document doc;
  // The document keeps the text because is_empty_value looks into it later by offset.
  doc.text_ = std::move(text);
  try {
    std::istringstream in(doc.text_);
    YAML::Parser parser(in);
    TreeBuilder builder(doc);
    if (!parser.HandleNextDocument(builder) || doc.root_ == nullptr) {
      return Error::invalid_data("the file holds no YAML document");
    }
    const YAML::Mark first = builder.document_start();
    const Node* root = doc.root_;
    // The second call must find nothing. It also brings out syntax errors that stand after the
    // first document.
    if (parser.HandleNextDocument(builder)) {
      const YAML::Mark second = builder.document_start();
      // The parser starts a new document without moving on when a token that
      // cannot begin one (a lone ",") stands at the top level.
      const std::string message = second.pos == first.pos ? "unexpected token at the top level"
                                                           : "the file holds more than one YAML document";
      return Error::invalid_data(ReadError("", position_of(second), message).what());
    }
    doc.root_ = root;
  } catch (const YAML::Exception& e) {
    // The ReadError is built for its wording only and is not thrown, so syntax errors show their
    // place in the same form as errors in values.
    return Error::invalid_data(ReadError("", position_of(e.mark), e.msg).what());
  } catch (const std::bad_alloc&) {
    return Error::invalid_data("out of memory while reading the YAML document");
  }
  return doc;
}

Result<Document> read_yaml_file(const std::string& path) {
  // The type is checked before opening, so that a device is never opened at
  // all, and again on the descriptor, which is what is actually read.
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0) return Error::from_errno(errno);
  if (Status s = check_readable_file(before); !s) return std::move(s).error();
  // O_NONBLOCK: should a FIFO take the file's place in between, opening it
  // must not wait for a writer; the second check then refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Error::from_errno(errno);
  struct stat opened {};
  // From here on a failure is stored in `checked` instead of being returned: it ends the loop, and
  // the descriptor is closed before the error goes out.
  Status checked = ::fstat(fd, &opened) == 0 ? check_readable_file(opened) : Status(Error::from_errno(errno));
  std::string text;
  char buffer[kReadChunk];
  while (checked) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // An interrupted read leaves `checked` good, so the loop tries again; any other error makes
      // the loop condition fail.
      if (errno != EINTR) checked = Error::from_errno(errno);
      continue;
    }
    if (n == 0) break;
    // The size was checked, but the file may still be growing.
    if (text.size() + static_cast<std::size_t>(n) > kMaxConfigFileBytes) checked = too_large();
    // A chunk that would pass the limit is not appended, so the text never grows beyond it.
    if (checked) text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!checked) return std::move(checked).error();
  return Document::parse(std::move(text));
}

// A missing field has no place of its own, so the position is that of the object that lacks it.
void fail_missing_field(const Value& object, const std::string& path, std::string_view field) {
  fail(path, object.pos, fmt::format("missing field `{}`", field));
}

void fail_invalid_type(const Value& v, const std::string& path, std::string_view expected) {
  // The value itself is never shown: it may be a credential written unquoted.
  fail(path, v.pos, fmt::format("invalid type: {}, expected {}", kind_name(v.kind), expected));
}

// Nothing is converted: an unquoted 123 or true is refused, not turned into text. The reference
// points into `v` and is valid only as long as that value.
const std::string& read_text(const Value& v, const std::string& path) {
  if (v.kind != Value::Kind::String) fail_invalid_type(v, path, "a string");
  return v.text;
}

// Null becomes nullopt while "" stays an empty string, so callers can treat the two differently.
std::optional<std::string> read_optional_text(const Value& v, const std::string& path) {
  if (v.is_null()) return std::nullopt;
  if (v.kind != Value::Kind::String) fail_invalid_type(v, path, "a string or null");
  return v.text;
}

bool read_bool(const Value& v, const std::string& path) {
  if (v.kind != Value::Kind::Bool) fail_invalid_type(v, path, "a boolean");
  return v.boolean;
}

namespace {

template <class T>
T read_integer(const Value& v, const std::string& path, std::string_view type_name) {
  if (v.kind == Value::Kind::UInt) {
    // The largest value of T is never negative, so the cast keeps it exact. For u32, 4294967295
    // passes and 4294967296 fails.
    if (v.uint_value > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      fail(path, v.pos, fmt::format("invalid value: integer `{}`, expected {}", v.uint_value, type_name));
    }
    return static_cast<T>(v.uint_value);
  }
  if (v.kind == Value::Kind::Int) {
    // Int holds only negative numbers, so an unsigned T refuses them all. A signed T needs just
    // the lower bound checked.
    if constexpr (std::numeric_limits<T>::is_signed) {
      if (v.int_value >= static_cast<std::int64_t>(std::numeric_limits<T>::min())) return static_cast<T>(v.int_value);
    }
    fail(path, v.pos, fmt::format("invalid value: integer `{}`, expected {}", v.int_value, type_name));
  }
  // Whole floats are not rounded into integers: 10.0 and 1e3 fail here, and so do integers beyond
  // 64 bits, which were typed as Float.
  if (v.kind == Value::Kind::Float) {
    fail(path, v.pos, fmt::format("invalid type: floating point `{}`, expected {}", describe_float(v.float_value), type_name));
  }
  fail_invalid_type(v, path, type_name);
}

}  // namespace

std::uint32_t read_u32(const Value& v, const std::string& path) { return read_integer<std::uint32_t>(v, path, "u32"); }
std::uint64_t read_u64(const Value& v, const std::string& path) { return read_integer<std::uint64_t>(v, path, "u64"); }
std::int64_t read_i64(const Value& v, const std::string& path) { return read_integer<std::int64_t>(v, path, "i64"); }

// Integers are accepted too, so `1` works where `1.0` is meant; those beyond 2^53 may be rounded.
// Infinity and NaN pass through, so callers with a range must test for them.
double read_f64(const Value& v, const std::string& path) {
  switch (v.kind) {
    case Value::Kind::Float: return v.float_value;
    case Value::Kind::UInt: return static_cast<double>(v.uint_value);
    case Value::Kind::Int: return static_cast<double>(v.int_value);
    default: fail_invalid_type(v, path, "f64");
  }
}

// Returns the position in `words`, which callers cast to an enum, so the order of the list is part
// of the contract. The match is exact, including case. For "lz4" the message reads: unknown
// variant `lz4`, expected one of `none`, `gzip`, `zstd`.
std::size_t read_word(const Value& v, const std::string& path, const std::vector<std::string_view>& words) {
  if (v.kind != Value::Kind::String) fail_invalid_type(v, path, "a string");
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (v.text == words[i]) return i;
  }
  std::string expected;
  for (std::size_t i = 0; i < words.size(); ++i) {
    expected += fmt::format("{}`{}`", i == 0 ? "" : ", ", words[i]);
  }
  fail(path, v.pos, fmt::format("unknown variant `{}`, expected one of {}", v.text, expected));
}

}  // namespace dravik::config_detail
