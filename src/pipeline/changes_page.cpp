/*
 * Turns the text of one `_changes` response into a ChangesPage, and a sequence value into text for
 * the next request's `since`. The body is parsed as a whole, the top level is checked for its two
 * required keys, and the rows are then walked once in feed order and sorted into live and deleted.
 * The first fault found ends the parse with an invalid data error, so a caller gets a whole page
 * or none. What is returned holds its own strings, because the parsed tree belongs to a parser
 * that the thread's next call reuses.
 */
#include "pipeline/changes_page.h"

#include <array>
#include <initializer_list>
#include <string_view>

#include <simdjson.h>

#include "util/percent.h"

namespace dravik {

namespace {

// A key the reader uses that occurs twice makes the page ambiguous and is
// refused; other keys may repeat, as they do not change what is read.
bool repeats_a_used_key(simdjson::dom::object object, std::initializer_list<std::string_view> used) {
  // Only the first four keys of `used` have a flag; a fifth would go unchecked, so raise this
  // before passing a longer list.
  constexpr std::size_t kMaxUsed = 4;
  std::array<bool, kMaxUsed> seen{};
  for (auto field : object) {
    std::size_t i = 0;
    for (std::string_view key : used) {
      if (i < kMaxUsed && field.key == key) {
        // For {"id":"a","seq":1,"id":"b"} the first `id` sets its flag, `seq` matches nothing and
        // the second `id` returns true.
        if (seen[i]) return true;
        seen[i] = true;
      }
      ++i;
    }
  }
  return false;
}

Error parse_error(std::string_view what) { return Error::invalid_data(std::string(what)); }

Result<SequenceValue> sequence_of(simdjson::dom::element value) {
  SequenceValue out;
  switch (value.type()) {
    case simdjson::dom::element_type::STRING: {
      std::string_view s;
      if (value.get_string().get(s) != simdjson::SUCCESS) return parse_error("invalid last_seq");
      out.kind = SequenceValue::Kind::String;
      out.text = std::string(s);
      return out;
    }
    case simdjson::dom::element_type::INT64:
    case simdjson::dom::element_type::UINT64:
    case simdjson::dom::element_type::DOUBLE:
      out.kind = SequenceValue::Kind::Number;
      out.text = simdjson::minify(value);
      return out;
    // Null, booleans, lists and objects end up here: they are kept as compact JSON rather than
    // refused.
    default:
      out.kind = SequenceValue::Kind::Other;
      out.text = simdjson::minify(value);
      return out;
  }
}

}  // namespace

std::string since_query_value(const SequenceValue& value) {
  // Every kind is encoded: a number's text needs nothing (its "+" aside), but
  // a list or an object from a hostile server could otherwise carry "&", "#"
  // or blanks into the next request line.
  return percent_encode(value.text);
}

Result<ChangesPage> parse_changes_page(std::string& body, bool keep_deleted) {
  thread_local simdjson::dom::parser parser;
  // The parse below is told not to copy the body (its last argument is false), so simdjson may
  // read up to SIMDJSON_PADDING bytes past the text; that memory has to belong to the string.
  body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
  simdjson::dom::element root;
  if (auto err = parser.parse(body.data(), body.size(), false).get(root); err != simdjson::SUCCESS) {
    return parse_error(simdjson::error_message(err));
  }
  simdjson::dom::object object;
  if (root.get_object().get(object) != simdjson::SUCCESS) return parse_error("expected an object");
  if (repeats_a_used_key(object, {"results", "last_seq"})) return parse_error("duplicate field in _changes response");
  simdjson::dom::array results;
  if (auto err = object.at_key("results").get(root); err != simdjson::SUCCESS) return parse_error("missing field `results`");
  if (root.get_array().get(results) != simdjson::SUCCESS) return parse_error("invalid type for `results`, expected a list");
  simdjson::dom::element last_seq;
  if (object.at_key("last_seq").get(last_seq) != simdjson::SUCCESS) return parse_error("missing field `last_seq`");

  ChangesPage page;
  auto seq = sequence_of(last_seq);
  if (!seq) return seq.error();
  page.last_seq = std::move(*seq);
  for (simdjson::dom::element row_value : results) {
    // Counted before the row is looked at, so a page of three rows with one deleted gives rows 3
    // and live 2.
    ++page.rows;
    simdjson::dom::object row;
    if (row_value.get_object().get(row) != simdjson::SUCCESS) return parse_error("invalid change row, expected an object");
    if (repeats_a_used_key(row, {"id", "deleted", "changes"})) return parse_error("duplicate field in change row");
    std::string_view id;
    simdjson::dom::element id_value;
    if (row.at_key("id").get(id_value) != simdjson::SUCCESS) return parse_error("missing field `id`");
    if (id_value.get_string().get(id) != simdjson::SUCCESS) return parse_error("invalid type for `id`, expected a string");
    bool deleted = false;
    simdjson::dom::element deleted_value;
    // An absent `deleted` leaves the row live, while one that is present must be a boolean: null
    // or "true" fails the page.
    if (row.at_key("deleted").get(deleted_value) == simdjson::SUCCESS &&
        deleted_value.get_bool().get(deleted) != simdjson::SUCCESS) {
      return parse_error("invalid type for `deleted`, expected a boolean");
    }
    // Stays empty when the row has no `changes` or an empty list; the row is still kept, with an
    // empty revision.
    std::string_view rev;
    simdjson::dom::element changes_value;
    if (row.at_key("changes").get(changes_value) == simdjson::SUCCESS) {
      simdjson::dom::array changes;
      if (changes_value.get_array().get(changes) != simdjson::SUCCESS) {
        return parse_error("invalid type for `changes`, expected a list");
      }
      bool first = true;
      for (simdjson::dom::element change_value : changes) {
        simdjson::dom::object change;
        if (change_value.get_object().get(change) != simdjson::SUCCESS || repeats_a_used_key(change, {"rev"})) {
          return parse_error("invalid change entry");
        }
        std::string_view r;
        simdjson::dom::element rev_value;
        if (change.at_key("rev").get(rev_value) != simdjson::SUCCESS) return parse_error("missing field `rev`");
        if (rev_value.get_string().get(r) != simdjson::SUCCESS) return parse_error("invalid type for `rev`, expected a string");
        // The first revision listed is the one kept: [{"rev":"2-b"},{"rev":"2-a"}] gives 2-b.
        // Later entries are still checked, and a malformed one fails the page.
        if (first) rev = r;
        first = false;
      }
    }
    if (deleted) {
      if (keep_deleted) page.deleted.push_back(DocRev{std::string(id), std::string(rev)});
      continue;
    }
    page.live.push_back(DocRev{std::string(id), std::string(rev)});
  }
  return page;
}

}  // namespace dravik
