#include "format/gzip.h"

#include <algorithm>
#include <array>
#include <memory>

#include <fmt/format.h>
#include <libdeflate.h>

#include "util/prefault.h"

namespace dravik::gzip {
namespace {

constexpr std::size_t kGzipHeaderBytes = 10;
constexpr std::size_t kGzipTrailerBytes = 8;
// Deflate cannot expand input by more than about 1032 to 1; a trailer that
// claims more is corrupt, and is never trusted with an allocation.
constexpr std::uint64_t kMaxDeflateRatio = 1032;
// Where inflating starts: stored JSON rarely compresses beyond 8 to 1.
constexpr std::size_t kFirstInflateRoom = std::size_t{64} << 10;
constexpr std::size_t kLikelyDeflateRatio = 8;
// Deflate room up to this size is kept by each thread between objects.
constexpr std::size_t kKeptDeflateRoom = std::size_t{4} << 20;
constexpr unsigned char kFlagHeaderCrc = 0x02;
constexpr unsigned char kFlagExtra = 0x04;
constexpr unsigned char kFlagName = 0x08;
constexpr unsigned char kFlagComment = 0x10;
constexpr unsigned char kReservedFlags = 0xE0;

std::uint32_t read_le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

struct DecompressorDeleter {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// The header's length, or 0 when the optional fields run past the end.
std::size_t gzip_header_length(const unsigned char* p, std::size_t size) {
  std::size_t at = kGzipHeaderBytes;
  const unsigned char flags = p[3];
  if (flags & kFlagExtra) {
    if (at + 2 > size) return 0;
    at += 2 + (static_cast<std::size_t>(p[at]) | static_cast<std::size_t>(p[at + 1]) << 8);
  }
  for (unsigned char flag : {kFlagName, kFlagComment}) {
    if (!(flags & flag)) continue;
    while (at < size && p[at] != 0) ++at;
    if (at >= size) return 0;
    ++at;
  }
  if (flags & kFlagHeaderCrc) at += 2;
  return at <= size ? at : 0;
}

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

Result<Bytes> compress(const Bytes& input, std::optional<std::uint32_t> level) {
  const std::uint32_t lvl = std::min(level.value_or(kDefaultLevel), kMaxLevel);
  static const std::string kEmpty;
  const std::string& in = input ? *input : kEmpty;

  libdeflate_compressor* c = compressor_for(lvl);
  if (c == nullptr) return Error::io("gzip: cannot allocate the deflate encoder");

  // The encoder needs room for its worst case, several times what it
  // usually writes, and the result is copied out at its exact size, so an
  // object in flight holds no slack. Small objects use a buffer kept by the
  // thread; a large one gets room of its own that is never filled in
  // advance, so only the pages the encoder writes become resident (a kept
  // buffer zero-filled to a 256 MB answer's bound doubled a worker's memory,
  // and kept it so).
  thread_local std::string deflated;
  std::unique_ptr<char[]> large;
  char* room = nullptr;
  std::size_t n = 0;
  if (in.empty()) {
    // libdeflate writes an empty stored block (5 bytes); one final block with
    // fixed codes holding only end-of-block is 2 bytes and what other gzip
    // writers produce, so an empty object is the usual 20 bytes.
    deflated.assign("\x03\x00", 2);
    room = deflated.data();
    n = 2;
  } else {
    const std::size_t bound = libdeflate_deflate_compress_bound(c, in.size());
    if (bound <= kKeptDeflateRoom) {
      if (deflated.size() < bound) deflated.resize(bound);
      room = deflated.data();
    } else {
      large.reset(new char[bound]);
      room = large.get();
    }
    n = libdeflate_deflate_compress(c, in.data(), in.size(), room, bound);
  }
  if (n == 0) return Error::io("gzip: the deflate encoder ran out of output space");

  auto out = std::make_shared<std::string>();
  out->reserve(kGzipHeaderBytes + n + kGzipTrailerBytes);
  prefault_for_writing(out->data(), out->capacity());
  const unsigned char header[kGzipHeaderBytes] = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, extra_flags(lvl), kOsUnknown};
  out->append(reinterpret_cast<const char*>(header), kGzipHeaderBytes);
  out->append(room, n);
  char trailer[kGzipTrailerBytes];
  put_le32(trailer, static_cast<std::uint32_t>(libdeflate_crc32(0, in.data(), in.size())));
  put_le32(trailer + 4, static_cast<std::uint32_t>(in.size()));
  out->append(trailer, kGzipTrailerBytes);
  return Bytes(std::move(out));
}


Result<std::string> gunzip_member(std::string_view gz, std::size_t max_output) {
  const auto* p = reinterpret_cast<const unsigned char*>(gz.data());
  if (gz.size() < kGzipHeaderBytes + kGzipTrailerBytes) return Error::invalid_data("truncated gzip data");
  if (p[0] != 0x1f || p[1] != 0x8b || p[2] != 8 || (p[3] & kReservedFlags) != 0) {
    return Error::invalid_data("not gzip data");
  }
  const std::size_t header = gzip_header_length(p, gz.size());
  if (header == 0 || header + kGzipTrailerBytes > gz.size()) return Error::invalid_data("truncated gzip data");

  // The trailer is only known to be where the member ends once the deflate
  // data has been read; until then its length field is a bound to check.
  const std::uint32_t recorded = read_le32(p + gz.size() - 4);
  if (recorded > static_cast<std::uint64_t>(gz.size()) * kMaxDeflateRatio + kGzipHeaderBytes) {
    return Error::invalid_data("gzip data is corrupt or truncated");
  }
  if (recorded > max_output) return Error::invalid_data(fmt::format("gzip data larger than {} bytes", max_output));

  std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> decompressor(libdeflate_alloc_decompressor());
  if (!decompressor) return Error::internal("cannot allocate a gzip decompressor");
  // libdeflate inflates into one buffer. It starts at what the compressed
  // size makes likely and doubles while the data needs more, so a damaged
  // trailer that claims a gigabyte costs what the data really holds.
  std::size_t room = std::min<std::size_t>(
      recorded, std::max<std::size_t>(kFirstInflateRoom, (gz.size() - header) * kLikelyDeflateRatio));
  std::string out;
  std::size_t in_used = 0;
  std::size_t out_used = 0;
  for (;;) {
    // Each attempt inflates from the start: the smaller buffer goes before
    // the larger is made, so the peak is the last buffer, not the last two.
    std::string().swap(out);
    out.resize(room);
    const libdeflate_result result = libdeflate_deflate_decompress_ex(
        decompressor.get(), p + header, gz.size() - header, out.data(), out.size(), &in_used, &out_used);
    if (result == LIBDEFLATE_SUCCESS) break;
    if (result != LIBDEFLATE_INSUFFICIENT_SPACE) return Error::invalid_data("gzip data is corrupt or truncated");
    if (room >= recorded) return Error::invalid_data("gzip length mismatch");
    room = std::min<std::size_t>(recorded, room * 2);
  }
  const std::size_t trailer = header + in_used;
  if (trailer + kGzipTrailerBytes > gz.size()) return Error::invalid_data("truncated gzip data");
  if (trailer + kGzipTrailerBytes < gz.size()) return Error::invalid_data("trailing bytes after the gzip data");
  if (out_used != recorded) return Error::invalid_data("gzip length mismatch");
  out.resize(out_used);
  const std::uint32_t crc = static_cast<std::uint32_t>(libdeflate_crc32(0, out.data(), out.size()));
  if (crc != read_le32(p + trailer)) return Error::invalid_data("gzip CRC mismatch");
  return out;
}

}  // namespace dravik::gzip
