// A small block-style YAML emitter for the files the program writes (batch
// records, the changes log, run summaries).
//
//   YamlWriter w;
//   w.begin_sequence().begin_mapping();
//   w.key("database_name").string(name);
//   w.key("doc_ids").begin_sequence().end_sequence();   // written as []
//   w.end_mapping().end_sequence();
//   std::string text = w.take();
//
// Mappings and sequences are written in block style, an empty one as "{}" or
// "[]". Strings are written plain unless a plain scalar would read back as
// something else (null, a boolean, a number, an indicator, a comment, ...);
// then they are double-quoted with escapes, so any text, including control
// characters and line breaks, reads back unchanged. Keys follow the same rule.
//
// Calls must nest properly (a key, then exactly one value, inside a mapping);
// misuse is a programming error caught by assertions. One writer per thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dravik {

class YamlWriter {
 public:
  // Room for a typical record up front: most are written in one go and
  // would otherwise grow a few times on the way.
  YamlWriter() {
    out_.reserve(512);
    stack_.reserve(8);
  }

  YamlWriter& begin_mapping();
  YamlWriter& end_mapping();
  YamlWriter& begin_sequence();
  YamlWriter& end_sequence();

  /// The next key of the current mapping.
  YamlWriter& key(std::string_view k);

  YamlWriter& string(std::string_view s);
  YamlWriter& null();
  YamlWriter& boolean(bool b);
  YamlWriter& integer(std::int64_t v);
  YamlWriter& unsigned_integer(std::uint64_t v);
  YamlWriter& floating(double v);

  /// The text so far (complete once every container is closed).
  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  enum class Place { Top, AfterKey, AfterDash };
  struct Frame {
    bool mapping;
    Place place;
    std::size_t indent;
    std::size_t count = 0;
    bool expecting_value = false;  // mapping: a key was written
  };

  // Writes whatever must precede a value in the current position; returns
  // where the value goes.
  Place begin_value();
  void scalar(std::string_view rendered);
  void push(bool mapping);
  void pop(bool mapping);
  void open_frame(Frame& f);

  std::string out_;
  std::vector<Frame> stack_;
};

/// Whether `s` can be written as a plain scalar and read back as the same string.
bool yaml_plain_ok(std::string_view s);

/// `s` as a scalar: plain when yaml_plain_ok, otherwise double-quoted.
std::string yaml_scalar(std::string_view s);
/// The same, appended to `out`.
void append_yaml_scalar(std::string_view s, std::string& out);

}  // namespace dravik
