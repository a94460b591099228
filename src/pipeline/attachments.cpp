#include "pipeline/attachments.h"

#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "format/backup_object.h"
#include "util/base64.h"
#include "util/json_scan.h"
#include "util/json_writer.h"

namespace dravik {

namespace {

// The answers read here were written by JsonWriter: valid and compact, so
// values are found by following strings and brackets alone. (The reader of
// raw answers in bulk_get.cpp must also cope with white space and faults.)

constexpr std::size_t kNone = std::string_view::npos;

// Returns the position just past the value that starts at i, or kNone when it is cut off. Bracket
// kinds are counted together, which suffices for valid input: in {"a":[1]} the depth goes 1, 2, 1,
// 0 and the result is 9.
std::size_t value_end(std::string_view s, std::size_t i) {
  if (i >= s.size()) return kNone;
  if (s[i] == '"') return json_string_end(s, i);
  if (s[i] == '{' || s[i] == '[') {
    std::size_t depth = 0;
    for (; i < s.size(); ++i) {
      const char c = s[i];
      if (c == '"') {
        i = json_string_end(s, i);
        if (i == kNone) return kNone;
        // The loop's ++i then lands on the character after the closing quote, so brackets inside
        // strings are never counted.
        --i;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return kNone;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

Error not_stored_form() { return Error::invalid_data("attachments: the answer is not in its stored form"); }

// Where the `results` list lies in a stored answer: [begin, end) from its
// "[" to after its "]"; nullopt when there is none.
Result<std::optional<std::pair<std::size_t, std::size_t>>> results_list(std::string_view s) {
  using Found = std::optional<std::pair<std::size_t, std::size_t>>;
  if (s.empty() || s[0] != '{') return Found();
  std::size_t i = 1;
  while (i < s.size() && s[i] != '}') {
    const std::size_t key_end = json_string_end(s, i);
    if (key_end == kNone || key_end >= s.size() || s[key_end] != ':') return not_stored_form();
    // The key keeps its quotes, which is why it is compared with a quoted name. Nested keys named
    // results are not seen, because each value is skipped whole.
    const std::string_view key = s.substr(i, key_end - i);
    i = key_end + 1;
    const std::size_t end = value_end(s, i);
    if (end == kNone) return not_stored_form();
    if (key == "\"results\"" && s[i] == '[') return Found(std::make_pair(i, end));
    i = end;
    if (i < s.size() && s[i] == ',') ++i;
  }
  return Found();
}

// Calls `f(begin, end)` for each entry of the list [begin, end).
template <class F>
Status for_each_entry(std::string_view s, std::pair<std::size_t, std::size_t> list, F&& f) {
  std::size_t i = list.first + 1;
  while (i < list.second && s[i] != ']') {
    const std::size_t end = value_end(s, i);
    if (end == kNone || end > list.second) return not_stored_form();
    Status done = f(i, end);
    if (!done.ok()) return done;
    i = end;
    if (s[i] == ',') ++i;
  }
  return Status();
}


// Entries are parsed in place: the string holds padding beyond its end, so
// the parser may read past an entry. simdjson refuses numbers beyond a
// double, which a stored answer keeps as text: such an entry is read with
// the slower reader that keeps them (nullopt element, `slow` set).
struct ParsedEntry {
  // Set when simdjson took the entry, and then slow is unused. The element points into the parser,
  // so it is valid only until that parser's next parse.
  std::optional<simdjson::dom::element> fast;
  nlohmann::json slow;
};

Result<ParsedEntry> parse_entry(simdjson::dom::parser& parser, std::string_view s, std::size_t begin,
                                std::size_t end) {
  ParsedEntry out;
  simdjson::dom::element e;
  // With false, simdjson does not copy the entry to add padding, so the string must have gone
  // through make_room_for_parsing() first.
  const auto err = parser.parse(s.data() + begin, end - begin, false).get(e);
  if (err == simdjson::SUCCESS) {
    out.fast = e;
    return out;
  }
  // Any simdjson error leads here, not only a large number; an entry is reported invalid only if
  // this reader refuses it too.
  auto slow = parse_json_keeping_numbers(s.substr(begin, end - begin), kMaxEntryDepth);
  if (!slow) return not_stored_form();
  out.slow = std::move(*slow);
  return out;
}

// Grows the capacity only, not the text. The buffer may move, so this has to come before a view of
// the string is taken.
void make_room_for_parsing(std::string& s) { s.reserve(s.size() + simdjson::SIMDJSON_PADDING); }

// What one stored revision holds of attachments, read the same way from
// either parse.
struct RevisionAttachments {
  std::string_view id;
  std::string_view rev;
  std::uint64_t stubs = 0;
  std::uint64_t with_content = 0;
  std::uint64_t content_bytes = 0;
};

std::optional<std::string_view> string_member(simdjson::dom::element obj, std::string_view key) {
  std::string_view v;
  if (obj.at_key(key).get_string().get(v) != simdjson::SUCCESS) return std::nullopt;
  return v;
}

std::optional<std::string_view> json_string_member(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return std::string_view(it->get_ref<const std::string&>());
}

RevisionAttachments attachments_in(simdjson::dom::element revision) {
  RevisionAttachments r;
  r.id = string_member(revision, "_id").value_or("");
  r.rev = string_member(revision, "_rev").value_or("");
  simdjson::dom::object atts;
  if (revision.at_key("_attachments").get_object().get(atts) != simdjson::SUCCESS) return r;
  for (auto [name, a] : atts) {
    (void)name;
    if (auto data = string_member(a, "data")) {
      ++r.with_content;
      r.content_bytes += base64_decoded_size(*data);
    } else {
      ++r.stubs;
    }
  }
  return r;
}

// Must count just as the simdjson overload does, because the merge can find stubs with that one
// and picks the revisions to replace with this one.
RevisionAttachments attachments_in(const nlohmann::json& revision) {
  RevisionAttachments r;
  r.id = json_string_member(revision, "_id").value_or("");
  r.rev = json_string_member(revision, "_rev").value_or("");
  auto atts = revision.find("_attachments");
  if (atts == revision.end() || !atts->is_object()) return r;
  for (const auto& [name, a] : atts->items()) {
    (void)name;
    if (auto data = json_string_member(a, "data")) {
      ++r.with_content;
      r.content_bytes += base64_decoded_size(*data);
    } else {
      ++r.stubs;
    }
  }
  return r;
}

// Calls `f(RevisionAttachments)` for each stored ("ok") revision of an entry.
template <class F>
void for_each_revision(const ParsedEntry& entry, F&& f) {
  if (entry.fast) {
    simdjson::dom::array docs;
    if (entry.fast->at_key("docs").get_array().get(docs) != simdjson::SUCCESS) return;
    for (simdjson::dom::element doc : docs) {
      simdjson::dom::element ok;
      if (doc.at_key("ok").get(ok) == simdjson::SUCCESS && ok.is_object()) f(attachments_in(ok));
    }
    return;
  }
  if (!entry.slow.is_object()) return;
  auto docs = entry.slow.find("docs");
  if (docs == entry.slow.end() || !docs->is_array()) return;
  for (const auto& doc : *docs) {
    if (!doc.is_object()) continue;
    auto ok = doc.find("ok");
    if (ok != doc.end() && ok->is_object()) f(attachments_in(*ok));
  }
}

// The zero byte keeps the parts apart: without it, id "a" with rev "1-b" and id "a1" with rev "-b"
// would share the key "a1-b".
std::string revision_key(std::string_view id, std::string_view rev) {
  std::string key(id);
  key.push_back('\0');
  key.append(rev);
  return key;
}

bool has_stub(const nlohmann::json& revision) { return attachments_in(revision).stubs > 0; }

// `fetched` (the revision with content) with `length` added to each
// attachment that lacks it: the stub's, or else the decoded size of `data`.
void add_lengths(nlohmann::json& fetched, const nlohmann::json& stub) {
  auto atts = fetched.find("_attachments");
  if (atts == fetched.end() || !atts->is_object()) return;
  const auto stub_atts = stub.find("_attachments");
  for (auto& [name, att] : atts->items()) {
    if (!att.is_object() || att.contains("length")) continue;
    if (stub_atts != stub.end() && stub_atts->is_object()) {
      auto s = stub_atts->find(name);
      if (s != stub_atts->end() && s->is_object()) {
        auto length = s->find("length");
        if (length != s->end() && length->is_number()) {
          att["length"] = *length;
          continue;
        }
      }
    }
    // Every attachment has data by now, as only revisions without stubs are kept as replacements.
    att["length"] = base64_decoded_size(json_string_member(att, "data").value_or(""));
  }
}

}  // namespace

Result<AttachmentScan> scan_attachments(std::string& content, WorkerScratch& scratch) {
  AttachmentScan scan;
  make_room_for_parsing(content);
  const std::string_view s = content;
  auto list = results_list(s);
  if (!list) return std::move(list).error();
  if (!*list) return scan;
  Status walked = for_each_entry(s, **list, [&](std::size_t begin, std::size_t end) -> Status {
    auto entry = parse_entry(scratch.parser, s, begin, end);
    if (!entry) return std::move(entry).error();
    for_each_revision(*entry, [&](const RevisionAttachments& r) {
      scan.stubs += r.stubs;
      scan.with_content += r.with_content;
      scan.content_bytes += r.content_bytes;
      // One record per revision, however many stubs it has. The strings are copied because the
      // views end with the next entry's parse.
      if (r.stubs > 0) scan.stub_revisions.push_back(DocRev{std::string(r.id), std::string(r.rev)});
    });
    return Status();
  });
  if (!walked.ok()) return std::move(walked).error();
  return scan;
}

namespace {

// Each revision as compact text, parsed again only when it replaces a stub
// revision: trees of a whole answer's revisions cost tens of bytes per value
// of their text, a tree of one at a time costs one document's.
using Replacements = std::unordered_map<std::string, std::string>;

// The revisions of `answer` (a stored answer) that came back whole, by id
// and revision. They are read with the generic reader, which keeps every
// number as stored, and written back as the stored form has them.
Result<Replacements> whole_revisions(std::string_view answer, WorkerScratch& scratch) {
  Replacements replacements;
  auto list = results_list(answer);
  if (!list) return std::move(list).error();
  if (!*list) return replacements;
  Status walked = for_each_entry(answer, **list, [&](std::size_t begin, std::size_t end) -> Status {
    auto entry = parse_json_keeping_numbers(answer.substr(begin, end - begin), kMaxEntryDepth);
    if (!entry) return not_stored_form();
    auto docs = entry->find("docs");
    if (!entry->is_object() || docs == entry->end() || !docs->is_array()) return Status();
    for (auto& doc : *docs) {
      if (!doc.is_object() || !doc.contains("ok") || !doc["ok"].is_object()) continue;
      nlohmann::json& ok = doc["ok"];
      auto id = json_string_member(ok, "_id");
      auto rev = json_string_member(ok, "_rev");
      if (!id || !rev || has_stub(ok)) continue;
      std::string key = revision_key(*id, *rev);
      std::string text;
      scratch.writer.write(ok, text);
      replacements.insert_or_assign(std::move(key), std::move(text));
    }
    return Status();
  });
  if (!walked.ok()) return std::move(walked).error();
  return replacements;
}

// What one written entry stores, so that entries dropped later for a failed
// id leave the counts too.
struct Counted {
  std::optional<std::string> id;
  std::uint64_t attachments = 0;
  std::uint64_t bytes = 0;
};

// The stored answer with each revision that has stubs replaced, before the
// entries of failed ids are dropped.
struct MergedText {
  std::string out;
  std::vector<Counted> counted;
  std::unordered_set<std::string> failed_ids;
};

// One entry whose revisions have stubs, written again with their
// replacements; `failed_id` set (and nothing written) when a revision has
// none.
Status rewrite_entry_with_content(std::string_view entry_text, const Replacements& replacements,
                                  WorkerScratch& scratch, std::string& out, Counted& counted,
                                  std::optional<std::string>& failed_id) {
  auto entry = parse_json_keeping_numbers(entry_text, kMaxEntryDepth);
  if (!entry || !entry->is_object()) return not_stored_form();
  for (auto& doc : (*entry)["docs"]) {
    if (!doc.is_object() || !doc.contains("ok") || !doc["ok"].is_object() || !has_stub(doc["ok"])) continue;
    nlohmann::json& ok = doc["ok"];
    const auto id = json_string_member(ok, "_id");
    const auto rev = json_string_member(ok, "_rev");
    auto found = id && rev ? replacements.find(revision_key(*id, *rev)) : replacements.end();
    if (found == replacements.end()) {
      failed_id = std::string(json_string_member(*entry, "id").value_or(id.value_or("")));
      return Status();
    }
    auto replacement = parse_json_keeping_numbers(found->second, kMaxEntryDepth);
    if (!replacement) return not_stored_form();
    add_lengths(*replacement, ok);
    ok = std::move(*replacement);
  }
  if (const auto id = json_string_member(*entry, "id")) counted.id = std::string(*id);
  for (const auto& doc : (*entry)["docs"]) {
    if (!doc.is_object() || !doc.contains("ok")) continue;
    const RevisionAttachments r = attachments_in(doc["ok"]);
    counted.attachments += r.with_content;
    counted.bytes += r.content_bytes;
  }
  scratch.writer.write(*entry, out);
  return Status();
}

// Writes `content`'s entries into a new answer: those without stubs byte
// for byte, the others with their revisions replaced. Nullopt when the
// answer has no `results` list.
Result<std::optional<MergedText>> merge_entries(std::string& content, const Replacements& replacements,
                                                WorkerScratch& scratch, MergedAttachments& merged) {
  make_room_for_parsing(content);
  const std::string_view s = content;
  auto list = results_list(s);
  if (!list) return std::move(list).error();
  if (!*list) return std::optional<MergedText>();
  const auto [list_begin, list_end] = **list;
  MergedText m;
  m.out.reserve(content.size());
  m.out.append(s.substr(0, list_begin + 1));
  bool first = true;
  Status walked = for_each_entry(s, **list, [&](std::size_t begin, std::size_t end) -> Status {
    auto parsed = parse_entry(scratch.parser, s, begin, end);
    if (!parsed) return std::move(parsed).error();
    bool stubs = false;
    Counted c;
    for_each_revision(*parsed, [&](const RevisionAttachments& r) {
      stubs = stubs || r.stubs > 0;
      c.attachments += r.with_content;
      c.bytes += r.content_bytes;
    });
    const std::string_view text = s.substr(begin, end - begin);
    if (!stubs) {
      const auto id = parsed->fast ? string_member(*parsed->fast, "id") : json_string_member(parsed->slow, "id");
      if (id) c.id = std::string(*id);
      m.counted.push_back(std::move(c));
      if (!first) m.out.push_back(',');
      first = false;
      m.out.append(text);
      return Status();
    }
    std::string written;
    Counted rewritten;
    std::optional<std::string> failed_id;
    Status done = rewrite_entry_with_content(text, replacements, scratch, written, rewritten, failed_id);
    if (!done.ok()) return done;
    if (failed_id) {
      if (m.failed_ids.insert(*failed_id).second) merged.failed.push_back(FailedDoc{*failed_id, kAttachmentContentMissing});
      return Status();
    }
    m.counted.push_back(std::move(rewritten));
    if (!first) m.out.push_back(',');
    first = false;
    m.out.append(written);
    return Status();
  });
  if (!walked.ok()) return std::move(walked).error();
  m.out.append(s.substr(list_end - 1));
  return std::optional<MergedText>(std::move(m));
}

// `out` without any entry of a failed id, so that no revision of it is
// stored while it is reported failed.
Result<std::string> without_failed_entries(std::string& out, const std::unordered_set<std::string>& failed_ids,
                                           WorkerScratch& scratch) {
  std::string kept;
  kept.reserve(out.size());
  make_room_for_parsing(out);
  const std::string_view o = out;
  auto out_list = results_list(o);
  if (!out_list) return std::move(out_list).error();
  kept.append(o.substr(0, (*out_list)->first + 1));
  bool first_kept = true;
  Status filtered = for_each_entry(o, **out_list, [&](std::size_t begin, std::size_t end) -> Status {
    auto entry = parse_entry(scratch.parser, o, begin, end);
    if (!entry) return std::move(entry).error();
    const auto id = entry->fast ? string_member(*entry->fast, "id") : json_string_member(entry->slow, "id");
    if (id && failed_ids.count(std::string(*id)) != 0) return Status();
    if (!first_kept) kept.push_back(',');
    first_kept = false;
    kept.append(o.substr(begin, end - begin));
    return Status();
  });
  if (!filtered.ok()) return std::move(filtered).error();
  kept.append(o.substr((*out_list)->second - 1));
  return kept;
}

}  // namespace

Result<MergedAttachments> merge_attachment_content(std::string& content, std::string& with_content,
                                                   std::span<const DocRev> asked, WorkerScratch& scratch) {
  auto fetched = read_bulk_get_response(with_content, asked, scratch);
  if (!fetched) return std::move(fetched).error();
  auto replacements = whole_revisions(fetched->content, scratch);
  if (!replacements) return std::move(replacements).error();
  std::string().swap(fetched->content);

  MergedAttachments merged;
  auto text = merge_entries(content, *replacements, scratch, merged);
  if (!text) return std::move(text).error();
  if (!*text) return merged;
  MergedText& m = **text;
  if (!m.failed_ids.empty()) {
    auto kept = without_failed_entries(m.out, m.failed_ids, scratch);
    if (!kept) return std::move(kept).error();
    m.out = std::move(*kept);
  }
  for (const auto& c : m.counted) {
    if (c.id && m.failed_ids.count(*c.id) != 0) continue;
    merged.attachments += c.attachments;
    merged.bytes += c.bytes;
  }
  content = std::move(m.out);
  return merged;
}

}  // namespace dravik
