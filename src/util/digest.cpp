/*
 * Hashes a byte string with one OpenSSL call and spells the raw digest out as lower-case hex.
 */
#include "util/digest.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace dravik {

std::string sha256_hex(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  EVP_Digest(data.data(), data.size(), digest, nullptr, EVP_sha256(), nullptr);
  std::string out;
  out.reserve(2 * sizeof digest);
  for (unsigned char b : digest) {
    // High nibble first, so byte 0x3A gives "3a".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

}  // namespace dravik
