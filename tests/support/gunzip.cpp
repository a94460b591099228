/*
 * Inflates one gzip stream held in memory, growing the output 16384 bytes at a time.
 */
#include "support/gunzip.h"

#include <zlib.h>

namespace dravik::test {

std::optional<std::string> gunzip(const std::string& gz) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  // Truncated input ends the loop with Z_BUF_ERROR, and bytes after the first member stay in
  // avail_in; both give nullopt.
  const bool consumed_all = zs.avail_in == 0;
  inflateEnd(&zs);
  if (rc != Z_STREAM_END || !consumed_all) return std::nullopt;
  return out;
}

}  // namespace dravik::test
