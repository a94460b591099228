// Base64 encoding (RFC 4648, standard alphabet, "=" padding).
//
// Pure function; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace dravik {

/// The Base64 text of `bytes` ("" for no bytes).
std::string base64_encode(std::string_view bytes);

}  // namespace dravik
