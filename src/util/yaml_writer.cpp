#include "util/yaml_writer.h"

#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>
#include <re2/re2.h>

#include "util/word_bytes.h"

namespace dravik {

namespace {

// Words that YAML readers (the 1.2 core schema, and the 1.1 words many
// readers still accept) turn into null or a boolean.
bool is_special_word(std::string_view s) {
  // Every word below starts with one of these: most keys and values are
  // ruled out by their first byte.
  if (s.empty() || s.size() > 5 || std::string_view("~nNtTfFyYoO=<").find(s.front()) == std::string_view::npos) {
    return false;
  }
  static constexpr std::string_view kWords[] = {
      "~",   "null", "Null", "NULL", "true", "True", "TRUE", "false", "False", "FALSE", "yes", "Yes",
      "YES", "no",   "No",   "NO",   "on",   "On",   "ON",   "off",   "Off",   "OFF",   "y",   "Y",
      "n",   "N",    "=",    "<<"};
  for (auto w : kWords) {
    if (s == w) return true;
  }
  return false;
}

bool looks_numeric(std::string_view s) {
  // Every form below starts with a sign, a dot or a digit; most strings
  // written (ids, revisions, names) are ruled out here without the regex.
  if (s.empty() || std::string_view("+-.0123456789").find(s.front()) == std::string_view::npos) return false;
  // A sign past the first character only ever follows an exponent's "e":
  // this rules out revisions ("3-9f1c...") and dates without the regex.
  for (std::size_t i = 1; i < s.size(); ++i) {
    if ((s[i] == '-' || s[i] == '+') && s[i - 1] != 'e' && s[i - 1] != 'E') return false;
  }
  // Core-schema integers and floats, plus the forms of older readers
  // (binary, sexagesimal, digit separators).
  static const RE2 kNumber(
      R"([-+]?(\.[0-9]+|[0-9][0-9_]*(\.[0-9_]*)?)([eE][-+]?[0-9]+)?)"
      R"(|[-+]?0[xX][0-9a-fA-F_]+|[-+]?0o[0-7_]+|[-+]?0b[01_]+)"
      R"(|[-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))"
      R"(|[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\.[0-9_]*)?)");
  return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), kNumber);
}

bool needs_escape(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Whether the eight bytes of `w` hold a space or control byte, ':', DEL or
// any byte of a multi-byte character: the bytes the plain check must look
// at one by one.
bool word_needs_look(std::uint64_t w) {
  using namespace word_bytes;
  return (below(w, 0x21) | high(w) | equal(w, ':') | equal(w, 0x7F)) != 0;
}

}  // namespace

bool yaml_plain_ok(std::string_view s) {
  if (s.empty()) return false;
  if (is_special_word(s) || looks_numeric(s)) return false;
  const unsigned char first = static_cast<unsigned char>(s.front());
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(static_cast<char>(first)) != std::string_view::npos) return false;
  if (first == ' ' || s.back() == ' ' || s.back() == ':') return false;
  if (s.starts_with("---") || s.starts_with("...")) return false;
  // One pass: ": " and " #" would start a mapping or a comment; the rest
  // would need escapes.
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Clean words are skipped whole, also after a space or colon (messages
    // are words and spaces).
    while (i + 8 <= s.size()) {
      if (word_needs_look(word_bytes::load(s.data() + i))) break;
      i += 8;
    }
    if (i == s.size()) break;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c > ' ' && c < 0x7F && c != ':') continue;
    if (c == ':' || c == ' ') {
      if (i + 1 < s.size() && s[i + 1] == (c == ':' ? ' ' : '#')) return false;
      continue;
    }
    if (needs_escape(c) || c == '\t') return false;
    // U+0085, U+2028, U+2029 (line breaks for some readers), U+FEFF (byte order mark).
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return false;
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      return false;
    }
    if (c == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBB &&
        static_cast<unsigned char>(s[i + 2]) == 0xBF) {
      return false;
    }
  }
  return true;
}

std::string yaml_scalar(std::string_view s) {
  std::string out;
  append_yaml_scalar(s, out);
  return out;
}

