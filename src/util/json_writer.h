// Compact JSON re-serialisation of parsed responses, as stored in backup
// objects: object keys sorted by bytes, a repeated key keeping its last value,
// 64-bit integers exact, other numbers as doubles in their shortest
// round-trip form (always readable back as a double), strings with only the
// escapes JSON requires.
//
// A JsonWriter keeps scratch buffers between calls, so one instance per
// worker avoids per-document allocations. Not thread-safe; use one per task.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "util/error.h"

namespace dravik {

class JsonWriter {
 public:
  /// Appends the compact form of `value` to `out`.
  void write(simdjson::dom::element value, std::string& out);
  /// The same for a value parsed by nlohmann::json (the fallback parser for
  /// bodies simdjson refuses, such as integers beyond 64 bits).
  void write(const nlohmann::json& value, std::string& out);

 private:
  using Member = std::pair<std::string_view, simdjson::dom::element>;
  void write_element(simdjson::dom::element value, std::string& out, size_t depth);
  std::vector<std::vector<Member>> scratch_;
};

/// Parses one JSON value for JsonWriter::write(const nlohmann::json&), for
/// text simdjson refuses. Unlike nlohmann::json::parse, a number beyond the
/// range of a double (such as 1e400) is kept: as a binary value holding its
/// text, which the writer puts back unchanged. Nothing is left out of a
/// backup because a double cannot hold it. Nullopt when `text` is not one
/// JSON value or nests more than `max_depth` levels.
std::optional<nlohmann::json> parse_json_keeping_numbers(std::string_view text, std::size_t max_depth);

/// Appends `text` as a JSON string literal with only the required escapes.
void append_json_string(std::string_view text, std::string& out);
/// Appends a double in its shortest round-trip form, with ".0" added when
/// that form would read back as an integer. Non-finite values become null.
void append_json_double(double value, std::string& out);

}  // namespace dravik
