// Pieces of the URL parser shared between its source files: the
// percent-encode sets and host parsing. Private to src/util; pure functions,
// safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace dravik::url_detail {

/// The URL syntax's percent-encode sets, each a superset of the one before it
/// (except SpecialQuery, which only adds "'" to Query).
enum class EncodeSet : std::uint8_t { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo, Component };

/// True when byte `c` must be percent-encoded in `set`. Bytes of 0x80 and above
/// are always encoded (they are the UTF-8 form of non-ASCII code points).
bool needs_encoding(unsigned char c, EncodeSet set) noexcept;

/// Appends `text` to `out`, percent-encoding each byte that `set` holds.
void append_percent_encoded(std::string& out, std::string_view text, EncodeSet set);

/// Decodes every "%" followed by two hexadecimal digits; other bytes are kept.
std::string percent_decode(std::string_view text);

/// Parses the host part of an authority and returns its serialised form.
/// `special` selects domain/IPv4/IPv6 parsing; otherwise the text is an
/// opaque host (or an IPv6 address in brackets).
Result<std::string> parse_host(std::string_view input, bool special);

}  // namespace dravik::url_detail
