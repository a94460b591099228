// Percent-encoding of database names and sequence values: every byte except
// ASCII letters, digits, "-", ".", "_" and "~" becomes "%" and two upper-case
// hexadecimal digits (the RFC 3986 unreserved set). Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dravik {

std::string percent_encode(std::string_view text);

/// The encoded name as a single local path component. A name made only of
/// dots ("." or "..") would name the directory itself or its parent, so its
/// dots are encoded too ("%2E"); every other name is percent_encode's result.
std::string local_path_component(std::string_view name);

/// The bytes `text` encodes: every "%" followed by two hexadecimal digits
/// (either case) becomes that byte, other bytes stay. nullopt when a "%" is
/// not followed by two hexadecimal digits.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace dravik
