// Small text helpers shared across modules. Pure functions; safe from any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dravik {

/// `c` with an ASCII capital made small; every other byte as it is, whatever
/// the process's locale.
constexpr char to_ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

/// `text` with its ASCII capitals made small.
std::string ascii_lower(std::string_view text);

/// Equal but for the case of ASCII letters: header names, words of a
/// configuration.
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

/// Appends the UTF-8 encoding of code point `cp` (at most 0x10FFFF; the
/// caller rules out surrogates).
void append_utf8(std::string& out, std::uint32_t cp);

/// `text` fit for one line of a log or a terminal: bytes below 0x20 and
/// 0x7F shown as "\xNN", everything else as is.
std::string printable(std::string_view text);

/// The text between the first "<tag>" and the first "</tag>" after it; nullopt
/// when either is missing. Plain case-sensitive substring search, no XML
/// parsing: attributes and nesting are not understood.
std::optional<std::string_view> extract_xml_tag(std::string_view text, std::string_view tag);

}  // namespace dravik
