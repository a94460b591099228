#include "util/append_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>
#include <utility>

#include "util/private_files.h"

namespace dravik {

namespace {

Result<int> open_log(const std::filesystem::path& path, int flags) {
  // A log is usually new: made exclusively, it has its mode already. One
  // that exists (an earlier run's) is opened as it is and set to the mode.
  const auto open_new_or_existing = [&]() -> std::pair<int, bool> {
    const int fd = ::open(path.c_str(), (flags | O_EXCL) & ~O_TRUNC, kPrivateFileMode);
    if (fd >= 0 || errno != EEXIST) return {fd, true};
    return {::open(path.c_str(), flags, kPrivateFileMode), false};
  };
  // Parents are made only when missing: most logs of a run share a directory.
  auto [fd, created] = open_new_or_existing();
  if (fd < 0 && errno == ENOENT) {
    if (Status made = create_dir_all(path.parent_path().string()); !made) return std::move(made).error();
    std::tie(fd, created) = open_new_or_existing();
  }
  if (fd < 0) return Error::from_errno(errno);
  if (created) {
    make_new_file_private(fd);
  } else {
    make_file_private(fd);
  }
  return fd;
}

}  // namespace

Result<AppendFile> AppendFile::create(const std::filesystem::path& path) {
  auto fd = open_log(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC);
  if (!fd) return std::move(fd).error();
  return AppendFile(*fd);
}

Result<AppendFile> AppendFile::open_for_append(const std::filesystem::path& path) {
  auto fd = open_log(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC);
  if (!fd) return std::move(fd).error();
  return AppendFile(*fd);
}

AppendFile::AppendFile(AppendFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  std::swap(fd_, other.fd_);
  return *this;
}

AppendFile::~AppendFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status AppendFile::append(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::from_errno(errno);
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace dravik
