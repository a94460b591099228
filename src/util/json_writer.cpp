/*
 * Writes parsed JSON back out as compact text from two sources: simdjson elements, whose members
 * are sorted here, and nlohmann values, whose objects are already in order. Both paths recurse
 * over the tree, append to the caller's string and share the string and double formatting. The
 * parser at the end feeds the nlohmann path: it stores a number nlohmann refuses as a binary
 * value, and the writer copies those bytes out unquoted.
 */
#include "util/json_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "util/word_bytes.h"

namespace dravik {

namespace {

constexpr char kHex[] = "0123456789abcdef";
// Objects with at most this many keys are sorted without allocating.
constexpr size_t kInsertionSortMax = 32;

// Whether any of the eight bytes in `w` is below 0x20, '"' or '\\' (the
// bytes JSON requires escaped).
bool word_needs_escape(std::uint64_t w) {
  using namespace word_bytes;
  return (below(w, 0x20) | equal(w, '"') | equal(w, '\\')) != 0;
}

}  // namespace

void append_json_string(std::string_view text, std::string& out) {
  out.push_back('"');
  // Bytes from run_start up to i are pending: they need no escape and are copied in one append
  // when an escape or the end is reached.
  size_t run_start = 0;
  size_t i = 0;
  // Most strings need no escape at all: skip clean words whole.
  for (; i + 8 <= text.size(); i += 8) {
    // This only ends the skipping. The byte loop below starts at this word, finds the exact byte
    // to escape, and also covers a tail shorter than eight bytes.
    if (word_needs_escape(word_bytes::load(text.data() + i))) break;
  }
  for (; i < text.size(); ++i) {
    // The cast matters: where char is signed, UTF-8 bytes from 0x80 up would be negative, compare
    // below 0x20 and be escaped.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run_start, i - run_start);
    run_start = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  // Flushes the last run, which is the whole text when nothing was escaped.
  out.append(text.data() + run_start, text.size() - run_start);
  out.push_back('"');
}

void append_json_double(double value, std::string& out) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  // The search for a point or exponent must begin at this number: a "." already in `out` from an
  // earlier value would otherwise suppress the ".0".
  const size_t start = out.size();
  fmt::format_to(std::back_inserter(out), "{}", value);
  // fmt prints 5.0 as "5"; a reader would take that for an integer.
  if (out.find_first_of(".eE", start) == std::string::npos) out.append(".0");
}

void JsonWriter::write(simdjson::dom::element value, std::string& out) { write_element(value, out, 0); }

// `depth` counts the objects and arrays around the value and picks the scratch_ slot for an
// object's members. Siblings use a slot in turn, while a nested object takes a deeper one and so
// cannot overwrite the list its parent is still walking.
void JsonWriter::write_element(simdjson::dom::element value, std::string& out, size_t depth) {
  using simdjson::dom::element_type;
  switch (value.type()) {
    case element_type::OBJECT: {
      // A slot is made on demand and keeps its capacity for later objects at this depth. Members
      // hold views into the simdjson document, which must stay alive during the write; leftovers
      // from an earlier one are cleared before use.
      if (scratch_.size() <= depth) scratch_.resize(depth + 1);
      // Indexing scratch_ again after the recursive calls: they may grow it.
      scratch_[depth].clear();
      simdjson::dom::object object;
      if (value.get_object().get(object) != simdjson::SUCCESS) return;
      for (auto field : object) scratch_[depth].emplace_back(field.key, field.value);
      auto& members = scratch_[depth];
      // A stable sort keeps repeated keys in document order, so the last of
      // a run of equal keys is the value that wins. Documents have a handful
      // of keys: insertion sort handles those without the temporary buffer
      // std::stable_sort allocates on every call.
      const auto before = [](const Member& a, const Member& b) { return a.first < b.first; };
      if (members.size() <= kInsertionSortMax) {
        for (size_t i = 1; i < members.size(); ++i) {
          Member moving = members[i];
          size_t j = i;
          // The comparison is strict, so an equal key stops the shift and the sort stays stable.
          // Members b:1, a:2, a:3 become a:2, b:1, a:3 and then a:2, a:3, b:1.
          for (; j > 0 && before(moving, members[j - 1]); --j) members[j] = members[j - 1];
          members[j] = moving;
        }
      } else {
        std::stable_sort(members.begin(), members.end(), before);
      }
      out.push_back('{');
      bool first = true;
      // Taken before any recursive call: `members` refers into scratch_ and dangles once a deeper
      // object grows it.
      const size_t count = members.size();
      for (size_t i = 0; i < count; ++i) {
        const Member member = scratch_[depth][i];
        // Sorting made equal keys adjacent, so all but the last of a run are skipped: a:2, a:3,
        // b:1 is written as {"a":3,"b":1}. The comma depends on `first` because a skipped member
        // writes nothing.
        if (i + 1 < count && scratch_[depth][i + 1].first == member.first) continue;
        if (!first) out.push_back(',');
        first = false;
        append_json_string(member.first, out);
        out.push_back(':');
        write_element(member.second, out, depth + 1);
      }
      out.push_back('}');
      return;
    }
    case element_type::ARRAY: {
      out.push_back('[');
      bool first = true;
      simdjson::dom::array array;
      if (value.get_array().get(array) != simdjson::SUCCESS) return;
      for (auto item : array) {
        if (!first) out.push_back(',');
        first = false;
        write_element(item, out, depth + 1);
      }
      out.push_back(']');
      return;
    }
    case element_type::STRING: {
      std::string_view text;
      if (value.get_string().get(text) != simdjson::SUCCESS) return;
      append_json_string(text, out);
      return;
    }
    case element_type::INT64: {
      std::int64_t n = 0;
      if (value.get_int64().get(n) != simdjson::SUCCESS) return;
      fmt::format_to(std::back_inserter(out), "{}", n);
      return;
    }
    case element_type::UINT64: {
      std::uint64_t n = 0;
      if (value.get_uint64().get(n) != simdjson::SUCCESS) return;
      fmt::format_to(std::back_inserter(out), "{}", n);
      return;
    }
    case element_type::DOUBLE: {
      double d = 0;
      if (value.get_double().get(d) != simdjson::SUCCESS) return;
      append_json_double(d, out);
      return;
    }
    case element_type::BOOL: {
      bool b = false;
      if (value.get_bool().get(b) != simdjson::SUCCESS) return;
      out.append(b ? "true" : "false");
      return;
    }
    case element_type::NULL_VALUE: out.append("null"); return;
  }
}

void JsonWriter::write(const nlohmann::json& value, std::string& out) {
  using nlohmann::json;
  switch (value.type()) {
    case json::value_t::object: {
      // nlohmann keeps objects in a std::map: already sorted by bytes, and its
      // parser lets a repeated key overwrite the earlier one.
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(key, out);
        out.push_back(':');
        write(item, out);
      }
      out.push_back('}');
      return;
    }
    case json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.push_back(',');
        first = false;
        write(item, out);
      }
      out.push_back(']');
      return;
    }
    case json::value_t::string: append_json_string(value.get_ref<const std::string&>(), out); return;
    case json::value_t::number_integer: fmt::format_to(std::back_inserter(out), "{}", value.get<std::int64_t>()); return;
    case json::value_t::number_unsigned:
      fmt::format_to(std::back_inserter(out), "{}", value.get<std::uint64_t>());
      return;
    case json::value_t::number_float: append_json_double(value.get<double>(), out); return;
    case json::value_t::boolean: out.append(value.get<bool>() ? "true" : "false"); return;
    case json::value_t::binary: {
      // Only parse_json_keeping_numbers makes binary values: a number's text.
      const auto& text = value.get_binary();
      // No quotes or escapes: the bytes are a number token whose grammar parse_number has checked,
      // so 1e400 comes out as 1e400.
      out.append(text.begin(), text.end());
      return;
    }
    case json::value_t::null:
    case json::value_t::discarded: out.append("null"); return;
  }
}

