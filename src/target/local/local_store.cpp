#include "target/local/local_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>

#include <fmt/format.h>

namespace dravik {
namespace {

constexpr mode_t kDirMode = 0777;
constexpr mode_t kFileMode = 0666;

Error op_error(std::string_view op, const std::string& path, int err) {
  return Error(ErrorKind::Io, fmt::format("local store: {} \"{}\": {}", op, path, Error::from_errno(err).message()));
}

// A name no other writer picks: concurrent writes of one key each get their
// own temporary file. It starts with "." so listings of backups skip it.
std::string temp_name_in(const std::string& dir) {
  static std::atomic<std::uint64_t> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{}/.{:016x}{:x}.dravik-tmp", dir, rng(), counter.fetch_add(1));
}

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Errors name the object's path, never the temporary file: that name is
// random, and error texts are searched for words (a "403" in it would read
// as a refusal and end the whole run).
Status write_all_and_sync(int fd, const std::string& path, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return op_error("write", path, errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return op_error("fsync", path, errno);
  return {};
}

// Makes the rename itself durable; the object is already in place, so a
// failure here is not reported.
void sync_directory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Status create_dir_all(const std::string& dir) {
  if (dir.empty()) return Error::from_errno(ENOENT);
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::from_errno(EEXIST);
  }
  if (errno != ENOENT) return Error::from_errno(errno);
  const std::string parent = parent_of(dir);
  if (parent != dir) {
    if (Status s = create_dir_all(parent); !s) return s;
  }
  if (::mkdir(dir.c_str(), kDirMode) != 0) {
    // Another writer may have made it in the meantime.
    if (errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Error::from_errno(errno);
  }
  return {};
}

Status write_file_atomically(const std::string& path, std::string_view bytes) {
  const std::string dir = parent_of(path);
  const std::string tmp = temp_name_in(dir);
  constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
  // The directory usually exists (every batch of a database lands in the
  // same one), so it is made only when the first attempt finds it missing.
  int fd = ::open(tmp.c_str(), kCreateFlags, kFileMode);
  if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) {
    if (Status s = create_dir_all(dir); !s) {
      return Error(ErrorKind::Io, fmt::format("local store: create_dir_all \"{}\": {}", dir, s.error().message()));
    }
    fd = ::open(tmp.c_str(), kCreateFlags, kFileMode);
  }
  if (fd < 0) return op_error("create", path, errno);
  FdCloser closer(fd);

  Status written = write_all_and_sync(fd, path, bytes);
  if (written && ::close(closer.release()) != 0) written = op_error("close", path, errno);
  if (written && ::rename(tmp.c_str(), path.c_str()) != 0) written = op_error("rename", path, errno);
  if (!written) {
    ::unlink(tmp.c_str());
    return written;
  }
  sync_directory(dir);
  return {};
}

LocalStore::LocalStore(std::string root) : root_(std::move(root)) {
  if (root_.empty() || root_.back() != '/') root_.push_back('/');
}

boost::asio::awaitable<Status> LocalStore::async_put(ObjectKey key, Bytes bytes) const {
  const std::string_view content = bytes ? std::string_view(*bytes) : std::string_view();
  co_return write_file_atomically(path_of(key), content);
}

}  // namespace dravik
