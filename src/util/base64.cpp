/*
 * Converts between bytes and Base64 text. Encoding hands the whole input to OpenSSL, while
 * decoding is done here, four characters at a time, through a lookup table built at compile time.
 * The decoder reserves its output with the size function and returns nullopt at the first group
 * that breaks a rule.
 */
#include "util/base64.h"

#include <array>
#include <cstdint>

#include <openssl/evp.h>

namespace dravik {

std::string base64_encode(std::string_view bytes) {
  // Each started group of 3 bytes takes 4 characters: 4 bytes give (4 + 2) / 3 = 2 groups, so 8
  // characters.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  if (out.empty()) return out;
  // EVP_EncodeBlock writes a terminating NUL after the text; the extra byte
  // comes from the string's own terminator slot.
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

namespace {

constexpr std::uint8_t kNotBase64 = 0xFF;

constexpr std::array<std::uint8_t, 256> decoding_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kNotBase64;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}

constexpr auto kDecoding = decoding_table();

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  std::string out;
  out.reserve(base64_decoded_size(text));
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const std::size_t used = last ? 4 - padding : 4;
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      std::uint8_t v = 0;
      if (k < used) {
        // The cast keeps bytes above 127 from becoming negative indexes; an '=' before the padding
        // fails here.
        v = kDecoding[static_cast<unsigned char>(text[i + k])];
        if (v == kNotBase64) return std::nullopt;
      }
      // For "TQ==" the values 19, 16, 0, 0 give 0x4D0000, the one byte "M"; "TR==" gives 0x4D1000
      // and is refused below.
      group = (group << 6) | v;
    }
    out.push_back(static_cast<char>((group >> 16) & 0xFF));
    if (used >= 3) out.push_back(static_cast<char>((group >> 8) & 0xFF));
    if (used == 4) out.push_back(static_cast<char>(group & 0xFF));
    // Bits a shorter final group leaves unused must be zero, so that every
    // content has exactly one Base64 form.
    if (used == 2 && (group & 0xFFFF) != 0) return std::nullopt;
    if (used == 3 && (group & 0xFF) != 0) return std::nullopt;
  }
  return out;
}

std::size_t base64_decoded_size(std::string_view text) noexcept {
  const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  const std::size_t whole = text.size() / 4 * 3;
  // A lone "=" has whole 0 and padding 1, where the unsigned subtraction would wrap.
  return whole >= padding ? whole - padding : 0;
}

}  // namespace dravik
