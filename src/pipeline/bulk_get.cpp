#include "pipeline/bulk_get.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "format/backup_object.h"
#include "util/json_scan.h"

namespace dravik {

namespace {


Error decoding_error(std::string_view what) {
  return Error::invalid_data(fmt::format("error decoding response body: {}", what));
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_spaces(std::string_view text, std::size_t i) {
  while (i < text.size() && is_space(text[i])) ++i;
  return i;
}

// One JSON value's place in the body, how deeply it nests, and at most how
// many values and keys it holds (what its parsed tree costs).
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t depth = 0;
  std::size_t values = 1;
  std::string_view of(std::string_view text) const { return text.substr(begin, end - begin); }
};

// Where the value starting at `i` ends. Only strings and brackets are
// followed, without recursion: the parser checks every value it is given,
// and a value too deep for it is recognised here without parsing it.
Result<Span> skip_value(std::string_view text, std::size_t i) {
  Span span{i, i, 0};
  std::size_t depth = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      i = json_string_end(text, i);
      if (i == std::string_view::npos) break;
    } else if (c == '{' || c == '[') {
      span.depth = std::max(span.depth, ++depth);
      ++span.values;
      ++i;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return decoding_error("unexpected closing bracket");
      --depth;
      ++i;
    } else if (depth == 0) {
      while (i < text.size() && !is_space(text[i]) && text[i] != ',' && text[i] != '}' && text[i] != ']' &&
             text[i] != ':') {
        ++i;
      }
      if (i == span.begin) return decoding_error("expected a value");
    } else {
      // Every key and value but the first follows a separator or an
      // opening bracket: counting those bounds the tree without parsing.
      if (c == ',' || c == ':') ++span.values;
      ++i;
    }
    if (depth == 0) {
      span.end = i;
      return span;
    }
  }
  return decoding_error("unexpected end of the body");
}

// What one entry of `results` says about its document.
struct EntryInfo {
  std::optional<std::string> id;
  bool stored = false;  // at least one "ok" revision
  std::size_t revisions = 0;
};

EntryInfo entry_info(simdjson::dom::element entry) {
  EntryInfo info;
  std::string_view id;
  if (entry.at_key("id").get_string().get(id) != simdjson::SUCCESS) return info;
  info.id = std::string(id);
  simdjson::dom::array docs;
  if (entry.at_key("docs").get_array().get(docs) != simdjson::SUCCESS) return info;
  for (simdjson::dom::element doc : docs) {
    ++info.revisions;
    simdjson::dom::element ok;
    if (doc.at_key("ok").get(ok) == simdjson::SUCCESS) info.stored = true;
  }
  return info;
}

EntryInfo entry_info(const nlohmann::json& entry) {
  EntryInfo info;
  if (!entry.is_object()) return info;
  auto id = entry.find("id");
  if (id == entry.end() || !id->is_string()) return info;
  info.id = id->get<std::string>();
  auto docs = entry.find("docs");
  if (docs == entry.end() || !docs->is_array()) return info;
  for (const auto& doc : *docs) {
    ++info.revisions;
    if (doc.is_object() && doc.contains("ok")) info.stored = true;
  }
  return info;
}

// A value too deep to parse: the caller fails only its document.
struct TooDeep {};

