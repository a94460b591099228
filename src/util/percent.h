// Percent-encoding of database names and sequence values: every byte except
// ASCII letters, digits, "-", ".", "_" and "~" becomes "%" and two upper-case
// hexadecimal digits (the RFC 3986 unreserved set). Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dravik {

std::string percent_encode(std::string_view text);

/// A database name as one path segment (of an object key, a local path or a
/// request URL): its percent_encode form, which holds no "/", "#", "?" or
/// "%" of the name. nullopt for "", "." and "..", whose encoded forms would
/// still act as path syntax (the directory itself, its parent, an empty
/// segment): such a database cannot be stored.
std::optional<std::string> database_path_segment(std::string_view name);

/// The error text for a name database_path_segment refuses.
inline constexpr const char* kUnstorableDatabaseName = "the database name cannot be stored safely";

/// The value of one hexadecimal digit (either case), or -1.
int hex_digit_value(char c) noexcept;

/// The bytes `text` encodes: every "%" followed by two hexadecimal digits
/// (either case) becomes that byte, other bytes stay. nullopt when a "%" is
/// not followed by two hexadecimal digits.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace dravik
