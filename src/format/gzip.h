// gzip both ways for stored objects: the writer's member (bytes that depend
// only on the input and the level) and the reader's strict check of one
// member. Pure functions; safe from any thread at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "target/object_store.h"
#include "util/error.h"

namespace dravik::gzip {

/// Level used when none is given.
inline constexpr std::uint32_t kDefaultLevel = 6;
/// Highest level; any level above it compresses at it.
inline constexpr std::uint32_t kMaxLevel = 9;

/// One gzip member: a fixed 10-byte header (no name, comment or extra field,
/// modification time 0, operating system 255), the deflate stream of `input`
/// at `level` (6 when absent, capped at 9) and the CRC-32/length trailer.
/// Fails (Io) only when the encoder cannot produce output.
Result<Bytes> compress(const Bytes& input, std::optional<std::uint32_t> level);

/// The decompressed bytes of one whole gzip member: header fields checked,
/// the deflate data read to its end, the CRC-32 and the length in the
/// trailer compared, no bytes after the member, at most `max_output` bytes.
/// The output buffer grows with the data actually inflated; the length the
/// trailer claims is compared, never trusted with an allocation.
/// Errors (InvalidData): "truncated gzip data", "not gzip data", "gzip data
/// is corrupt or truncated", "gzip CRC mismatch", "gzip length mismatch",
/// "trailing bytes after the gzip data", "gzip data larger than N bytes".
Result<std::string> gunzip_member(std::string_view gz, std::size_t max_output);

}  // namespace dravik::gzip
