/*
 * Turns backup summaries and chain records into YAML text and back. Writing goes through
 * YamlWriter in a fixed key order. Parsing checks the size, then tries a quick path: WrittenLines
 * takes the text apart line by line, and what it read counts only if writing it again gives the
 * same bytes. Otherwise EventReader builds a Value tree with libyaml, top_fields indexes its top
 * mapping, and FieldReader fills the result and keeps the first fault. A writer and its quick
 * reader must therefore agree on keys and order. Apart from this, layer_base_key works out the key
 * of the folder an incremental layer builds on.
 */
#include "format/backup_summary.h"

#include <charconv>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <yaml.h>

#include "format/backup_summary_internal.h"
#include "target/object_store.h"
#include "util/digest.h"
#include "util/text.h"
#include "util/yaml_writer.h"

namespace dravik {
namespace {

// Both names serve here only as the start of error texts, as in "summary.yaml: missing key
// database_name"; no file is opened by them.
constexpr std::string_view kSummaryFile = "summary.yaml";
constexpr std::string_view kChainRecordFile = "chain record";

Error file_error(std::string_view file, std::string_view what) {
  return Error::invalid_data(fmt::format("{}: {}", file, what));
}
Error summary_error(std::string_view what) { return file_error(kSummaryFile, what); }

// A summary nests a mapping in a list in the top mapping at most; anything
// far deeper is not one.
constexpr std::size_t kMaxDepth = 16;

// One value of the document, as far as a summary needs it. Read with
// libyaml's event parser: a restore or verify of many databases reads a
// summary per database, and a tree-building reader cost several times the
// rest of the work.
struct Value {
  // The kind decides which of the fields below mean anything: a Scalar uses `scalar` and `plain`,
  // a Sequence either `texts` or `items`, a Mapping `members`.
  enum class Kind { Scalar, Sequence, Mapping } kind = Kind::Scalar;
  std::string scalar;
  bool plain = true;  ///< an unquoted scalar without a tag
  /// A sequence's items while every one is text: an id list of a million
  /// ids is read as a million strings, not a million values (which took
  /// over a hundred bytes per id), and moved into the summary whole.
  std::vector<std::string> texts;
  /// A sequence's items once one of them is not text (`texts` then empty).
  std::vector<Value> items;
  // A mapping's pairs in text order, repeated keys included. The repeats have to survive this far,
  // because top_fields and members_of are what refuse them.
  std::vector<std::pair<std::string, Value>> members;

