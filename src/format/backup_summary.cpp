#include "format/backup_summary.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <yaml.h>

#include "util/digest.h"
#include "util/yaml_writer.h"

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
  enum class Kind { Scalar, Sequence, Mapping } kind = Kind::Scalar;
  std::string scalar;
  bool plain = true;  ///< an unquoted scalar without a tag
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;

  bool is_null() const {
    return kind == Kind::Scalar && plain &&
           (scalar.empty() || scalar == "~" || scalar == "null" || scalar == "Null" || scalar == "NULL");
  }
  bool is_text() const { return kind == Kind::Scalar && !is_null(); }
};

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
    if (has_event_) yaml_event_delete(&event_);
    has_event_ = yaml_parser_parse(&parser_, &event_) != 0;
    return has_event_;
  }

  bool next(yaml_event_type_t type) {
    if (!advance()) return false;
    if (event_.type != type) return fail("unexpected structure");
    return true;
  }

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
          if (!value(out.items.emplace_back(), depth + 1)) return false;
        }
      case YAML_MAPPING_START_EVENT:
        out.kind = Value::Kind::Mapping;
        for (;;) {
          if (!advance()) return false;
          if (event_.type == YAML_MAPPING_END_EVENT) return true;
          Value key;
          if (!value(key, depth + 1)) return false;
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


// Reads a whole number ("0" to UINT64_MAX, plain digits).
std::optional<std::uint64_t> whole_number(const Value& n) {
  if (n.kind != Value::Kind::Scalar || !n.plain || n.scalar.empty() ||
      n.scalar.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (char c : n.scalar) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The members of one mapping of a list, by key; nullopt for anything else
// or a repeated key.
std::optional<std::map<std::string_view, const Value*>> members_of(const Value& item) {
  if (item.kind != Value::Kind::Mapping) return std::nullopt;
  std::map<std::string_view, const Value*> out;
  for (const auto& [key, value] : item.members) {
    if (!out.emplace(key, &value).second) return std::nullopt;
  }
  return out;
}

bool is_sha256_hex(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

std::string stored_sha256(std::string_view bytes) { return sha256_hex(bytes); }

std::string summary_to_yaml(const BackupSummary& s) {
  YamlWriter w;
  const auto ids = [&w](const char* key, const std::vector<std::string>& list) {
    w.key(key).begin_sequence();
    for (const auto& id : list) w.string(id);
    w.end_sequence();
  };
  w.begin_mapping();
  w.key("task_uuid").string(s.task_uuid);
  w.key("job_name").string(s.job_name);
  w.key("cluster_name").string(s.cluster_name);
  w.key("database_name").string(s.database_name);
  w.key("received_batches").unsigned_integer(s.received_batches);
  w.key("successful_batches").unsigned_integer(s.successful_batches);
  w.key("partial_batches").unsigned_integer(s.partial_batches);
  w.key("failed_batches").unsigned_integer(s.failed_batches);
  w.key("total_docs").unsigned_integer(s.total_docs);
  w.key("saved_docs").unsigned_integer(s.saved_docs);
  w.key("missing_docs").unsigned_integer(s.missing_docs);
  ids("missing_doc_ids", s.missing_doc_ids);
  w.key("failed_docs").unsigned_integer(s.failed_docs);
  ids("failed_doc_ids", s.failed_doc_ids);
  w.key("conflicting_docs").unsigned_integer(s.conflicting_docs);
  ids("conflicting_doc_ids", s.conflicting_doc_ids);
  w.key("sent_batches");
  if (s.sent_batches) {
    w.unsigned_integer(*s.sent_batches);
  } else {
    w.null();
  }
  w.key("feed_complete").boolean(s.feed_complete);
  w.key("complete").boolean(s.complete());
  w.key("attachments").unsigned_integer(s.attachments);
  w.key("attachment_bytes").unsigned_integer(s.attachment_bytes);
  w.key("attachment_stubs").unsigned_integer(s.attachment_stubs);
  w.key("attachment_mode").string(attachment_mode_word(s.attachment_mode.value_or(AttachmentMode::Content)));
  w.key("failed_doc_reasons").begin_sequence();
  for (const auto& f : s.failed_doc_reasons) {
    w.begin_mapping();
    w.key("id").string(f.id);
    w.key("reason").string(f.reason);
    w.end_mapping();
  }
  w.end_sequence();
  if (s.objects) {
    w.key("objects").begin_sequence();
    for (const auto& o : *s.objects) {
      w.begin_mapping();
      w.key("name").string(o.name);
      w.key("docs").unsigned_integer(o.docs);
      w.key("bytes").unsigned_integer(o.bytes);
      w.key("sha256").string(o.sha256);
      w.end_mapping();
    }
    w.end_sequence();
  }
  w.end_mapping();
  return w.take();
}

Result<BackupSummary> parse_backup_summary(std::string_view yaml) {
  if (yaml.size() > kMaxSummaryBytes) {
    return summary_error(fmt::format("larger than {} bytes", kMaxSummaryBytes));
  }
  auto root = EventReader(yaml).document();
  if (!root) return std::move(root).error();
  if (root->kind != Value::Kind::Mapping) return summary_error("not a mapping");

  // Every key is checked: a repeated key must not pass unseen.
  std::map<std::string, const Value*> fields;
  for (const auto& [key, value] : root->members) {
    if (!fields.emplace(key, &value).second) return summary_error(fmt::format("key {} appears twice", key));
  }

  BackupSummary out;
  out.attachment_mode.reset();
  std::string fault;
  const auto optional_field = [&](const char* key) -> const Value* {
    auto it = fields.find(key);
    return it == fields.end() ? nullptr : it->second;
  };
  const auto field = [&](const char* key) -> const Value* {
    const Value* n = optional_field(key);
    if (n == nullptr && fault.empty()) fault = fmt::format("missing key {}", key);
    return n;
  };
  const auto wrong = [&](const char* key, const char* type) {
    if (fault.empty()) fault = fmt::format("{} is not {}", key, type);
  };
  const auto text_of = [&](const char* key, const Value* n, std::string& into) {
    if (n == nullptr) return;
    if (!n->is_text()) return wrong(key, "text");
    into = n->scalar;
  };
  const auto text = [&](const char* key, std::string& into) { text_of(key, field(key), into); };
  const auto count_of = [&](const char* key, const Value* n, std::uint64_t& into) {
    if (n == nullptr) return;
    const auto value = whole_number(*n);
    if (!value) return wrong(key, "a whole number");
    into = *value;
  };
  const auto count = [&](const char* key, std::uint64_t& into) { count_of(key, field(key), into); };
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
    if (n->is_null()) return;
    if (n->kind != Value::Kind::Sequence) return wrong(key, "a list");
    into.reserve(n->items.size());
    for (const auto& item : n->items) {
      if (!item.is_text()) return wrong(key, "a list of ids");
      into.push_back(item.scalar);
    }
  };

  text_of("task_uuid", optional_field("task_uuid"), out.task_uuid);
  text_of("job_name", optional_field("job_name"), out.job_name);
  text_of("cluster_name", optional_field("cluster_name"), out.cluster_name);
  text("database_name", out.database_name);
  count_of("received_batches", optional_field("received_batches"), out.received_batches);
  count("successful_batches", out.successful_batches);
  count("partial_batches", out.partial_batches);
  count("failed_batches", out.failed_batches);
  count("total_docs", out.total_docs);
  count("saved_docs", out.saved_docs);
  count_of("missing_docs", optional_field("missing_docs"), out.missing_docs);
  ids("missing_doc_ids", out.missing_doc_ids);
  count_of("failed_docs", optional_field("failed_docs"), out.failed_docs);
  ids("failed_doc_ids", out.failed_doc_ids);
  count_of("conflicting_docs", optional_field("conflicting_docs"), out.conflicting_docs);
  ids("conflicting_doc_ids", out.conflicting_doc_ids);
  if (const Value* sent = field("sent_batches"); sent != nullptr && !sent->is_null()) {
    std::uint64_t value = 0;
    count("sent_batches", value);
    out.sent_batches = value;
  }
  flag("feed_complete", out.feed_complete);
  bool complete = false;
  flag("complete", complete);
  out.stated_complete = complete;
  count_of("attachments", optional_field("attachments"), out.attachments);
  count_of("attachment_bytes", optional_field("attachment_bytes"), out.attachment_bytes);
  count_of("attachment_stubs", optional_field("attachment_stubs"), out.attachment_stubs);
  if (const Value* n = optional_field("attachment_mode"); n != nullptr) {
    std::string mode;
    text_of("attachment_mode", n, mode);
    if (mode == "content") {
      out.attachment_mode = AttachmentMode::Content;
    } else if (mode == "stubs") {
      out.attachment_mode = AttachmentMode::Stubs;
    } else {
      wrong("attachment_mode", "content or stubs");
    }
  }
  if (const Value* n = optional_field("failed_doc_reasons"); n != nullptr && !n->is_null()) {
    if (n->kind != Value::Kind::Sequence) wrong("failed_doc_reasons", "a list");
    for (const auto& item : n->items) {
      const auto m = members_of(item);
      if (!m || m->count("id") == 0 || m->count("reason") == 0 || !m->at("id")->is_text() ||
          !m->at("reason")->is_text()) {
        wrong("failed_doc_reasons", "a list of ids with reasons");
        break;
      }
      out.failed_doc_reasons.push_back({m->at("id")->scalar, m->at("reason")->scalar});
    }
  }
  if (const Value* n = optional_field("objects"); n != nullptr) {
    auto& objects = out.objects.emplace();
    if (n->kind != Value::Kind::Sequence && !n->is_null()) wrong("objects", "a list");
    for (const auto& item : n->items) {
      const auto m = members_of(item);
      StoredObject o;
      const auto number = [&](std::string_view key, std::uint64_t& into) {
        auto it = m->find(key);
        if (it == m->end()) return false;
        const auto value = whole_number(*it->second);
        if (value) into = *value;
        return value.has_value();
      };
      const bool read = m && m->count("name") != 0 && m->at("name")->is_text() && m->count("sha256") != 0 &&
                        m->at("sha256")->is_text() && is_sha256_hex(m->at("sha256")->scalar) &&
                        number("docs", o.docs) && number("bytes", o.bytes);
      if (!read) {
        wrong("objects", "a list of objects with name, docs, bytes and sha256");
        break;
      }
      o.name = m->at("name")->scalar;
      o.sha256 = m->at("sha256")->scalar;
      objects.push_back(std::move(o));
    }
  }
  if (!fault.empty()) return summary_error(fault);
  return out;
}

}  // namespace dravik
