// Following JSON text without parsing it: where a value ends is found by
// strings and brackets alone, so readers can cut an answer into pieces and
// hand each piece to a parser of its own.
#pragma once

#include <cstddef>
#include <string_view>

namespace dravik {

/// The index just after the string literal whose opening quote is at
/// `open_quote`, or npos when the text ends first. Escapes are skipped,
/// not checked: the parser that reads the piece checks them.
inline std::size_t json_string_end(std::string_view text, std::size_t open_quote) {
  for (std::size_t i = open_quote + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace dravik