// Parses one value of the body and appends its compact form to `out`;
// fills `info` when given. simdjson refuses numbers beyond 64-bit integers
// and doubles, which are valid JSON that CouchDB stores: such values go
// through the slower reader, which keeps what a double cannot hold as text.
Result<std::optional<TooDeep>> write_value(std::string_view body, Span span, WorkerScratch& scratch,
                                           std::string& out, EntryInfo* info) {
  if (span.depth > kMaxEntryDepth) return std::optional<TooDeep>(TooDeep{});
  // The tree of a value costs tens of bytes per value whatever the value's
  // text: a document of tiny values would cost ten times its size. Such an
  // answer is treated as one over the limit, so the worker asks for fewer
  // documents and finally fails the one document alone.
  if (span.values > kMaxEntryValues) {
    return Error(ErrorKind::TooLarge,
                 fmt::format("an entry of the answer holds more than {} JSON values", kMaxEntryValues));
  }
  simdjson::dom::element root;
  const auto err = scratch.parser.parse(body.data() + span.begin, span.end - span.begin, false).get(root);
  if (err == simdjson::SUCCESS) {
    scratch.writer.write(root, out);
    if (info != nullptr) *info = entry_info(root);
    return std::optional<TooDeep>();
  }
  if (err == simdjson::DEPTH_ERROR) return std::optional<TooDeep>(TooDeep{});
  if (err != simdjson::NUMBER_ERROR) return decoding_error(simdjson::error_message(err));
  const auto value = parse_json_keeping_numbers(span.of(body), kMaxEntryDepth);
  if (!value) return decoding_error(simdjson::error_message(err));
  scratch.writer.write(*value, out);
  if (info != nullptr) *info = entry_info(*value);
  return std::optional<TooDeep>();
}

// The `id` of an entry that could not be parsed, read from its own members
// without parsing their values; nullopt when there is none to be had.
std::optional<std::string> id_of_unparsed_entry(std::string_view body, Span entry, WorkerScratch& scratch) {
  std::size_t i = skip_spaces(body, entry.begin);
  if (i >= entry.end || body[i] != '{') return std::nullopt;
  i = skip_spaces(body, i + 1);
  while (i < entry.end && body[i] == '"') {
    const std::size_t key_end = json_string_end(body, i);
    if (key_end == std::string_view::npos || key_end > entry.end) return std::nullopt;
    const std::string_view key = body.substr(i, key_end - i);
    i = skip_spaces(body, key_end);
    if (i >= entry.end || body[i] != ':') return std::nullopt;
    auto value = skip_value(body, skip_spaces(body, i + 1));
    if (!value || value->end > entry.end) return std::nullopt;
    if (key == "\"id\"" && value->depth == 0) {
      simdjson::padded_string padded(value->of(body));
      std::string_view id;
      if (scratch.parser.parse(padded).get_string().get(id) == simdjson::SUCCESS) return std::string(id);
      return std::nullopt;
    }
    i = skip_spaces(body, value->end);
    if (i < entry.end && body[i] == ',') i = skip_spaces(body, i + 1);
  }
  return std::nullopt;
}

// Writes the rewritten answer over the part of the body already read, so an
// answer and its rewrite share one buffer; a piece that would overtake the
// reading moves the output to a buffer of its own.
class Output {
 public:
  explicit Output(std::string& body) : body_(body) {}

  void emit(std::string_view piece, std::size_t read_up_to) {
    if (in_place_ && written_ + piece.size() <= read_up_to) {
      std::memcpy(body_.data() + written_, piece.data(), piece.size());
      written_ += piece.size();
      return;
    }
    leave_body();
    own_.append(piece);
  }

  void leave_body() {
    if (!in_place_) return;
    own_.assign(body_.data(), written_);
    in_place_ = false;
  }

  void finish() {
    if (in_place_) {
      body_.resize(written_);
    } else {
      body_ = std::move(own_);
    }
  }

 private:
  std::string& body_;
  std::string own_;
  std::size_t written_ = 0;
  bool in_place_ = true;
};

// What the whole answer says, gathered entry by entry.
struct Gathered {
  bool has_error_key = false;
  bool has_results = false;
  std::unordered_set<std::string> stored_ids;
  std::unordered_set<std::string> failed_ids;
  std::vector<std::string> conflicting;
  std::size_t unparsed_without_id = 0;  // entries too deep whose id could not be read
};

struct Member {
  std::string key;      // decoded
  std::string key_json; // as written back
  Span value;
};

