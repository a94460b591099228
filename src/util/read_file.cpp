/*
 * Reads a file in 8 KiB chunks into a string, giving up at the first chunk that would take it past
 * the caller's limit.
 */
#include "util/read_file.h"

#include <cerrno>
#include <fstream>

namespace dravik {

Result<std::string> read_small_file(const std::string& path, std::size_t max_bytes) {
  // Cleared so that a stale ENOENT cannot turn another kind of open failure into NotFound.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT || errno == ENOTDIR) return Error::not_found("no such file");
    return Error::io("cannot open the file");
  }
  std::string out;
  char buf[8192];
  while (in) {
    in.read(buf, sizeof buf);
    const auto got = static_cast<std::size_t>(in.gcount());
    if (out.size() + got > max_bytes) return Error::invalid_data("the file is too large");
    out.append(buf, got);
  }
  if (in.bad()) return Error::io("cannot read the file");
  return out;
}

}  // namespace dravik