namespace {

// Recursive descent over one value: the structure is read here, and each
// string and number token is handed to nlohmann, so values come out exactly
// as nlohmann::json::parse gives them, except numbers it would refuse.
class KeepingNumbersParser {
 public:
  KeepingNumbersParser(std::string_view text, std::size_t max_depth) : text_(text), max_depth_(max_depth) {}

  std::optional<nlohmann::json> parse() {
    nlohmann::json value;
    // After a failure `value` may be half filled; it is dropped here. Whitespace may follow the
    // value, but other text fails the parse: "1 2" stops at the 2.
    if (!parse_value(value, 0)) return std::nullopt;
    skip_spaces();
    if (i_ != text_.size()) return std::nullopt;
    return value;
  }

 private:
  void skip_spaces() {
    while (i_ < text_.size() && (text_[i_] == ' ' || text_[i_] == '\t' || text_[i_] == '\n' || text_[i_] == '\r')) ++i_;
  }

  // Steps over whitespace, then consumes `c` only if it is next. On a mismatch the whitespace
  // stays consumed but the other character does not.
  bool at(char c) {
    skip_spaces();
    if (i_ < text_.size() && text_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }

  bool parse_token(std::size_t begin, nlohmann::json& out) {
    // The last argument turns exceptions off, so a bad token comes back as a discarded value and
    // is reported as false.
    out = nlohmann::json::parse(text_.substr(begin, i_ - begin), nullptr, false);
    return !out.is_discarded();
  }

  // Expects i_ on the opening quote and only looks for the closing one, stepping over whatever
  // follows a backslash so that \" does not end the literal. Bad escapes are caught by nlohmann in
  // parse_token.
  bool parse_string(nlohmann::json& out) {
    const std::size_t begin = i_;
    for (++i_; i_ < text_.size(); ++i_) {
      if (text_[i_] == '\\') {
        ++i_;
      } else if (text_[i_] == '"') {
        ++i_;
        return parse_token(begin, out);
      }
    }
    return false;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // Returns how many digits were consumed; zero lets parse_number reject "1." and "1e".
  std::size_t digits() {
    const std::size_t begin = i_;
    while (i_ < text_.size() && is_digit(text_[i_])) ++i_;
    return i_ - begin;
  }

  bool parse_number(nlohmann::json& out) {
    const std::size_t begin = i_;
    if (i_ < text_.size() && text_[i_] == '-') ++i_;
    // A leading zero stands alone. For "01" the token is "0", and the 1 left behind fails the
    // caller, which wants a separator, a closing bracket or the end.
    if (i_ < text_.size() && text_[i_] == '0') {
      ++i_;
    } else if (digits() == 0) {
      return false;
    }
    if (i_ < text_.size() && text_[i_] == '.') {
      ++i_;
      if (digits() == 0) return false;
    }
    if (i_ < text_.size() && (text_[i_] == 'e' || text_[i_] == 'E')) {
      ++i_;
      if (i_ < text_.size() && (text_[i_] == '+' || text_[i_] == '-')) ++i_;
      if (digits() == 0) return false;
    }
    if (parse_token(begin, out)) return true;
    // Valid JSON that nlohmann refuses: out of a double's range.
    const std::string_view token = text_.substr(begin, i_ - begin);
    // Not stored as a string, which the writer would put in quotes.
    out = nlohmann::json::binary(nlohmann::json::binary_t::container_type(token.begin(), token.end()));
    return true;
  }

  bool parse_literal(std::string_view word, nlohmann::json value, nlohmann::json& out) {
    // Near the end substr returns a shorter piece, so "tru" compares unequal. What follows the
    // word is left to the caller: "truex" fails at the x.
    if (text_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    out = std::move(value);
    return true;
  }

  bool parse_value(nlohmann::json& out, std::size_t depth) {
    skip_spaces();
    if (i_ >= text_.size()) return false;
    switch (text_[i_]) {
      // `depth` is the number of containers already open. With a max_depth of 2, [[1]] passes and
      // [[[1]]] fails at the third bracket, which also bounds the recursion.
      case '{': return depth < max_depth_ && parse_object(out, depth + 1);
      case '[': return depth < max_depth_ && parse_array(out, depth + 1);
      case '"': return parse_string(out);
      case 't': return parse_literal("true", true, out);
      case 'f': return parse_literal("false", false, out);
      case 'n': return parse_literal("null", nullptr, out);
      // Any other character lands here too and is refused for want of a digit.
      default: return parse_number(out);
    }
  }

  bool parse_object(nlohmann::json& out, std::size_t depth) {
    ++i_;
    out = nlohmann::json::object();
    // The empty object is settled before the loop, so a comma must be followed by a key and
    // {"a":1,} fails.
    if (at('}')) return true;
    do {
      skip_spaces();
      nlohmann::json key;
      if (i_ >= text_.size() || text_[i_] != '"' || !parse_string(key)) return false;
      if (!at(':')) return false;
      // A repeated key keeps its last value, as nlohmann's own parser does.
      if (!parse_value(out[key.get_ref<const std::string&>()], depth)) return false;
    } while (at(','));
    return at('}');
  }

  bool parse_array(nlohmann::json& out, std::size_t depth) {
    ++i_;
    out = nlohmann::json::array();
    if (at(']')) return true;
    do {
      // The element is added as null and filled in place. A comma must be followed by a value: in
      // [1,] the bracket reaches parse_number and fails.
      if (!parse_value(out.emplace_back(), depth)) return false;
    } while (at(','));
    return at(']');
  }

  std::string_view text_;
  std::size_t max_depth_;
  // The one read position shared by all the steps; it only moves forward, so a parser serves a
  // single parse.
  std::size_t i_ = 0;
};

}  // namespace

std::optional<nlohmann::json> parse_json_keeping_numbers(std::string_view text, std::size_t max_depth) {
  return KeepingNumbersParser(text, max_depth).parse();
}

}  // namespace dravik
