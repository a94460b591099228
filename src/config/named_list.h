// Internal to the config module: the readers that turn a named list (a YAML
// sequence of mappings, each with a `name`) into a NamedMap.
//
//   auto clusters = read_named_list<Cluster>(value, "clusters", kSectionList, read_cluster);
//
// Failures throw ReadError (see yaml_reader.h) naming the item's key path.
#pragma once

#include <string>
#include <string_view>

#include "config/checks.h"
#include "config/named_map.h"
#include "config/yaml_reader.h"

namespace dravik::config_detail {

/// The messages and rules that tell the three list readers apart.
struct NamedListRules {
  /// Text when an item has no `name` key.
  std::string_view missing_name;
  /// Whether a key with nothing written after it reads as an empty list
  /// (lists read straight from the file) or fails (lists inside an entry).
  bool empty_value_is_empty_list;
  /// Text when the result is empty; empty text means an empty list is fine.
  std::string_view empty_list = {};
  /// Text when a key breaks the name rule; empty text means keys are not tested.
  std::string_view bad_key = {};
};

/// Sections of the document, telemetry `loggers` and `tracing`.
inline constexpr NamedListRules kSectionList{"missing required 'name' key", true, {},
                                             "map key must contain only letters, digits, underscore, and hyphen"};
/// A job's `partition_selector`.
inline constexpr NamedListRules kEntryList{"missing required 'name' key", false, {},
                                           "map key must contain only letters, digits, underscore, and hyphen"};
/// The secrets file.
inline constexpr NamedListRules kSecretsList{"missing 'name' key", true};
/// A job's `db_selector`.
inline constexpr NamedListRules kDbSelectorList{"missing 'name' key", false, "db_selector cannot be empty",
                                                "db_selector: name must contain only letters, digits, underscore, and hyphen"};

/// Reads `list` by `rules`; `read_entry(item, item_path)` builds one entry
/// from the whole item object (its `name` included).
template <class T, class ReadEntry>
NamedMap<T> read_named_list(const Value& list, const std::string& path, const NamedListRules& rules,
                            ReadEntry&& read_entry) {
  NamedMap<T> out;
  if (list.is_null() && list.empty && rules.empty_value_is_empty_list) return out;
  if (list.kind != Value::Kind::Array) fail_invalid_type(list, path, "a sequence");
  for (std::size_t i = 0; i < list.items.size(); ++i) {
    const Value& item = list.items[i];
    const std::string item_path = index_path(path, i);
    if (item.kind != Value::Kind::Object) fail(item_path, item.pos, "expected object");
    const Value* name = item.find("name");
    if (name == nullptr) fail(item_path, item.pos, std::string(rules.missing_name));
    const std::string& key = read_text(*name, join_path(item_path, "name"));
    if (out.contains(key)) fail(item_path, item.pos, "duplicate name in list");
    out.insert(key, read_entry(item, item_path));
  }
  if (out.empty() && !rules.empty_list.empty()) fail(path, list.pos, std::string(rules.empty_list));
  if (!rules.bad_key.empty()) {
    std::size_t i = 0;
    for (const auto& [key, entry] : out) {
      if (!has_alphanumeric(key)) fail(index_path(path, i), list.items[i].pos, std::string(rules.bad_key));
      ++i;
    }
  }
  return out;
}

}  // namespace dravik::config_detail
