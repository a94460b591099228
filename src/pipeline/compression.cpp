#include "pipeline/compression.h"

#include <array>
#include <cstring>

#include <fmt/format.h>
#include <libdeflate.h>

#include "util/prefault.h"

namespace dravik {

std::string CompressionError::display_text() const {
  if (kind_ == Kind::Io) return payload_.message();
  return "unsupported: " + payload_.message();
}

std::string CompressionError::debug_string() const {
  return fmt::format("{}({})", kind_ == Kind::Io ? "Io" : "Unsupported", payload_.message());
}

Error CompressionError::to_error(ErrorKind kind) const {
  if (kind_ == Kind::Io) return Error(kind, display_text(), payload_);
  return Error(kind, display_text());
}

CompressionResult compress(const Bytes& input, Compression choice, std::optional<std::uint32_t> level) {
  switch (choice) {
    case Compression::None:
      return input;
    case Compression::Gzip:
      return gzip::compress(input, level);
    case Compression::Zstd:
      return CompressionError::unsupported("zstd: zstd compression is not implemented yet");
  }
  return CompressionError::unsupported("unknown compression choice");
}

namespace gzip {
namespace {

constexpr std::size_t kHeaderSize = 10;
constexpr std::size_t kTrailerSize = 8;
constexpr unsigned char kOsUnknown = 255;

// The extra-flags byte tells readers how hard the encoder worked.
unsigned char extra_flags(std::uint32_t level) {
  if (level >= kMaxLevel) return 2;
  if (level <= 1) return 4;
  return 0;
}

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using CompressorPtr = std::unique_ptr<libdeflate_compressor, CompressorDeleter>;

// A compressor holds large tables; building one per batch would cost more
// than compressing a small batch, so each thread keeps one per level.
libdeflate_compressor* compressor_for(std::uint32_t level) {
  thread_local std::array<CompressorPtr, kMaxLevel + 1> cache;
  CompressorPtr& slot = cache[level];
  if (!slot) slot.reset(libdeflate_alloc_compressor(static_cast<int>(level)));
  return slot.get();
}

void put_le32(char* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

CompressionResult compress(const Bytes& input, std::optional<std::uint32_t> level) {
  const std::uint32_t lvl = std::min(level.value_or(kDefaultLevel), kMaxLevel);
  static const std::string kEmpty;
  const std::string& in = input ? *input : kEmpty;

  libdeflate_compressor* c = compressor_for(lvl);
  if (c == nullptr) return CompressionError::io(Error::io("gzip: cannot allocate the deflate encoder"));

  // The encoder needs room for its worst case, several times what it
  // usually writes: it works in a buffer kept by the thread, and the result
  // is copied out at its exact size, so an object in flight holds no slack.
  thread_local std::string deflated;
  std::size_t n = 0;
  if (in.empty()) {
    // libdeflate writes an empty stored block (5 bytes); one final block with
    // fixed codes holding only end-of-block is 2 bytes and what other gzip
    // writers produce, so an empty object is the usual 20 bytes.
    deflated.assign("\x03\x00", 2);
    n = 2;
  } else {
    const std::size_t bound = libdeflate_deflate_compress_bound(c, in.size());
    if (deflated.size() < bound) deflated.resize(bound);
    n = libdeflate_deflate_compress(c, in.data(), in.size(), deflated.data(), bound);
  }
  if (n == 0) return CompressionError::io(Error::io("gzip: the deflate encoder ran out of output space"));

  auto out = std::make_shared<std::string>();
  out->reserve(kHeaderSize + n + kTrailerSize);
  prefault_for_writing(out->data(), out->capacity());
  const unsigned char header[kHeaderSize] = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, extra_flags(lvl), kOsUnknown};
  out->append(reinterpret_cast<const char*>(header), kHeaderSize);
  out->append(deflated.data(), n);
  char trailer[kTrailerSize];
  put_le32(trailer, static_cast<std::uint32_t>(libdeflate_crc32(0, in.data(), in.size())));
  put_le32(trailer + 4, static_cast<std::uint32_t>(in.size()));
  out->append(trailer, kTrailerSize);
  return Bytes(std::move(out));
}

}  // namespace gzip
}  // namespace dravik
