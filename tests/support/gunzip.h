// Inflating gzip streams in tests with zlib, which checks the header, the
// CRC-32 and the length independently of the encoder under test.
#pragma once

#include <optional>
#include <string>

namespace dravik::test {

/// The decompressed bytes, or nullopt when `gz` is not one whole valid gzip member.
std::optional<std::string> gunzip(const std::string& gz);

}  // namespace dravik::test
