// Internal to the config module: YAML documents turned into generic values
// that remember where they came from, and the typed field readers that the
// entry types are built with.
//
// Reading a document is a deep recursion over user input, so the readers
// report failures by throwing ReadError; `read_yaml_file` and the public
// loaders catch it at the module boundary and turn it into an Error value.
// Nothing here is shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <yaml-cpp/mark.h>

#include "util/error.h"

namespace dravik::config_detail {

/// 1-based line and column in the file; 0 when unknown.
struct Position {
  int line = 0;
  int column = 0;
};

Position position_of(const YAML::Mark& mark) noexcept;

/// A failure while reading: where (key path, file position) and what.
class ReadError : public std::exception {
 public:
  ReadError(std::string path, Position pos, std::string message);
  /// "<path>: <message> at line L column C" (parts left out when unknown).
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

[[noreturn]] void fail(const std::string& path, Position pos, std::string message);

/// A generic value by the JSON data model, plain YAML scalars typed by the
/// YAML 1.2 core schema. Object fields are held sorted by byte order of their
/// keys; a key written twice keeps its later value.
struct Value {
  enum class Kind { Null, Bool, Int, UInt, Float, String, Array, Object };
  Kind kind = Kind::Null;
  /// A Null that had no value written at all (a key followed by nothing).
  bool empty = false;
  bool boolean = false;
  std::int64_t int_value = 0;    ///< Kind::Int (negative integers)
  std::uint64_t uint_value = 0;  ///< Kind::UInt
  double float_value = 0;
  std::string text;
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> fields;
  Position pos;

  // Declared here and defaulted in the .cpp: an inline default constructor
  // makes clang check std::pair<std::string, Value> while Value is still
  // incomplete, which libstdc++ 12 rejects.
  Value();

  bool is_null() const noexcept { return kind == Kind::Null; }
  /// The field stored under `key`, or nullptr.
  const Value* find(std::string_view key) const noexcept;
};

/// Lower-case name of a kind for type errors ("string", "map", ...).
std::string_view kind_name(Value::Kind kind) noexcept;

/// Caps what one document may expand to: aliases are shared nodes in the
/// parsed tree but are copied into generic values, so a few lines of nested
/// aliases could otherwise grow into gigabytes.
struct Budget {
  static constexpr std::size_t kMaxValues = 500'000;
  static constexpr int kMaxDepth = 64;
  std::size_t remaining = kMaxValues;
};

/// One node of a parsed YAML document. An alias is not a node of its own:
/// it points at the anchored node, so one node may have several parents.
struct Node {
  enum class Type { Null, Scalar, Sequence, Map };
  Type type = Type::Null;
  /// Scalars: "?" when plain, "!" when quoted, else the explicit tag.
  std::string tag;
  std::string scalar;
  YAML::Mark mark;
  /// Sequence items; for a map its keys and values in turn, in file order.
  std::vector<const Node*> children;

  bool is_null() const noexcept { return type == Type::Null; }
  bool is_scalar() const noexcept { return type == Type::Scalar; }
  bool is_sequence() const noexcept { return type == Type::Sequence; }
  bool is_map() const noexcept { return type == Type::Map; }
  /// The value of the first entry of a map whose key is the scalar `key`, or nullptr.
  const Node* get(std::string_view key) const noexcept;
};

/// One parsed YAML file with the text it came from.
class Document {
 public:
  /// Parses `text`, which must hold exactly one YAML document. Errors carry
  /// the YAML reader's message and position.
  static Result<Document> parse(std::string text);

  const Node& root() const noexcept { return *root_; }
  /// True when `node` is a null with nothing written for it (as opposed to
  /// `~` or `null` spelled out).
  bool is_empty_value(const Node& node) const;
  /// The generic value of `node`; `path` names it in errors.
  Value to_value(const Node& node, const std::string& path);

 private:
  friend class TreeBuilder;
  std::string text_;
  std::deque<Node> nodes_;  // stable addresses; nodes point at each other
  const Node* root_ = nullptr;
  Budget budget_;
};

/// Reads the file at `path` into a Document holding exactly one YAML document.
/// Only a regular file of at most kMaxConfigFileBytes is read; nothing blocks.
/// Errors: the operating system's error when the file cannot be read (a
/// directory gives "Is a directory"); InvalidInput "not a regular file" for a
/// FIFO, socket or device, and "the file is larger than the limit of N bytes";
/// the YAML reader's error (with position) when it is not one YAML document.
/// The texts do not name the file: the caller knows which one it is.
Result<Document> read_yaml_file(const std::string& path);

// Typed readers; each throws ReadError naming `path` and the value's position.
const std::string& read_text(const Value& v, const std::string& path);
std::optional<std::string> read_optional_text(const Value& v, const std::string& path);
bool read_bool(const Value& v, const std::string& path);
std::uint32_t read_u32(const Value& v, const std::string& path);
std::uint64_t read_u64(const Value& v, const std::string& path);
std::int64_t read_i64(const Value& v, const std::string& path);
double read_f64(const Value& v, const std::string& path);
/// The position of `words` that `v` equals; unknown-variant error otherwise.
std::size_t read_word(const Value& v, const std::string& path, const std::vector<std::string_view>& words);

/// The value of a field check, or a ReadError with the check's message.
template <class T>
T checked(Result<T> r, const Value& v, const std::string& path) {
  if (!r) fail(path, v.pos, r.error().message());
  return std::move(*r);
}

[[noreturn]] void fail_missing_field(const Value& object, const std::string& path, std::string_view field);
[[noreturn]] void fail_invalid_type(const Value& v, const std::string& path, std::string_view expected);

/// "<path>.<key>", or "<key>" at the top.
std::string join_path(const std::string& path, std::string_view key);
/// "<path>[<index>]".
std::string index_path(const std::string& path, std::size_t index);

}  // namespace dravik::config_detail
