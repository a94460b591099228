// Base64 encoding (RFC 4648, standard alphabet, "=" padding).
//
// Pure function; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace dravik {

/// The Base64 text of `bytes` ("" for no bytes).
std::string base64_encode(std::string_view bytes);

/// The bytes of Base64 `text`, strictly: standard alphabet, length a
/// multiple of 4, "=" only as the last one or two characters, no white
/// space, unused bits zero. nullopt for anything else.
std::optional<std::string> base64_decode(std::string_view text);

/// How many bytes `text` decodes to, judged by its length and padding
/// alone (no check of the characters): 3 per 4 characters, less one per "=".
std::size_t base64_decoded_size(std::string_view text) noexcept;

}  // namespace dravik