void append_yaml_scalar(std::string_view s, std::string& out) {
  if (yaml_plain_ok(s)) {
    out.append(s);
    return;
  }
  out.push_back('"');
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (needs_escape(c)) {
          out += fmt::format("\\x{:02X}", c);
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) {
          out += "\\u0085";
          ++i;
        } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
          out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          i += 2;
        } else if (c == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBB &&
                   static_cast<unsigned char>(s[i + 2]) == 0xBF) {
          out += "\\uFEFF";
          i += 2;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void YamlWriter::open_frame(Frame& f) {
  // A container that is the value of a key starts on the next line; one that
  // is a sequence item starts right after its "- ".
  if (f.count == 0 && f.place == Place::AfterKey) out_.push_back('\n');
}

YamlWriter::Place YamlWriter::begin_value() {
  if (stack_.empty()) {
    assert(out_.empty() && "one top-level value per writer");
    return Place::Top;
  }
  Frame& f = stack_.back();
  if (f.mapping) {
    assert(f.expecting_value && "a mapping value needs a key first");
    f.expecting_value = false;
    return Place::AfterKey;
  }
  open_frame(f);
  if (!(f.count == 0 && f.place == Place::AfterDash)) out_.append(f.indent, ' ');
  out_ += "- ";
  ++f.count;
  return Place::AfterDash;
}

void YamlWriter::scalar(std::string_view rendered) {
  const Place p = begin_value();
  if (p == Place::AfterKey) out_.push_back(' ');
  out_.append(rendered);
  out_.push_back('\n');
}

void YamlWriter::push(bool mapping) {
  std::size_t indent = 0;
  const Place p = begin_value();
  if (p == Place::AfterKey) {
    const Frame& parent = stack_.back();
    // Sequences under a key sit at the key's column; mappings are indented.
    indent = mapping ? parent.indent + 2 : parent.indent;
  } else if (p == Place::AfterDash) {
    indent = stack_.back().indent + 2;
  }
  stack_.push_back(Frame{mapping, p, indent});
}

void YamlWriter::pop(bool mapping) {
  assert(!stack_.empty() && stack_.back().mapping == mapping);
  const Frame f = stack_.back();
  assert(!f.expecting_value && "a key without a value");
  stack_.pop_back();
  if (f.count == 0) {
    if (f.place == Place::AfterKey) out_.push_back(' ');
    out_ += mapping ? "{}\n" : "[]\n";
  }
}

YamlWriter& YamlWriter::begin_mapping() {
  push(true);
  return *this;
}
YamlWriter& YamlWriter::end_mapping() {
  pop(true);
  return *this;
}
YamlWriter& YamlWriter::begin_sequence() {
  push(false);
  return *this;
}
YamlWriter& YamlWriter::end_sequence() {
  pop(false);
  return *this;
}

YamlWriter& YamlWriter::key(std::string_view k) {
  assert(!stack_.empty() && stack_.back().mapping && !stack_.back().expecting_value);
  Frame& f = stack_.back();
  open_frame(f);
  if (!(f.count == 0 && f.place == Place::AfterDash)) out_.append(f.indent, ' ');
  append_yaml_scalar(k, out_);
  out_.push_back(':');
  ++f.count;
  f.expecting_value = true;
  return *this;
}

YamlWriter& YamlWriter::string(std::string_view s) {
  // Written in place: one temporary string per scalar adds up over the
  // thousands of ids of a batch.
  if (begin_value() == Place::AfterKey) out_.push_back(' ');
  append_yaml_scalar(s, out_);
  out_.push_back('\n');
  return *this;
}
YamlWriter& YamlWriter::null() {
  scalar("null");
  return *this;
}
YamlWriter& YamlWriter::boolean(bool b) {
  scalar(b ? "true" : "false");
  return *this;
}
YamlWriter& YamlWriter::integer(std::int64_t v) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  scalar(std::string_view(buf, static_cast<std::size_t>(end - buf)));
  return *this;
}
YamlWriter& YamlWriter::unsigned_integer(std::uint64_t v) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  scalar(std::string_view(buf, static_cast<std::size_t>(end - buf)));
  return *this;
}
YamlWriter& YamlWriter::floating(double v) {
  if (std::isnan(v)) {
    scalar(".nan");
  } else if (std::isinf(v)) {
    scalar(v > 0 ? ".inf" : "-.inf");
  } else {
    std::string text = fmt::format("{}", v);
    // Keep it a float when read back ("2" would be an integer).
    if (text.find_first_of(".eE") == std::string::npos) text += ".0";
    scalar(text);
  }
  return *this;
}

}  // namespace dravik
