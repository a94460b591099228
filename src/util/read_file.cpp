#include "util/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace dravik {
namespace {

// Closes the descriptor on every way out.
struct FileDescriptor {
  int fd = -1;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<std::string> read_small_file(const std::string& path, std::size_t max_bytes) {
  // Non-blocking, so that a FIFO or a device in place of the file cannot
  // hold the open (or a read) for ever; only regular files are read at all.
  FileDescriptor file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (file.fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Error::not_found("no such file");
    return Error::io("cannot open the file").with_cause(Error::from_errno(errno));
  }
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return Error::io("cannot read the file").with_cause(Error::from_errno(errno));
  if (!S_ISREG(st.st_mode)) return Error::invalid_data("not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return Error::invalid_data(fmt::format("the file is larger than {} bytes", max_bytes));
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[8192];
  for (;;) {
    const ssize_t got = ::read(file.fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error::io("cannot read the file").with_cause(Error::from_errno(errno));
    }
    if (got == 0) break;
    // The file may grow while it is read.
    if (out.size() + static_cast<std::size_t>(got) > max_bytes) {
      return Error::invalid_data(fmt::format("the file is larger than {} bytes", max_bytes));
    }
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

}  // namespace dravik