Result<std::vector<Member>> scan_members(std::string_view body, WorkerScratch& scratch) {
  std::vector<Member> members;
  std::size_t i = skip_spaces(body, 0);
  ++i;  // the caller saw '{'
  i = skip_spaces(body, i);
  if (i < body.size() && body[i] == '}') {
    if (skip_spaces(body, i + 1) != body.size()) return decoding_error("trailing characters");
    return members;
  }
  for (;;) {
    if (i >= body.size() || body[i] != '"') return decoding_error("expected a key");
    const std::size_t key_end = json_string_end(body, i);
    if (key_end == std::string_view::npos) return decoding_error("unterminated key");
    simdjson::padded_string padded(body.substr(i, key_end - i));
    std::string_view key;
    if (scratch.parser.parse(padded).get_string().get(key) != simdjson::SUCCESS) return decoding_error("invalid key");
    Member m;
    m.key = std::string(key);
    for (const auto& seen : members) {
      if (seen.key == m.key) return Error::invalid_data("duplicate field in _bulk_get response");
    }
    append_json_string(m.key, m.key_json);
    i = skip_spaces(body, key_end);
    if (i >= body.size() || body[i] != ':') return decoding_error("expected ':'");
    auto value = skip_value(body, skip_spaces(body, i + 1));
    if (!value) return std::move(value).error();
    m.value = *value;
    members.push_back(std::move(m));
    i = skip_spaces(body, value->end);
    if (i < body.size() && body[i] == ',') {
      i = skip_spaces(body, i + 1);
      continue;
    }
    if (i < body.size() && body[i] == '}') {
      if (skip_spaces(body, i + 1) != body.size()) return decoding_error("trailing characters");
      return members;
    }
    return decoding_error("expected ',' or '}'");
  }
}

// Writes the `results` list entry by entry: each entry is parsed on its own,
// so memory beyond the body is one entry's, and an entry nested too deeply
// fails only its own document.
Status write_results(std::string_view body, Span list, WorkerScratch& scratch, Output& out, Gathered& g,
                     std::string& piece) {
  out.emit("[", list.begin + 1);
  std::size_t i = skip_spaces(body, list.begin + 1);
  bool first = true;
  const bool empty = i < list.end && body[i] == ']';
  while (!empty) {
    auto entry = skip_value(body, i);
    if (!entry) return std::move(entry).error();
    piece.clear();
    // The compact form is rarely longer than the entry: room for it at once
    // saves growing a copy of a large document by doubling, which held it
    // twice more for a moment.
    piece.reserve(entry->end - entry->begin + 1);
    if (!first) piece.push_back(',');
    EntryInfo info;
    auto written = write_value(body, *entry, scratch, piece, &info);
    if (!written) return std::move(written).error();
    if (written->has_value()) {
      if (auto id = id_of_unparsed_entry(body, *entry, scratch)) {
        g.failed_ids.insert(std::move(*id));
      } else {
        ++g.unparsed_without_id;
      }
    } else {
      first = false;
      out.emit(piece, entry->end);
      if (info.id) {
        if (info.stored) g.stored_ids.insert(*info.id);
        if (info.revisions >= 2) g.conflicting.push_back(*info.id);
      }
    }
    i = skip_spaces(body, entry->end);
    if (i < list.end && body[i] == ',') {
      i = skip_spaces(body, i + 1);
      continue;
    }
    if (i < list.end && body[i] == ']') break;
    return decoding_error("expected ',' or ']'");
  }
  out.emit("]", list.end);
  return Status();
}

