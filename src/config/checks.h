// Field checks shared by every configuration entry type and the secrets file.
//
// Each check takes one field value and returns it (unchanged, never trimmed)
// or an error whose message is the fixed text operators see. The messages
// never repeat the value, so a check is safe on credentials. Pure functions;
// safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace dravik {

/// True when `text` is a valid name: non-empty, and every character (UTF-8
/// decoded) is a Unicode letter or digit, "-" or "_". Invalid UTF-8 is not valid.
bool has_alphanumeric(std::string_view text) noexcept;

/// `text` when it is a valid name, else "string must contain only letters, digits, underscore, and hyphen".
Result<std::string> is_alphanumeric(std::string text);
/// nullopt, or a valid name; else "value must contain only letters, digits, underscore, and hyphen".
Result<std::optional<std::string>> option_is_alphanumeric(std::optional<std::string> text);
/// `text` as written when something other than white space is left after
/// trimming, else "string cannot be empty or whitespace".
Result<std::string> not_empty(std::string text);
/// `text` as written when it parses as an absolute URL, else "invalid URL: <reason>".
Result<std::string> valid_url(std::string text);
/// nullopt, or `valid_url`.
Result<std::optional<std::string>> option_valid_url(std::optional<std::string> text);
/// `text` as written when it is a `valid_url` spelled "http://..." or
/// "https://..." (scheme in any case) with no white space, control character
/// or backslash, which other URL parsers read differently; else
/// "invalid URL: <reason>" or "cluster URL must start with http:// or
/// https:// and hold no white space, control characters or backslashes".
Result<std::string> valid_cluster_url(std::string text);

/// `text` without leading and trailing white space (ASCII and the Unicode
/// space characters).
std::string_view trim_whitespace(std::string_view text) noexcept;

}  // namespace dravik
