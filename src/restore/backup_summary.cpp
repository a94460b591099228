/*
 * Turns the text of a summary.yaml into a BackupSummary, or into the first reason it is refused.
 * EventReader pulls libyaml events one at a time and builds a small tree of Value nodes.
 * parse_backup_summary then indexes the top mapping by key and reads each field through lambdas
 * that share one `fault` string. Reading goes on after a fault, but the filled summary is returned
 * only if none was recorded.
 */
#include "restore/backup_summary.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <yaml.h>

namespace dravik {
namespace {

Error summary_error(std::string_view what) { return Error::invalid_data(fmt::format("summary.yaml: {}", what)); }

// A summary nests a mapping in a list in the top mapping at most; anything
// far deeper is not one.
constexpr std::size_t kMaxDepth = 16;

// One value of the document, as far as a summary needs it. Read with
// libyaml's event parser: a restore or verify of many databases reads a
// summary per database, and a tree-building reader cost several times the
// rest of the work.
struct Value {
  // A fresh Value is an empty plain scalar, which is_null() reports as null.
  enum class Kind { Scalar, Sequence, Mapping } kind = Kind::Scalar;
  std::string scalar;
  bool plain = true;  ///< an unquoted scalar without a tag
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;

  // Only unquoted forms are null: `key:` and `key: ~` are, while a quoted "null" is text, so an id
  // spelled that way survives.
  bool is_null() const {
    return kind == Kind::Scalar && plain &&
           (scalar.empty() || scalar == "~" || scalar == "null" || scalar == "Null" || scalar == "NULL");
  }
  // Numbers and booleans count as text too: an unquoted 123 is read as the id "123".
  bool is_text() const { return kind == Kind::Scalar && !is_null(); }
};

// Holds at most one live event, with `has_event_` telling whether it must be freed. Copying is
// barred because two readers would free the same libyaml memory. The parser reads the caller's
// text in place, so that text must outlive the reader.
class EventReader {
 public:
  explicit EventReader(std::string_view text) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;
  ~EventReader() {
    if (has_event_) yaml_event_delete(&event_);
    yaml_parser_delete(&parser_);
  }

  // The single document of the text, or the reason there is none.
  Result<Value> document() {
    if (!next(YAML_STREAM_START_EVENT)) return failure();
    if (!advance()) return failure();
    // Empty text has no document at all, so the stream ends right after it starts.
    if (event_.type == YAML_STREAM_END_EVENT) return summary_error("not a mapping");
    if (event_.type != YAML_DOCUMENT_START_EVENT) return summary_error("not a document");
    if (!advance()) return failure();
    Value root;
    if (!value(root, 0)) return failure();
    if (!next(YAML_DOCUMENT_END_EVENT)) return failure();
    if (!advance()) return failure();
    if (event_.type != YAML_STREAM_END_EVENT) return summary_error("more than one document");
    return root;
  }

 private:
  bool advance() {
    // Frees the previous event, so pointers into `event_` die here and value() has to copy what it
    // keeps. A failed parse clears `has_event_`, which prevents a second delete.
    if (has_event_) yaml_event_delete(&event_);
    has_event_ = yaml_parser_parse(&parser_, &event_) != 0;
    return has_event_;
  }

  bool next(yaml_event_type_t type) {
    if (!advance()) return false;
    if (event_.type != type) return fail("unexpected structure");
    return true;
  }

  // Keeps the first fault only. It returns false so that callers can report and leave in one
  // statement.
  bool fail(std::string text) {
    if (fault_.empty()) fault_ = std::move(text);
    return false;
  }

  Error failure() const {
    if (!fault_.empty()) return summary_error(fault_);
    const char* problem = parser_.problem != nullptr ? parser_.problem : "unreadable";
    return summary_error(fmt::format("{} at line {}, column {}", problem, parser_.problem_mark.line + 1,
                                     parser_.problem_mark.column + 1));
  }

  // Reads the value starting at the current event; leaves its last event current.
  bool value(Value& out, std::size_t depth) {
    // The root is depth 0 and each key, member value or list item is one deeper, so depth 17 is
    // refused. This bounds the recursion.
    if (depth > kMaxDepth) return fail("nested too deeply");
    switch (event_.type) {
      case YAML_SCALAR_EVENT: {
        const auto& scalar = event_.data.scalar;
        out.kind = Value::Kind::Scalar;
        out.scalar.assign(reinterpret_cast<const char*>(scalar.value), scalar.length);
        out.plain = scalar.plain_implicit != 0 && scalar.tag == nullptr;
        return true;
      }
      case YAML_SEQUENCE_START_EVENT:
        out.kind = Value::Kind::Sequence;
        for (;;) {
          if (!advance()) return false;
          if (event_.type == YAML_SEQUENCE_END_EVENT) return true;
          // The item is filled in place. The recursion grows only the new item's own vectors, so
          // the reference into `out.items` stays valid.
          if (!value(out.items.emplace_back(), depth + 1)) return false;
        }
      case YAML_MAPPING_START_EVENT:
        out.kind = Value::Kind::Mapping;
        for (;;) {
          if (!advance()) return false;
          if (event_.type == YAML_MAPPING_END_EVENT) return true;
          Value key;
          if (!value(key, depth + 1)) return false;
          // Only the key's text is kept, so a quoted and an unquoted spelling of one key are the
          // same key later on.
          if (key.kind != Value::Kind::Scalar) return fail("a key that is not text");
          if (!advance()) return false;
          auto& member = out.members.emplace_back(std::move(key.scalar), Value{});
          if (!value(member.second, depth + 1)) return false;
        }
      case YAML_ALIAS_EVENT: return fail("aliases are not used in a summary");
      default: return fail("unexpected structure");
    }
  }

