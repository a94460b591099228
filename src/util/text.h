// Small text helpers shared across modules. Pure functions; safe from any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dravik {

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