// The answer rewritten as compact JSON with sorted keys, in the body's own
// storage where it fits. Only the top level is read here; each value below
// it is parsed on its own.
Result<Gathered> rewrite_object(std::string& body, WorkerScratch& scratch) {
  auto members = scan_members(body, scratch);
  if (!members) return std::move(members).error();
  Gathered g;
  Output out(body);
  // Written in sorted order: in place only when the body has them so already.
  const bool sorted =
      std::is_sorted(members->begin(), members->end(), [](const Member& a, const Member& b) { return a.key < b.key; });
  if (!sorted) {
    out.leave_body();
    std::sort(members->begin(), members->end(), [](const Member& a, const Member& b) { return a.key < b.key; });
  }
  const std::string_view text = body;
  std::string piece;
  out.emit("{", skip_spaces(text, 0) + 1);
  bool first = true;
  for (const auto& m : *members) {
    piece.clear();
    if (!first) piece.push_back(',');
    first = false;
    piece.append(m.key_json).push_back(':');
    out.emit(piece, m.value.begin);
    if (m.key == "error") g.has_error_key = true;
    const bool list = m.value.begin < text.size() && text[m.value.begin] == '[';
    if (m.key == "results" && list) {
      g.has_results = true;
      Status written = write_results(text, m.value, scratch, out, g, piece);
      if (!written.ok()) return std::move(written).error();
    } else {
      piece.clear();
      piece.reserve(m.value.end - m.value.begin);
      auto written = write_value(text, m.value, scratch, piece, nullptr);
      if (!written) return std::move(written).error();
      if (written->has_value()) return decoding_error("value nested too deeply");
      out.emit(piece, m.value.end);
    }
  }
  out.emit("}", text.size());
  out.finish();
  return g;
}

// A body that is not an object holds no results; it is stored all the same.
Result<Gathered> rewrite_other(std::string& body, WorkerScratch& scratch) {
  const std::size_t start = skip_spaces(body, 0);
  auto span = skip_value(body, start);
  if (!span) return std::move(span).error();
  if (skip_spaces(body, span->end) != body.size()) return decoding_error("trailing characters");
  std::string out;
  out.reserve(span->end - span->begin);
  auto written = write_value(body, *span, scratch, out, nullptr);
  if (!written) return std::move(written).error();
  if (written->has_value()) return decoding_error("value nested too deeply");
  body = std::move(out);
  return Gathered{};
}

}  // namespace

Result<BulkGetResponse> read_bulk_get_response(std::string& body, std::span<const DocRev> requested,
                                               WorkerScratch& scratch) {
  body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
  if (scratch.parser.max_depth() < kMaxEntryDepth) {
    if (scratch.parser.allocate(std::max<std::size_t>(scratch.parser.capacity(), 1), kMaxEntryDepth) !=
        simdjson::SUCCESS) {
      return Error::other("out of memory for the JSON parser");
    }
  }
  const std::size_t start = skip_spaces(body, 0);
  if (start == body.size()) return decoding_error("empty body");
  auto gathered = body[start] == '{' ? rewrite_object(body, scratch) : rewrite_other(body, scratch);
  if (!gathered) return std::move(gathered).error();
  Gathered& g = *gathered;
  if (g.has_error_key) return Error::other("error in response");

  BulkGetResponse out;
  out.content = std::move(body);
  // An id counts as missing when no stored revision of it came back: absent
  // from the answer, or present only with an error entry (a revision that no
  // longer exists), so a document never silently goes unsaved. An id whose
  // entry could not be stored counts as failed instead.
  std::size_t unidentified = g.unparsed_without_id;
  for (const auto& doc : requested) {
    if (g.has_results && g.stored_ids.count(doc.id) != 0) continue;
    if (g.failed_ids.count(doc.id) != 0) {
      out.failed_doc_ids.push_back(doc.id);
    } else if (unidentified > 0) {
      // Entries come back in request order: an entry too deep to read its
      // id most likely belongs to a document not otherwise accounted for.
      --unidentified;
      out.failed_doc_ids.push_back(doc.id);
    } else {
      out.missing_doc_ids.push_back(doc.id);
    }
  }
  out.conflicting_doc_ids = std::move(g.conflicting);
  // Saved are the requested documents that came back with a stored revision,
  // so saved + missing + failed is the number requested, whatever else the
  // answer holds.
  out.saved_count = requested.size() - out.missing_doc_ids.size() - out.failed_doc_ids.size();
  return out;
}

}  // namespace dravik