  yaml_parser_t parser_{};
  yaml_event_t event_{};
  bool has_event_ = false;
  std::string fault_;
};

}  // namespace

Result<BackupSummary> parse_backup_summary(std::string_view yaml) {
  auto root = EventReader(yaml).document();
  if (!root) return std::move(root).error();
  if (root->kind != Value::Kind::Mapping) return summary_error("not a mapping");

  // Every key is checked: a repeated key must not pass unseen.
  std::map<std::string, const Value*> fields;
  // `fields` points into `root`, which must stay alive and unchanged until the last field is read.
  // Unknown keys are ignored unless repeated.
  for (const auto& [key, value] : root->members) {
    if (!fields.emplace(key, &value).second) return summary_error(fmt::format("key {} appears twice", key));
  }

  BackupSummary out;
  std::string fault;
  // A missing key is a fault here, so keys that may be absent have to be looked up in `fields`
  // directly.
  const auto field = [&](const char* key) -> const Value* {
    auto it = fields.find(key);
    if (it == fields.end()) {
      if (fault.empty()) fault = fmt::format("missing key {}", key);
      return nullptr;
    }
    return it->second;
  };
  const auto wrong = [&](const char* key, const char* type) {
    if (fault.empty()) fault = fmt::format("{} is not {}", key, type);
  };
  const auto text = [&](const char* key, std::string& into) {
    const Value* n = field(key);
    if (n == nullptr) return;
    if (!n->is_text()) return wrong(key, "text");
    into = n->scalar;
  };
  const auto count = [&](const char* key, std::uint64_t& into) {
    const Value* n = field(key);
    if (n == nullptr) return;
    // Digits only: a sign, a fraction or a quoted "12" is refused, while 007 reads as 7.
    if (n->kind != Value::Kind::Scalar || !n->plain || n->scalar.empty() ||
        n->scalar.find_first_not_of("0123456789") != std::string::npos) {
      return wrong(key, "a whole number");
    }
    std::uint64_t value = 0;
    for (char c : n->scalar) {
      const auto digit = static_cast<std::uint64_t>(c - '0');
      // Tests for overflow before multiplying. After 1844674407370955161 a digit 5 still fits and
      // gives UINT64_MAX, but for a 6 the limit drops to 1844674407370955160 and the number is
      // refused.
      if (value > (UINT64_MAX - digit) / 10) return wrong(key, "a whole number");
      value = value * 10 + digit;
    }
    into = value;
  };
  const auto flag = [&](const char* key, bool& into) {
    const Value* n = field(key);
    if (n == nullptr) return;
    if (n->kind != Value::Kind::Scalar || !n->plain || (n->scalar != "true" && n->scalar != "false")) {
      return wrong(key, "true or false");
    }
    into = n->scalar == "true";
  };
  const auto ids = [&](const char* key, std::vector<std::string>& into) {
    const Value* n = field(key);
    if (n == nullptr) return;
    // A null value stands for an empty list, but a null item inside a list is refused.
    if (n->is_null()) return;
    if (n->kind != Value::Kind::Sequence) return wrong(key, "a list");
    for (const auto& item : n->items) {
      if (!item.is_text()) return wrong(key, "a list of ids");
      into.push_back(item.scalar);
    }
  };

  text("database_name", out.database_name);
  count("successful_batches", out.successful_batches);
  count("partial_batches", out.partial_batches);
  count("failed_batches", out.failed_batches);
  count("total_docs", out.total_docs);
  count("saved_docs", out.saved_docs);
  ids("missing_doc_ids", out.missing_doc_ids);
  ids("failed_doc_ids", out.failed_doc_ids);
  ids("conflicting_doc_ids", out.conflicting_doc_ids);
  // The key must be present, but its value may be null, plain or quoted, which leaves
  // `sent_batches` unset rather than 0.
  if (const Value* sent = field("sent_batches"); sent != nullptr && !sent->is_null() &&
                                                 !(sent->kind == Value::Kind::Scalar && sent->scalar == "null")) {
    std::uint64_t value = 0;
    count("sent_batches", value);
    // If count() refused the value this stores 0, which is never returned because `fault` is set
    // by then.
    out.sent_batches = value;
  }
  flag("feed_complete", out.feed_complete);
  flag("complete", out.complete);
  // This key may be absent, but unlike the optional texts below it may not be null.
  if (fields.count("attachment_mode") != 0) {
    std::string mode;
    text("attachment_mode", mode);
    if (mode != "content" && mode != "stubs") {
      wrong("attachment_mode", "content or stubs");
    } else {
      out.attachment_mode = mode;
    }
  }
  // Appended keys: absent in older summaries, null when not known.
  const auto optional_text = [&](const char* key, std::optional<std::string>& into) {
    auto it = fields.find(key);
    if (it == fields.end() || it->second->is_null()) return;
    if (!it->second->is_text()) return wrong(key, "text");
    into = it->second->scalar;
  };
  optional_text("shard", out.shard);
  optional_text("run_started", out.run_started);
  optional_text("run_ended", out.run_ended);
  if (!fault.empty()) return summary_error(fault);
  return out;
}

}  // namespace dravik
