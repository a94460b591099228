// One page of a database's `_changes` feed as the changes batcher reads it:
// the rows it holds, the live documents among them and the sequence to ask
// for next.
//
//   std::string body = ...;  // a `_changes` response
//   auto page = parse_changes_page(body);
//   if (!page) return page.error();  // invalid data naming the fault
//   next_since = since_query_value(page->last_seq);
//
// Plain functions over values; parse_changes_page keeps one parser per thread,
// so any number of threads may parse at once.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "pipeline/messages.h"
#include "util/error.h"

namespace dravik {

/// A `_changes` sequence value as the feed gave it.
struct SequenceValue {
  enum class Kind { Number, String, Other } kind = Kind::Number;
  /// Number: its decimal text as read; String: the text; Other: compact JSON.
  std::string text = "0";
};

/// The `since` query text: the value's text percent-encoded, whatever its kind
/// (a number keeps its digits; a string or compact JSON loses its syntax).
std::string since_query_value(const SequenceValue& value);

/// One parsed `_changes` page.
struct ChangesPage {
  std::size_t rows = 0;        ///< every row, deleted ones included
  std::vector<DocRev> live;    ///< rows not deleted, in feed order
  /// Rows marked deleted, in feed order; filled only when asked for.
  std::vector<DocRev> deleted;
  SequenceValue last_seq;
};

/// Parses a `_changes` response: `results` and `last_seq` are required, rows
/// need an `id`; `changes` and `deleted` are optional. A key the reader uses
/// (those named here, and a change's `rev`) fails when it repeats; other
/// keys may repeat.
/// `body` gains simdjson's padding as spare capacity; its text is unchanged.
/// With `keep_deleted` the deleted rows are kept too (`deleted`).
Result<ChangesPage> parse_changes_page(std::string& body, bool keep_deleted = false);

}  // namespace dravik