  // Only an unquoted scalar can be null, so `base: null` and a bare `base:` are null while `base:
  // "null"` is the four-letter text.
  bool is_null() const {
    return kind == Kind::Scalar && plain &&
           (scalar.empty() || scalar == "~" || scalar == "null" || scalar == "Null" || scalar == "NULL");
  }
  // Any scalar that is not null counts as text, an unquoted number or `true` included: a job named
  // 12 is read as "12".
  bool is_text() const { return kind == Kind::Scalar && !is_null(); }
};

// Reads one text once, front to back. The parser hands out one event at a time and event_ holds
// the current one; value() and sequence() start with their first event current and return with
// their last one current, so the caller's next advance() lands on what follows. The methods report
// failure as false, and failure() then words the reason.
class EventReader {
 public:
  /// With `skip_id_lists`, the top mapping's id lists are read for their
  /// shape and dropped: their texts never take memory.
  EventReader(std::string_view text, std::string_view file, bool skip_id_lists = false)
      : file_(file), skip_id_lists_(skip_id_lists) {
    yaml_parser_initialize(&parser_);
    // libyaml reads from the caller's buffer without copying it, so `text` has to outlive the
    // reader. The same goes for `file`, kept as a view.
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  // The parser and the current event own memory that the destructor releases; a copied reader
  // would release it a second time.
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;
  ~EventReader() {
    if (has_event_) yaml_event_delete(&event_);
    yaml_parser_delete(&parser_);
  }

  // The single document of the text, or the reason there is none.
  Result<Value> document() {
    // Every stream opens with this event, even that of an empty text.
    if (!next(YAML_STREAM_START_EVENT)) return failure();
    if (!advance()) return failure();
    // A text that is empty or holds only comments ends here without any document; it gets the same
    // words top_fields uses for a root that is not a mapping.
    if (event_.type == YAML_STREAM_END_EVENT) return file_error(file_, "not a mapping");
    if (event_.type != YAML_DOCUMENT_START_EVENT) return file_error(file_, "not a document");
    if (!advance()) return failure();
    Value root;
    // The root's first event is current by now, as value() requires, and its last one is current
    // afterwards, so next() below steps on to the document's end.
    if (!value(root, 0)) return failure();
    if (!next(YAML_DOCUMENT_END_EVENT)) return failure();
    if (!advance()) return failure();
    // After the single document only the end of the stream may follow. A second `---` section is
    // refused rather than ignored.
    if (event_.type != YAML_STREAM_END_EVENT) return file_error(file_, "more than one document");
    return root;
  }

 private:
  // Releases the event before it is overwritten, so anything needed from an event must be copied
  // out before the next call. When parsing fails, has_event_ becomes false and the destructor
  // leaves event_ alone.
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

  // Keeps the first reason and returns false, so a caller can write `return fail(...)`. Outer
  // levels only pass the false on.
  bool fail(std::string text) {
    if (fault_.empty()) fault_ = std::move(text);
    return false;
  }

  Error failure() const {
    if (!fault_.empty()) return file_error(file_, fault_);
    const char* problem = parser_.problem != nullptr ? parser_.problem : "unreadable";
    return file_error(file_, fmt::format("{} at line {}, column {}", problem, parser_.problem_mark.line + 1,
                                     parser_.problem_mark.column + 1));
  }

  // Reads the value starting at the current event; leaves its last event current.
  bool value(Value& out, std::size_t depth) {
    // The root is at depth 0, and keys, members and list items are each one deeper than what holds
    // them. Depth 16 is still read and 17 refused, which also bounds the recursion.
    if (depth > kMaxDepth) return fail("nested too deeply");
    switch (event_.type) {
      case YAML_SCALAR_EVENT: {
        const auto& scalar = event_.data.scalar;
        out.kind = Value::Kind::Scalar;
        out.scalar.assign(reinterpret_cast<const char*>(scalar.value), scalar.length);
        // A quoted or tagged scalar must not pass for null, a number or a flag; is_null(),
        // whole_number() and FieldReader::flag() all look at `plain`.
        out.plain = scalar.plain_implicit != 0 && scalar.tag == nullptr;
        return true;
      }
      case YAML_SEQUENCE_START_EVENT: return sequence(out, depth, true);
      case YAML_MAPPING_START_EVENT:
        out.kind = Value::Kind::Mapping;
        for (;;) {
          if (!advance()) return false;
          if (event_.type == YAML_MAPPING_END_EVENT) return true;
          Value key;
          // The key goes through value() like anything else, so a list or mapping used as a key is
          // read first and then refused by its kind.
          if (!value(key, depth + 1)) return false;
          if (key.kind != Value::Kind::Scalar) return fail("a key that is not text");
          if (!advance()) return false;
          // The member is added first and its value read straight into it. The reference stays
          // good meanwhile, because this mapping's `members` grows only in the next round.
          auto& member = out.members.emplace_back(std::move(key.scalar), Value{});
          // Only the top mapping's lists are dropped. An id list key with some other value, such
          // as null or a number, takes the usual way below, so that FieldReader::ids can judge it.
          // The depth passed is the one value() would have used.
          if (depth == 0 && skip_id_lists_ && is_id_list_key(member.first) &&
              event_.type == YAML_SEQUENCE_START_EVENT) {
            if (!sequence(member.second, depth + 1, false)) return false;
            continue;
          }
          if (!value(member.second, depth + 1)) return false;
        }
      // Only the reference to an anchor is refused; an anchor that nothing refers to is read past.
      case YAML_ALIAS_EVENT: return fail("aliases are not used in a summary");
      default: return fail("unexpected structure");
    }
  }

  static bool is_id_list_key(std::string_view key) {
    return key == "missing_doc_ids" || key == "failed_doc_ids" || key == "conflicting_doc_ids";
  }

  // Reads a sequence from its start event. Its texts are kept while every
  // item is text, or with `keep_texts` false dropped as they are read; an
  // item that is not text makes every later item a value (the list is then
  // no list of ids, and says so).
  bool sequence(Value& out, std::size_t depth, bool keep_texts) {
    if (depth > kMaxDepth) return fail("nested too deeply");
    out.kind = Value::Kind::Sequence;
    for (;;) {
      if (!advance()) return false;
      if (event_.type == YAML_SEQUENCE_END_EVENT) return true;
      Value item;
      if (!value(item, depth + 1)) return false;
      // Once `items` holds anything, a text may no longer go to `texts`, or the order of the list
      // would be lost and both vectors would be in use.
      if (out.items.empty() && item.is_text()) {
        if (keep_texts) out.texts.push_back(std::move(item.scalar));
        continue;
      }
      // Quoted, so that none of the texts reads as null.
      for (auto& text : out.texts) out.items.push_back(Value{Value::Kind::Scalar, std::move(text), false, {}, {}, {}});
      // The swap gives back the vector's memory as well as its strings, and leaves the loop above
      // nothing to move when later items arrive.
      std::vector<std::string>().swap(out.texts);
      out.items.push_back(std::move(item));
    }
  }

  // Opens each error text this reader gives, so both kinds of file can share it.
  std::string_view file_;
  bool skip_id_lists_ = false;
  yaml_parser_t parser_{};
  yaml_event_t event_{};
  bool has_event_ = false;
  // Why the text was refused, without the file's name; empty while nothing is wrong or when
  // libyaml found the fault.
  std::string fault_;
};


// Reads a whole number ("0" to UINT64_MAX, plain digits).
std::optional<std::uint64_t> whole_number(const Value& n) {
  // Quoted digits are text, not a number, and a sign, a point, an exponent or an underscore is
  // refused as well. Leading zeros are allowed here: 007 is 7.
  if (n.kind != Value::Kind::Scalar || !n.plain || n.scalar.empty() ||
      n.scalar.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (char c : n.scalar) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With
    // 1844674407370955161 read so far, a 5 gives exactly UINT64_MAX and passes; for a 6 the limit
    // is (UINT64_MAX - 6) / 10 = 1844674407370955160, so the number is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The members of one mapping of a list, by key; nullopt for anything else
// or a repeated key.
std::optional<std::map<std::string_view, const Value*>> members_of(const Value& item) {
  // The map holds views of the keys and pointers to the values inside `item`, so it is good only
  // as long as `item` lives unchanged.
  if (item.kind != Value::Kind::Mapping) return std::nullopt;
  std::map<std::string_view, const Value*> out;
  for (const auto& [key, value] : item.members) {
    if (!out.emplace(key, &value).second) return std::nullopt;
  }
  return out;
}

// Takes lower case only; a digest in capitals is refused by both readers.
bool is_sha256_hex(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

std::string stored_sha256(std::string_view bytes) { return sha256_hex(bytes); }

// The quick reader compares its input with this output byte for byte, so the keys and their order
// must match read_written_summary. If only one of the two changes, summary_as_written rejects what
// is written here and each summary goes through the slower event reader.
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
  // null says that the number of sent batches is not known, which differs from 0. The key itself
  // is always written, because read_counts requires it.
  if (s.sent_batches) {
    w.unsigned_integer(*s.sent_batches);
  } else {
    w.null();
  }
  w.key("feed_complete").boolean(s.feed_complete);
  // Worked out from the summary's own fields, not taken from stated_complete. A text that states
  // something else is therefore not reproduced, and the event reader handles it.
  w.key("complete").boolean(s.complete());
  w.key("attachments").unsigned_integer(s.attachments);
  w.key("attachment_bytes").unsigned_integer(s.attachment_bytes);
  w.key("attachment_stubs").unsigned_integer(s.attachment_stubs);
  // An unset mode is written as that of Content, so a summary read without the key gains it when
  // written again.
  w.key("attachment_mode").string(attachment_mode_word(s.attachment_mode.value_or(AttachmentMode::Content)));
  w.key("failed_doc_reasons").begin_sequence();
  for (const auto& f : s.failed_doc_reasons) {
    w.begin_mapping();
    w.key("id").string(f.id);
    w.key("reason").string(f.reason);
    w.end_mapping();
  }
  w.end_sequence();
  // Without a list the key is left out entirely; a list that is present but empty is still
  // written. The readers keep the two cases apart.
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
  const auto text_or_null = [&w](const char* key, const std::optional<std::string>& value) {
    w.key(key);
    if (value) {
      w.string(*value);
    } else {
      w.null();
    }
  };
  text_or_null("shard", s.shard);
  text_or_null("run_started", s.run_started);
  text_or_null("run_ended", s.run_ended);
  // The layer's keys are written all together or not at all, `incremental` first: both readers
  // take its presence as the sign that a layer follows.
  if (s.layer) {
    const LayerInfo& l = *s.layer;
    w.key("incremental").boolean(l.incremental);
    text_or_null("base", l.base);
    w.key("layer_folder").string(l.folder);
    w.key("since").string(l.since);
    text_or_null("last_seq", l.last_seq);
    w.key("deleted_docs").unsigned_integer(l.deleted_docs);
  }
  w.end_mapping();
  return w.take();
}

// Finds what stands before the layer's own folder in folder_key and puts it before the base. With
// folder_key "prod/db/2", folder "db/2" and base "db/1", the root is "prod" and the result
// "prod/db/1". Gives nullopt for a layer that is not incremental, a base or folder that is missing
// or no valid key, and a folder_key that does not end in the layer's folder.
std::optional<std::string> layer_base_key(std::string_view folder_key, const LayerInfo& layer) {
  if (!layer.incremental || !layer.base || layer.base->empty() || layer.folder.empty()) return std::nullopt;
  // Both are key paths, never path syntax: the store's own key rules decide.
  if (!ObjectKey::parse(*layer.base) || !ObjectKey::parse(layer.folder)) return std::nullopt;
  std::string_view root;
  // The folder stands at the top, so there is no root and the base is the whole key.
  if (folder_key == layer.folder) {
    // The character before the match must be a slash: "prod/xdb/2" ends in "db/2" too, but not as
    // whole path parts. The size test before it keeps the index from going below 0.
    root = {};
  } else if (folder_key.size() > layer.folder.size() && folder_key.ends_with(layer.folder) &&
             folder_key[folder_key.size() - layer.folder.size() - 1] == '/') {
    root = folder_key.substr(0, folder_key.size() - layer.folder.size() - 1);
  } else {
    return std::nullopt;
  }
  return root.empty() ? *layer.base : std::string(root) + "/" + *layer.base;
}

namespace {

// The top mapping's values by key, read with the first fault kept: the
// summary's reader names one fault, the first.
class FieldReader {
 public:
  // Keeps a reference to the map, whose pointers lead into the Value tree, so both must outlive
  // the reader.
  explicit FieldReader(const std::map<std::string, Value*>& fields) : fields_(fields) {}

  const std::string& fault() const { return fault_; }

  const Value* optional(const char* key) const {
    auto it = fields_.find(key);
    return it == fields_.end() ? nullptr : it->second;
  }
  /// The same, to move a list out of it: each key is read once.
  Value* taken(const char* key) {
    auto it = fields_.find(key);
    if (it == fields_.end() && fault_.empty()) fault_ = fmt::format("missing key {}", key);
    return it == fields_.end() ? nullptr : it->second;
  }
  const Value* required(const char* key) {
    const Value* n = optional(key);
    if (n == nullptr && fault_.empty()) fault_ = fmt::format("missing key {}", key);
    return n;
  }
  // Notes the fault and lets reading go on; later faults are dropped. Whoever uses this reader
  // must look at fault() at the end, as the fields may be half filled by then.
  void wrong(const char* key, const char* type) {
    if (fault_.empty()) fault_ = fmt::format("{} is not {}", key, type);
  }
  // A null pointer means the key is absent: the field keeps its value, and whether that is a fault
  // was settled by optional() or required(). count() works the same way.
  void text(const char* key, const Value* n, std::string& into) {
    if (n == nullptr) return;
    if (!n->is_text()) return wrong(key, "text");
    into = n->scalar;
  }
  void count(const char* key, const Value* n, std::uint64_t& into) {
    if (n == nullptr) return;
    const auto value = whole_number(*n);
    if (!value) return wrong(key, "a whole number");
    into = *value;
  }
  void flag(const char* key, bool& into) {
    const Value* n = required(key);
    if (n == nullptr) return;
    if (n->kind != Value::Kind::Scalar || !n->plain || (n->scalar != "true" && n->scalar != "false")) {
      return wrong(key, "true or false");
    }
    into = n->scalar == "true";
  }
  // The key must be present, but null is taken as an empty list. When the lists were skipped,
  // `texts` is empty and so is the result, though the counts beside them are still read.
  void ids(const char* key, std::vector<std::string>& into) {
    Value* n = taken(key);
    if (n == nullptr || n->is_null()) return;
    if (n->kind != Value::Kind::Sequence) return wrong(key, "a list");
    // `items` is filled only when some entry is not text, such as a null or a mapping, so this one
    // test covers the whole list.
    if (!n->items.empty()) return wrong(key, "a list of ids");
    into = std::move(n->texts);
  }

 private:
  const std::map<std::string, Value*>& fields_;
  std::string fault_;
};

// The order of these calls decides which fault is reported when a summary has several.
void read_counts(FieldReader& r, BackupSummary& out) {
  r.text("task_uuid", r.optional("task_uuid"), out.task_uuid);
  r.text("job_name", r.optional("job_name"), out.job_name);
  r.text("cluster_name", r.optional("cluster_name"), out.cluster_name);
  r.text("database_name", r.required("database_name"), out.database_name);
  r.count("received_batches", r.optional("received_batches"), out.received_batches);
  r.count("successful_batches", r.required("successful_batches"), out.successful_batches);
  r.count("partial_batches", r.required("partial_batches"), out.partial_batches);
  r.count("failed_batches", r.required("failed_batches"), out.failed_batches);
  r.count("total_docs", r.required("total_docs"), out.total_docs);
  r.count("saved_docs", r.required("saved_docs"), out.saved_docs);
  r.count("missing_docs", r.optional("missing_docs"), out.missing_docs);
  r.ids("missing_doc_ids", out.missing_doc_ids);
  r.count("failed_docs", r.optional("failed_docs"), out.failed_docs);
  r.ids("failed_doc_ids", out.failed_doc_ids);
  r.count("conflicting_docs", r.optional("conflicting_docs"), out.conflicting_docs);
  r.ids("conflicting_doc_ids", out.conflicting_doc_ids);
  // The key has to be there, but null leaves sent_batches unset. emplace() is reached only for a
  // value, so unknown does not turn into 0.
  if (const Value* sent = r.required("sent_batches"); sent != nullptr && !sent->is_null()) {
    r.count("sent_batches", sent, out.sent_batches.emplace());
  }
  r.flag("feed_complete", out.feed_complete);
  // Keeps what the file claims, apart from complete(), which is worked out from the other fields.
  r.flag("complete", out.stated_complete.emplace());
}

void read_attachment_keys(FieldReader& r, BackupSummary& out) {
  r.count("attachments", r.optional("attachments"), out.attachments);
  r.count("attachment_bytes", r.optional("attachment_bytes"), out.attachment_bytes);
  r.count("attachment_stubs", r.optional("attachment_stubs"), out.attachment_stubs);
  // An absent key must leave the mode unset, so that a summary that says nothing differs from one
  // that says "content".
  out.attachment_mode.reset();
  if (const Value* n = r.optional("attachment_mode"); n != nullptr) {
    std::string mode;
    r.text("attachment_mode", n, mode);
    if (mode == "content") {
      out.attachment_mode = AttachmentMode::Content;
    } else if (mode == "stubs") {
      out.attachment_mode = AttachmentMode::Stubs;
    } else {
      // Also reached when the value was no text at all and `mode` stayed empty; the fault text()
      // noted then comes first and stands.
      r.wrong("attachment_mode", "content or stubs");
    }
  }
}

void read_failure_reasons(FieldReader& r, BackupSummary& out) {
  const Value* n = r.optional("failed_doc_reasons");
  if (n == nullptr || n->is_null()) return;
  if (n->kind != Value::Kind::Sequence) r.wrong("failed_doc_reasons", "a list");
  // A list of nothing but texts leaves `items` empty, so the loop below would take it for an empty
  // list. read_objects needs the same test.
  if (!n->texts.empty()) return r.wrong("failed_doc_reasons", "a list of ids with reasons");
  for (const auto& item : n->items) {
    const auto m = members_of(item);
    if (!m || m->count("id") == 0 || m->count("reason") == 0 || !m->at("id")->is_text() ||
        !m->at("reason")->is_text()) {
      return r.wrong("failed_doc_reasons", "a list of ids with reasons");
    }
    out.failed_doc_reasons.push_back({m->at("id")->scalar, m->at("reason")->scalar});
  }
}

// One entry of `objects`, or nullopt when it is not one.
std::optional<StoredObject> stored_object(const Value& item) {
  const auto m = members_of(item);
  if (!m) return std::nullopt;
  const auto text = [&](std::string_view key) -> const std::string* {
    auto it = m->find(key);
    return it != m->end() && it->second->is_text() ? &it->second->scalar : nullptr;
  };
  const auto number = [&](std::string_view key) -> std::optional<std::uint64_t> {
    auto it = m->find(key);
    return it == m->end() ? std::nullopt : whole_number(*it->second);
  };
  const std::string* name = text("name");
  const std::string* sha256 = text("sha256");
  const auto docs = number("docs");
  const auto bytes = number("bytes");
  if (name == nullptr || sha256 == nullptr || !is_sha256_hex(*sha256) || !docs || !bytes) return std::nullopt;
  return StoredObject{*name, *docs, *bytes, *sha256};
}

void read_objects(FieldReader& r, BackupSummary& out) {
  const Value* n = r.optional("objects");
  if (n == nullptr) return;
  // Set as soon as the key exists, even with null or an empty list; only an absent key leaves
  // `objects` unset.
  auto& objects = out.objects.emplace();
  if (n->kind != Value::Kind::Sequence && !n->is_null()) r.wrong("objects", "a list");
  if (!n->texts.empty()) return r.wrong("objects", "a list of objects with name, docs, bytes and sha256");
  for (const auto& item : n->items) {
    auto object = stored_object(item);
    if (!object) return r.wrong("objects", "a list of objects with name, docs, bytes and sha256");
    objects.push_back(std::move(*object));
  }
}

void read_layer(FieldReader& r, BackupSummary& out) {
  // Without this key the summary has no layer, and the other layer keys are not looked at.
  if (r.optional("incremental") == nullptr) return;
  LayerInfo& layer = out.layer.emplace();
  r.flag("incremental", layer.incremental);
  if (const Value* n = r.optional("base"); n != nullptr && !n->is_null()) r.text("base", n, layer.base.emplace());
  r.text("layer_folder", r.required("layer_folder"), layer.folder);
  r.text("since", r.required("since"), layer.since);
  // Must be present but may be null, whereas `since` must be text.
  if (const Value* n = r.required("last_seq"); n != nullptr && !n->is_null()) {
    r.text("last_seq", n, layer.last_seq.emplace());
  }
  r.count("deleted_docs", r.optional("deleted_docs"), layer.deleted_docs);
  // A full layer may do without a base. An incremental one may not, for layer_base_key could not
  // find what it builds on.
  if (layer.incremental && !layer.base) r.wrong("base", "the folder of the layer this one continues");
}

// The top mapping's values by key. Every key is checked: a repeated key
// must not pass unseen.
Result<std::map<std::string, Value*>> top_fields(Value& root, std::string_view file) {
  if (root.kind != Value::Kind::Mapping) return file_error(file, "not a mapping");
  std::map<std::string, Value*> fields;
  for (auto& [key, value] : root.members) {
    if (!fields.emplace(key, &value).second) return file_error(file, fmt::format("key {} appears twice", key));
  }
  return fields;
}

}  // namespace

namespace summary_detail {

Result<BackupSummary> summary_from_events(std::string_view yaml, SummaryIdLists id_lists) {
  // The tree stays in `root` until the function returns, as `fields` and `r` only point into it.
  auto root = EventReader(yaml, kSummaryFile, id_lists == SummaryIdLists::Skip).document();
  if (!root) return std::move(root).error();
  auto fields = top_fields(*root, kSummaryFile);
  if (!fields) return std::move(fields).error();

  BackupSummary out;
  FieldReader r(*fields);
  read_counts(r, out);
  read_attachment_keys(r, out);
  read_failure_reasons(r, out);
  read_objects(r, out);
  // Appended keys: absent in older summaries, null when not known.
  for (const auto& [key, into] : {std::pair<const char*, std::optional<std::string>&>{"shard", out.shard},
                                  {"run_started", out.run_started},
                                  {"run_ended", out.run_ended}}) {
    const Value* n = r.optional(key);
    if (n == nullptr || n->is_null()) continue;
    // `into` is the field of `out` itself, since the pairs hold references; emplace() sets it to
    // an empty string for text() to fill.
    r.text(key, n, into.emplace());
  }
  read_layer(r, out);
  // One check after all the steps is enough, since a fault once noted stays. `out` is then dropped
  // whole, so no half-read summary gets out.
  if (!r.fault().empty()) return summary_error(r.fault());
  return out;
}

}  // namespace summary_detail

Result<BackupSummary> parse_backup_summary(std::string_view yaml, SummaryIdLists id_lists) {
  // Checked before any parsing, so the limit bounds the work of both readers.
  if (yaml.size() > kMaxSummaryBytes) {
    return summary_error(fmt::format("larger than {} bytes", kMaxSummaryBytes));
  }
  // nullopt from the quick path is no error, only a text it does not take. The event reader then
  // decides whether the text is valid and words any fault.
  if (auto written = summary_detail::summary_as_written(yaml, id_lists)) return std::move(*written);
  return summary_detail::summary_from_events(yaml, id_lists);
}

}  // namespace dravik

namespace dravik {

// As with summaries, chain_record_as_written compares its input with this output, so its keys and
// their order must be kept the same as these.
std::string chain_record_to_yaml(const ChainRecord& c) {
  YamlWriter w;
  w.begin_mapping();
  w.key("job_name").string(c.job_name);
  w.key("database_name").string(c.database_name);
  w.key("cluster_url").string(c.cluster_url);
  w.key("head").string(c.head);
  w.key("head_last_seq").string(c.head_last_seq);
  w.key("head_run_started").string(c.head_run_started);
  w.key("full_run_started").string(c.full_run_started);
  w.key("database_instance");
  if (c.database_instance) {
    w.string(*c.database_instance);
  } else {
    w.null();
  }
  w.end_mapping();
  return w.take();
}

Result<ChainRecord> parse_chain_record(std::string_view yaml) {
  if (yaml.size() > kMaxChainRecordBytes) {
    return file_error(kChainRecordFile, fmt::format("larger than {} bytes", kMaxChainRecordBytes));
  }
  if (auto written = summary_detail::chain_record_as_written(yaml)) return std::move(*written);
  return summary_detail::chain_record_from_events(yaml);
}

Result<ChainRecord> summary_detail::chain_record_from_events(std::string_view yaml) {
  auto root = EventReader(yaml, kChainRecordFile).document();
  if (!root) return std::move(root).error();
  auto fields = top_fields(*root, kChainRecordFile);
  if (!fields) return std::move(fields).error();
  ChainRecord out;
  FieldReader r(*fields);
  for (const auto& [key, into] : {std::pair<const char*, std::string&>{"job_name", out.job_name},
                                  {"database_name", out.database_name},
                                  {"cluster_url", out.cluster_url},
                                  {"head", out.head},
                                  {"head_last_seq", out.head_last_seq},
                                  {"head_run_started", out.head_run_started},
                                  {"full_run_started", out.full_run_started}}) {
    // All the keys in this list must be present and be text; only database_instance may be absent
    // or null.
    r.text(key, r.required(key), into);
  }
  if (const Value* n = r.optional("database_instance"); n != nullptr && !n->is_null()) {
    r.text("database_instance", n, out.database_instance.emplace());
  }
  if (!r.fault().empty()) return file_error(kChainRecordFile, r.fault());
  return out;
}

}  // namespace dravik

namespace dravik {
namespace {

// Printable ASCII and line ends only: libyaml reads every such byte as
// itself, so a text of them that the writer gives again needs none of the
// character checks the event reader makes on others.
bool printable_ascii_lines(std::string_view text) {
  for (const char c : text) {
    if ((c < 0x20 || c > 0x7E) && c != '\n') return false;
  }
  return true;
}

// A scalar as YamlWriter writes it, plain or double-quoted with the
// escapes it uses; false for anything else.
bool unquote(std::string_view raw, std::string& out) {
  out.clear();
  // Unquoted text is taken as it stands, even where YAML would read it otherwise; the comparison
  // with the rewritten text settles that.
  if (raw.empty() || raw.front() != '"') {
    out.assign(raw);
    return true;
  }
  if (raw.size() < 2 || raw.back() != '"') return false;
  raw = raw.substr(1, raw.size() - 2);
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    // The outer quotes are off by now, so a bare quote inside would have ended the scalar early.
    if (c == '"') return false;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    // A backslash just before the closing quote, as in "abc\", escapes nothing that is left.
    if (++i == raw.size()) return false;
    switch (raw[i]) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case '0': out.push_back('\0'); break;
      case 'x': {
        unsigned value = 0;
        // `i` stands on the x, so the letter and two digits need three characters from here.
        if (raw.size() - i < 3) return false;
        const auto [end, ec] = std::from_chars(raw.data() + i + 1, raw.data() + i + 3, value, 16);
        // from_chars stops quietly at the first character that is no hex digit: for "1g" it gives
        // 1 without an error, and only the end pointer shows that a digit is missing.
        if (ec != std::errc() || end != raw.data() + i + 3) return false;
        out.push_back(static_cast<char>(value));
        i += 2;
        break;
      }
      case 'u': {
        // The writer's line breaks and byte order mark beyond ASCII; a
        // surrogate is no character of its own.
        unsigned value = 0;
        if (raw.size() - i < 5) return false;
        const auto [end, ec] = std::from_chars(raw.data() + i + 1, raw.data() + i + 5, value, 16);
        if (ec != std::errc() || end != raw.data() + i + 5 || (value >= 0xD800 && value <= 0xDFFF)) return false;
        append_utf8(out, value);
        i += 4;
        break;
      }
      default: return false;
    }
  }
  return true;
}

// The lines of a text laid out as YamlWriter writes the files read here:
// the top mapping's keys one per line in the writer's order, a list under a
// key at the key's column ("[]" when empty), a list's mappings indented by
// two. It only takes the text apart; whether the text is the writer's is
// settled by writing what was read again.
class WrittenLines {
 public:
  explicit WrittenLines(std::string_view text) : rest_(text) {}

  bool at_end() const { return rest_.empty(); }
  /// Whether the next line is `key`'s.
  bool next_is(std::string_view key) const {
    // The colon is part of the test, so that a longer key that merely begins with `key` does not
    // match.
    return rest_.starts_with(key) && rest_.substr(key.size()).starts_with(':');
  }
  /// Whether the next line is a list's next item.
  bool item_follows() const { return rest_.starts_with("- "); }

  /// "<lead><key>: <scalar>\n": the scalar as written.
  bool raw(std::string_view lead, std::string_view key, std::string_view& out) {
    if (!take(lead) || !take(key) || !take(": ")) return false;
    return line(out);
  }
  bool text(std::string_view key, std::string& out, std::string_view lead = {}) {
    std::string_view r;
    return raw(lead, key, r) && unquote(r, out);
  }
  bool text_or_null(std::string_view key, std::optional<std::string>& out) {
    std::string_view r;
    if (!raw({}, key, r)) return false;
    // Compared before unquoting, so only the bare word is null; a quoted "null" goes on as text.
    if (r == "null") {
      out.reset();
      return true;
    }
    return unquote(r, out.emplace());
  }
  bool count(std::string_view key, std::uint64_t& out, std::string_view lead = {}) {
    std::string_view r;
    if (!raw(lead, key, r) || r.empty()) return false;
    const auto [end, ec] = std::from_chars(r.data(), r.data() + r.size(), out);
    // The whole scalar must be digits: "12x" gives 12 but stops short of the end. A number beyond
    // 64 bits sets `ec`.
    return ec == std::errc() && end == r.data() + r.size();
  }
  bool count_or_null(std::string_view key, std::optional<std::uint64_t>& out) {
    // Looks ahead for null without taking anything, since count() has to find the key still there.
    if (rest_.starts_with(key) && rest_.substr(key.size()).starts_with(": null\n")) {
      rest_.remove_prefix(key.size() + std::string_view(": null\n").size());
      out.reset();
      return true;
    }
    return count(key, out.emplace());
  }
  bool flag(std::string_view key, bool& out) {
    std::string_view r;
    if (!raw({}, key, r) || (r != "true" && r != "false")) return false;
    out = r == "true";
    return true;
  }
  /// "<key>: []\n" (`empty`), or "<key>:\n" before the list's first item.
  bool list(std::string_view key, bool& empty) {
    const std::string_view before = rest_;
    // For a list with items, take(key) succeeds before the second take() fails, so the start is
    // put back before the other form is tried.
    empty = take(key) && take(": []\n");
    if (empty) return true;
    rest_ = before;
    // A key with nothing after it and no item below is refused here: the writer gives "[]" for an
    // empty list.
    return take(key) && take(":\n") && item_follows();
  }
  /// "- <scalar>\n".
  bool item(std::string& out) {
    std::string_view r;
    return take("- ") && line(r) && unquote(r, out);
  }

 private:
  bool take(std::string_view s) {
    if (!rest_.starts_with(s)) return false;
    rest_.remove_prefix(s.size());
    return true;
  }
  bool line(std::string_view& out) {
    const auto end = rest_.find('\n');
    // A last line without its line end is refused.
    if (end == std::string_view::npos) return false;
    out = rest_.substr(0, end);
    rest_.remove_prefix(end + 1);
    return true;
  }

  std::string_view rest_;
};

bool read_ids(WrittenLines& in, std::string_view key, std::vector<std::string>& into, SummaryIdLists id_lists) {
  bool empty = false;
  if (!in.list(key, empty)) return false;
  if (empty) return true;
  // The event reader drops the ids as it checks them; here they would take memory.
  if (id_lists == SummaryIdLists::Skip) return false;
  while (in.item_follows()) {
    if (!in.item(into.emplace_back())) return false;
  }
  return true;
}

// Takes the keys in exactly the order summary_to_yaml writes them. Each call consumes its line, so
// the order inside the conditions is the order of the file, and a key missing, added or moved
// makes the result false.
bool read_written_summary(WrittenLines& in, BackupSummary& s, SummaryIdLists id_lists) {
  if (!in.text("task_uuid", s.task_uuid) || !in.text("job_name", s.job_name) ||
      !in.text("cluster_name", s.cluster_name) || !in.text("database_name", s.database_name) ||
      !in.count("received_batches", s.received_batches) || !in.count("successful_batches", s.successful_batches) ||
      !in.count("partial_batches", s.partial_batches) || !in.count("failed_batches", s.failed_batches) ||
      !in.count("total_docs", s.total_docs) || !in.count("saved_docs", s.saved_docs) ||
      !in.count("missing_docs", s.missing_docs) || !read_ids(in, "missing_doc_ids", s.missing_doc_ids, id_lists) ||
      !in.count("failed_docs", s.failed_docs) || !read_ids(in, "failed_doc_ids", s.failed_doc_ids, id_lists) ||
      !in.count("conflicting_docs", s.conflicting_docs) ||
      !read_ids(in, "conflicting_doc_ids", s.conflicting_doc_ids, id_lists) ||
      !in.count_or_null("sent_batches", s.sent_batches) || !in.flag("feed_complete", s.feed_complete) ||
      !in.flag("complete", s.stated_complete.emplace()) || !in.count("attachments", s.attachments) ||
      !in.count("attachment_bytes", s.attachment_bytes) || !in.count("attachment_stubs", s.attachment_stubs)) {
    return false;
  }
  std::string mode;
  if (!in.text("attachment_mode", mode) || (mode != "content" && mode != "stubs")) return false;
  s.attachment_mode = mode == "stubs" ? AttachmentMode::Stubs : AttachmentMode::Content;
  bool empty = false;
  if (!in.list("failed_doc_reasons", empty)) return false;
  while (!empty && in.item_follows()) {
    FailedDoc& f = s.failed_doc_reasons.emplace_back();
    if (!in.text("id", f.id, "- ") || !in.text("reason", f.reason, "  ")) return false;
  }
  // Optional, as in the writer: when the next line is another key, `objects` stays unset and
  // reading goes on with `shard`.
  if (in.next_is("objects")) {
    auto& objects = s.objects.emplace();
    if (!in.list("objects", empty)) return false;
    while (!empty && in.item_follows()) {
      StoredObject& o = objects.emplace_back();
      if (!in.text("name", o.name, "- ") || !in.count("docs", o.docs, "  ") || !in.count("bytes", o.bytes, "  ") ||
          !in.text("sha256", o.sha256, "  ") || !is_sha256_hex(o.sha256)) {
        return false;
      }
    }
  }
  if (!in.text_or_null("shard", s.shard) || !in.text_or_null("run_started", s.run_started) ||
      !in.text_or_null("run_ended", s.run_ended)) {
    return false;
  }
  if (in.next_is("incremental")) {
    LayerInfo& l = s.layer.emplace();
    // The last test keeps read_layer's rule that an incremental layer needs a base. Failing here
    // leaves the error text to the event reader.
    if (!in.flag("incremental", l.incremental) || !in.text_or_null("base", l.base) ||
        !in.text("layer_folder", l.folder) || !in.text("since", l.since) || !in.text_or_null("last_seq", l.last_seq) ||
        !in.count("deleted_docs", l.deleted_docs) || (l.incremental && !l.base)) {
      return false;
    }
  } else {
    s.layer.reset();
  }
  // Anything left after the last known key means that the text holds more than was read.
  return in.at_end();
}

}  // namespace

// What is read here is what the event reader would read: the text is the
// writer's for exactly these values, and whatever the writer writes the
// event reader reads back as it was (the unit tests hold the two to that).
std::optional<BackupSummary> summary_detail::summary_as_written(std::string_view yaml, SummaryIdLists id_lists) {
  if (yaml.size() > kMaxAsWrittenBytes || !printable_ascii_lines(yaml)) return std::nullopt;
  WrittenLines in(yaml);
  BackupSummary s;
  // Writing it again catches what the line reader lets through. A count written as 007 is read as
  // 7 and comes out as 7, so the texts differ and the event reader takes over. The same happens
  // when the stated `complete` is not what complete() gives.
  if (!read_written_summary(in, s, id_lists) || summary_to_yaml(s) != yaml) return std::nullopt;
  return s;
}

std::optional<ChainRecord> summary_detail::chain_record_as_written(std::string_view yaml) {
  if (yaml.size() > kMaxAsWrittenBytes || !printable_ascii_lines(yaml)) return std::nullopt;
  WrittenLines in(yaml);
  ChainRecord c;
  if (!in.text("job_name", c.job_name) || !in.text("database_name", c.database_name) ||
      !in.text("cluster_url", c.cluster_url) || !in.text("head", c.head) ||
      !in.text("head_last_seq", c.head_last_seq) || !in.text("head_run_started", c.head_run_started) ||
      !in.text("full_run_started", c.full_run_started) || !in.text_or_null("database_instance", c.database_instance) ||
      !in.at_end() || chain_record_to_yaml(c) != yaml) {
    return std::nullopt;
  }
  return c;
}

}  // namespace dravik
