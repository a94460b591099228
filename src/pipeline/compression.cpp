/*
 * Turns a buffer and a Compression choice into bytes or a CompressionError, whose two kinds decide
 * how the failure is worded and whether a cause travels with it.
 */
#include "pipeline/compression.h"

#include <fmt/format.h>

namespace dravik {

std::string CompressionError::display_text() const {
  if (kind_ == Kind::Io) return payload_.message();
  return "unsupported: " + payload_.message();
}

std::string CompressionError::debug_string() const {
  return fmt::format("{}({})", kind_ == Kind::Io ? "Io" : "Unsupported", payload_.message());
}

Error CompressionError::to_error(ErrorKind kind) const {
  // Only Io passes its payload on as the cause; for Unsupported the payload merely carries the
  // text, which display_text already includes.
  if (kind_ == Kind::Io) return Error(kind, display_text(), payload_);
  return Error(kind, display_text());
}

CompressionResult compress(const Bytes& input, Compression choice, std::optional<std::uint32_t> level) {
  switch (choice) {
    case Compression::None:
      // Shares ownership of the caller's buffer, raising its use count.
      return input;
    case Compression::Gzip:
    {
      auto out = gzip::compress(input, level);
      if (!out) return CompressionError::io(std::move(out).error());
      return std::move(*out);
    }
    case Compression::Zstd:
      return CompressionError::unsupported("zstd: zstd compression is not implemented yet");
  }
  return CompressionError::unsupported("unknown compression choice");
}

}  // namespace dravik
