// Following JSON text without parsing it: where a value ends is found by
// strings and brackets alone, so readers can cut an answer into pieces and
// hand each piece to a parser of its own.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace dravik {

/// The index just after the string literal whose opening quote is at
/// `open_quote`, or npos when the text ends first. Escapes are skipped,
/// not checked: the parser that reads the piece checks them.
inline std::size_t json_string_end(std::string_view text, std::size_t open_quote) {
  // Most of a document is the text of its strings: memchr finds the next
  // quote many bytes at a time, where a loop over every byte took half of
  // cutting a _bulk_get answer into its values. A quote ends the string
  // unless an odd number of backslashes runs up to it (each pair is one
  // escaped backslash); each backslash is counted once, whatever the text.
  const char* const first = text.data() + open_quote + 1;
  const char* const end = text.data() + text.size();
  for (const char* from = first; from < end;) {
    const auto* quote = static_cast<const char*>(std::memchr(from, '"', static_cast<std::size_t>(end - from)));
    if (quote == nullptr) break;
    std::size_t backslashes = 0;
    for (const char* b = quote; b > first && b[-1] == '\\'; --b) ++backslashes;
    if (backslashes % 2 == 0) return static_cast<std::size_t>(quote - text.data()) + 1;
    from = quote + 1;
  }
  return std::string_view::npos;
}

}  // namespace dravik
