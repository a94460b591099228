#include "pipeline/attachments.h"

#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "util/base64.h"

namespace dravik {

namespace {

// The answers read here were written by JsonWriter: valid and compact, so
// values are found by following strings and brackets alone. (The reader of
// raw answers in bulk_get.cpp must also cope with white space and faults.)

constexpr std::size_t kNone = std::string_view::npos;

std::size_t string_end(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return kNone;
}

std::size_t value_end(std::string_view s, std::size_t i) {
  if (i >= s.size()) return kNone;
  if (s[i] == '"') return string_end(s, i);
  if (s[i] == '{' || s[i] == '[') {
    std::size_t depth = 0;
    for (; i < s.size(); ++i) {
      const char c = s[i];
      if (c == '"') {
        i = string_end(s, i);
        if (i == kNone) return kNone;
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
    const std::size_t key_end = string_end(s, i);
    if (key_end == kNone || key_end >= s.size() || s[key_end] != ':') return not_stored_form();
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
// the parser may read past an entry.
Result<simdjson::dom::element> parse_entry(simdjson::dom::parser& parser, std::string_view s, std::size_t begin,
                                           std::size_t end) {
  simdjson::dom::element e;
  if (parser.parse(s.data() + begin, end - begin, false).get(e) != simdjson::SUCCESS) return not_stored_form();
  return e;
}

void make_room_for_parsing(std::string& s) { s.reserve(s.size() + simdjson::SIMDJSON_PADDING); }

std::optional<std::string_view> string_member(simdjson::dom::element obj, std::string_view key) {
  std::string_view v;
  if (obj.at_key(key).get_string().get(v) != simdjson::SUCCESS) return std::nullopt;
  return v;
}

bool has_data(simdjson::dom::element attachment) {
  return string_member(attachment, "data").has_value();
}

// The stored revisions ("ok" objects) of one entry.
template <class F>
void for_each_revision(simdjson::dom::element entry, F&& f) {
  simdjson::dom::array docs;
  if (entry.at_key("docs").get_array().get(docs) != simdjson::SUCCESS) return;
  for (simdjson::dom::element doc : docs) {
    simdjson::dom::element ok;
    if (doc.at_key("ok").get(ok) == simdjson::SUCCESS && ok.is_object()) f(ok);
  }
}

simdjson::dom::object attachments_of(simdjson::dom::element revision, bool& present) {
  simdjson::dom::object atts;
  present = revision.at_key("_attachments").get_object().get(atts) == simdjson::SUCCESS;
  return atts;
}

bool has_stub(simdjson::dom::element revision) {
  bool present = false;
  auto atts = attachments_of(revision, present);
  if (!present) return false;
  for (auto [name, a] : atts) {
    (void)name;
    if (!has_data(a)) return true;
  }
  return false;
}

std::string revision_key(std::string_view id, std::string_view rev) {
  std::string key(id);
  key.push_back('\0');
  key.append(rev);
  return key;
}

// Writes `fetched` (the revision with content) with `length` added to each
// attachment that lacks it: the stub's, or else the decoded size of `data`.
void write_merged_revision(simdjson::dom::object fetched, simdjson::dom::element stub, JsonWriter& writer,
                           std::string& out) {
  bool stub_atts_present = false;
  auto stub_atts = attachments_of(stub, stub_atts_present);
  out.push_back('{');
  bool first = true;
  for (auto [key, value] : fetched) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(key, out);
    out.push_back(':');
    simdjson::dom::object atts;
    if (key != "_attachments" || value.get_object().get(atts) != simdjson::SUCCESS) {
      writer.write(value, out);
      continue;
    }
    out.push_back('{');
    bool first_att = true;
    for (auto [name, att] : atts) {
      if (!first_att) out.push_back(',');
      first_att = false;
      append_json_string(name, out);
      out.push_back(':');
      simdjson::dom::object fields;
      if (att.get_object().get(fields) != simdjson::SUCCESS || fields.at_key("length").error() == simdjson::SUCCESS) {
        writer.write(att, out);
        continue;
      }
      std::string length;
      simdjson::dom::element stub_length;
      if (stub_atts_present && stub_atts.at_key(name).at_key("length").get(stub_length) == simdjson::SUCCESS &&
          stub_length.is_number()) {
        writer.write(stub_length, length);
      } else {
        length = fmt::format("{}", base64_decoded_size(string_member(att, "data").value_or("")));
      }
      out.push_back('{');
      bool first_field = true;
      bool length_written = false;
      for (auto [field, v] : fields) {
        if (!length_written && field > std::string_view("length")) {
          if (!first_field) out.push_back(',');
          first_field = false;
          out.append("\"length\":").append(length);
          length_written = true;
        }
        if (!first_field) out.push_back(',');
        first_field = false;
        append_json_string(field, out);
        out.push_back(':');
        writer.write(v, out);
      }
      if (!length_written) {
        if (!first_field) out.push_back(',');
        out.append("\"length\":").append(length);
      }
      out.push_back('}');
    }
    out.push_back('}');
  }
  out.push_back('}');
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
    for_each_revision(*entry, [&](simdjson::dom::element revision) {
      bool present = false;
      auto atts = attachments_of(revision, present);
      if (!present) return;
      bool stubs = false;
      for (auto [name, a] : atts) {
        (void)name;
        if (auto data = string_member(a, "data")) {
          ++scan.with_content;
          scan.content_bytes += base64_decoded_size(*data);
        } else {
          ++scan.stubs;
          stubs = true;
        }
      }
      if (!stubs) return;
      scan.stub_revisions.push_back(DocRev{std::string(string_member(revision, "_id").value_or("")),
                                           std::string(string_member(revision, "_rev").value_or(""))});
    });
    return Status();
  });
  if (!walked.ok()) return std::move(walked).error();
  return scan;
}

Result<MergedAttachments> merge_attachment_content(std::string& content, std::string& with_content,
                                                   std::span<const DocRev> asked, WorkerScratch& scratch) {
  auto fetched = read_bulk_get_response(with_content, asked, scratch);
  if (!fetched) return std::move(fetched).error();
  std::string& answer = fetched->content;
  make_room_for_parsing(answer);

  // The revisions that came back whole, by id and revision, as stored text.
  std::unordered_map<std::string, std::string> replacements;
  {
    const std::string_view s = answer;
    auto list = results_list(s);
    if (!list) return std::move(list).error();
    if (*list) {
      Status walked = for_each_entry(s, **list, [&](std::size_t begin, std::size_t end) -> Status {
        auto entry = parse_entry(scratch.parser, s, begin, end);
        if (!entry) return std::move(entry).error();
        for_each_revision(*entry, [&](simdjson::dom::element revision) {
          auto id = string_member(revision, "_id");
          auto rev = string_member(revision, "_rev");
          if (!id || !rev || has_stub(revision)) return;
          std::string text;
          scratch.writer.write(revision, text);
          replacements.insert_or_assign(revision_key(*id, *rev), std::move(text));
        });
        return Status();
      });
      if (!walked.ok()) return std::move(walked).error();
    }
  }
  std::string().swap(answer);

  MergedAttachments merged;
  make_room_for_parsing(content);
  const std::string_view s = content;
  auto list = results_list(s);
  if (!list) return std::move(list).error();
  if (!*list) return merged;
  const auto [list_begin, list_end] = **list;

  // Replacements are parsed with a parser of their own while the entry's
  // parse stays in use.
  simdjson::dom::parser other;
  std::unordered_set<std::string> failed_ids;
  std::string out;
  out.reserve(content.size());
  out.append(s.substr(0, list_begin + 1));
  bool first = true;
  std::string entry_text;
  Status walked = for_each_entry(s, **list, [&](std::size_t begin, std::size_t end) -> Status {
    auto parsed = parse_entry(scratch.parser, s, begin, end);
    if (!parsed) return std::move(parsed).error();
    const simdjson::dom::element entry = *parsed;
    bool stubs = false;
    for_each_revision(entry, [&](simdjson::dom::element revision) { stubs = stubs || has_stub(revision); });
    if (!stubs) {
      if (!first) out.push_back(',');
      first = false;
      out.append(s.substr(begin, end - begin));
      return Status();
    }
    // The entry written again with each revision that has stubs replaced.
    entry_text.clear();
    std::optional<std::string> failed_id;
    simdjson::dom::object fields;
    if (entry.get_object().get(fields) != simdjson::SUCCESS) return not_stored_form();
    entry_text.push_back('{');
    bool first_field = true;
    for (auto [key, value] : fields) {
      if (!first_field) entry_text.push_back(',');
      first_field = false;
      append_json_string(key, entry_text);
      entry_text.push_back(':');
      simdjson::dom::array docs;
      if (key != "docs" || value.get_array().get(docs) != simdjson::SUCCESS) {
        scratch.writer.write(value, entry_text);
        continue;
      }
      entry_text.push_back('[');
      bool first_doc = true;
      for (simdjson::dom::element doc : docs) {
        if (!first_doc) entry_text.push_back(',');
        first_doc = false;
        simdjson::dom::element ok;
        if (doc.at_key("ok").get(ok) != simdjson::SUCCESS || !ok.is_object() || !has_stub(ok)) {
          scratch.writer.write(doc, entry_text);
          continue;
        }
        const auto id = string_member(ok, "_id");
        const auto rev = string_member(ok, "_rev");
        auto found = id && rev ? replacements.find(revision_key(*id, *rev)) : replacements.end();
        if (found == replacements.end()) {
          failed_id = std::string(string_member(entry, "id").value_or(id.value_or("")));
          break;
        }
        make_room_for_parsing(found->second);
        simdjson::dom::element replacement;
        if (other.parse(found->second.data(), found->second.size(), false).get(replacement) != simdjson::SUCCESS) {
          return not_stored_form();
        }
        // Members other than "ok" (none from CouchDB) are kept as they were.
        simdjson::dom::object doc_fields;
        if (doc.get_object().get(doc_fields) != simdjson::SUCCESS) return not_stored_form();
        entry_text.push_back('{');
        bool first_member = true;
        for (auto [member, member_value] : doc_fields) {
          if (!first_member) entry_text.push_back(',');
          first_member = false;
          append_json_string(member, entry_text);
          entry_text.push_back(':');
          if (member == "ok") {
            write_merged_revision(replacement.get_object().value_unsafe(), ok, scratch.writer, entry_text);
          } else {
            scratch.writer.write(member_value, entry_text);
          }
        }
        entry_text.push_back('}');
      }
      if (failed_id) break;
      entry_text.push_back(']');
    }
    if (failed_id) {
      if (failed_ids.insert(*failed_id).second) merged.failed.push_back(FailedDoc{*failed_id, kAttachmentContentMissing});
      return Status();
    }
    entry_text.push_back('}');
    if (!first) out.push_back(',');
    first = false;
    out.append(entry_text);
    return Status();
  });
  if (!walked.ok()) return std::move(walked).error();
  out.append(s.substr(list_end - 1));

  if (!failed_ids.empty()) {
    // Every entry of a failed id goes, so that no revision of it is stored
    // while it is reported failed.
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
      if (auto id = string_member(*entry, "id"); id && failed_ids.count(std::string(*id)) != 0) return Status();
      if (!first_kept) kept.push_back(',');
      first_kept = false;
      kept.append(o.substr(begin, end - begin));
      return Status();
    });
    if (!filtered.ok()) return std::move(filtered).error();
    kept.append(o.substr((*out_list)->second - 1));
    out = std::move(kept);
  }
  content = std::move(out);
  return merged;
}

}  // namespace dravik
