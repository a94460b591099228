#include "target/local/local_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "util/blocking_threads.h"
#include "util/private_files.h"

namespace dravik {
namespace {

constexpr std::string_view kTempSuffix = ".dravik-tmp";

// A write mostly waits on the disk (fsync). With several in flight a
// journaling file system commits their syncs together: on ext4, 8 writers
// took a run over many small databases from 20 s to 11 s where 2 gained
// nothing. Threads that wait cost no processor.
constexpr std::size_t kFileThreads = 8;

// Taken when the program starts: a temporary file older than this was left
// by an earlier process (a killed run), never by a write of this one.
const timespec kProcessStart = [] {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now;
}();

bool older_than_process(const timespec& t) {
  return t.tv_sec < kProcessStart.tv_sec || (t.tv_sec == kProcessStart.tv_sec && t.tv_nsec < kProcessStart.tv_nsec);
}

Error op_error(std::string_view op, const std::string& path, int err) {
  return Error(ErrorKind::Io, fmt::format("local store: {} \"{}\": {}", op, path, Error::from_errno(err).message()));
}

// A name no other writer picks: concurrent writes of one key each get their
// own temporary file. It starts with "." so listings of backups skip it.
std::string temp_name_in(const std::string& dir) {
  static std::atomic<std::uint64_t> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{}/.{:016x}{:x}{}", dir, rng(), counter.fetch_add(1), kTempSuffix);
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

}  // namespace

Status write_file_atomically(const std::string& path, std::string_view bytes) {
  const std::string dir = parent_of(path);
  const std::string tmp = temp_name_in(dir);
  constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
  // The directory usually exists (every batch of a database lands in the
  // same one), so it is made only when the first attempt finds it missing.
  int fd = ::open(tmp.c_str(), kCreateFlags, kPrivateFileMode);
  if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) {
    if (Status s = create_dir_all(dir); !s) {
      return Error(ErrorKind::Io, fmt::format("local store: create_dir_all \"{}\": {}", dir, s.error().message()));
    }
    fd = ::open(tmp.c_str(), kCreateFlags, kPrivateFileMode);
  }
  if (fd < 0) return op_error("create", path, errno);
  FdCloser closer(fd);
  make_new_file_private(fd);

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

LocalStore::~LocalStore() = default;

// Started with the first write: a store that only reads (verify, restore)
// never needs them.
BlockingThreads& LocalStore::file_threads() const {
  std::call_once(file_threads_started_, [this] { file_threads_ = std::make_unique<BlockingThreads>(kFileThreads); });
  return *file_threads_;
}

boost::asio::awaitable<Result<std::vector<ObjectInfo>>> LocalStore::async_list(std::string prefix) const {
  namespace fs = std::filesystem;
  if (!prefix.empty()) {
    auto key = ObjectKey::parse(prefix);
    if (!key) co_return std::move(key).error();
    prefix = key->str();
  }
  const std::string dir = prefix.empty() ? root_ : root_ + prefix;
  std::vector<ObjectInfo> out;
  std::error_code ec;
  const fs::file_status top = fs::status(dir, ec);
  if (ec || !fs::is_directory(top)) {
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
      co_return op_error("list", dir, ec.value());
    }
    co_return out;
  }
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec);
  if (ec) co_return op_error("list", dir, ec.value());
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) co_return op_error("list", dir, ec.value());
    const fs::file_status status = it->symlink_status(ec);
    if (ec) co_return op_error("list", it->path().string(), ec.value());
    if (!fs::is_regular_file(status)) continue;
    const std::string name = it->path().filename().string();
    if (name.starts_with('.') && name.ends_with(kTempSuffix)) continue;
    if (name == kFolderLockFile) continue;
    const std::string path = it->path().string();
    if (out.size() >= kMaxListedObjects) co_return Error::invalid_data(fmt::format("local store: too many objects below \"{}\"", dir));
    const std::uint64_t size = it->file_size(ec);
    if (ec) co_return op_error("list", path, ec.value());
    out.push_back({path.substr(root_.size()), size});
  }
  if (ec) co_return op_error("list", dir, ec.value());
  std::sort(out.begin(), out.end(), [](const ObjectInfo& a, const ObjectInfo& b) { return a.key < b.key; });
  co_return out;
}

boost::asio::awaitable<Result<Bytes>> LocalStore::async_get(ObjectKey key) const {
  const std::string path = path_of(key);
  // O_NONBLOCK: opening a named pipe planted under an object's name would
  // otherwise wait for a writer forever. Regular files ignore it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) co_return Error::not_found(fmt::format("local store: no object \"{}\"", path));
    co_return op_error("open", path, err);
  }
  FdCloser closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) co_return op_error("stat", path, errno);
  if (!S_ISREG(st.st_mode)) co_return Error::invalid_data(fmt::format("local store: \"{}\" is not a file", path));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kMaxObjectReadBytes) {
    co_return Error::invalid_data(fmt::format("local store: \"{}\" is larger than {} bytes", path, kMaxObjectReadBytes));
  }
  auto content = std::make_shared<std::string>();
  content->resize(static_cast<std::size_t>(size));
  std::size_t done = 0;
  while (done < content->size()) {
    const ssize_t n = ::read(fd, content->data() + done, content->size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      co_return op_error("read", path, errno);
    }
    if (n == 0) break;  // shrank while read: keep what is there
    done += static_cast<std::size_t>(n);
  }
  content->resize(done);
  co_return Bytes(std::move(content));
}

namespace {

void remove_stale_temporary_files(const std::string& dir) {
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return;
  const int dir_fd = ::dirfd(listing);
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with('.') || !name.ends_with(kTempSuffix) || name.size() == kTempSuffix.size()) continue;
    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (older_than_process(st.st_mtim)) (void)::unlinkat(dir_fd, entry->d_name, 0);
  }
  ::closedir(listing);
}

}  // namespace

void LocalStore::sweep_once(const std::string& dir) const {
  {
    std::lock_guard lock(swept_mutex_);
    if (!swept_.insert(dir).second) return;
  }
  remove_stale_temporary_files(dir);
}

boost::asio::awaitable<Status> LocalStore::async_put(ObjectKey key, Bytes bytes) const {
  // The caller waits for the outcome, so `this` outlives the work.
  auto write = [this, path = path_of(key), bytes = std::move(bytes)] {
    sweep_once(parent_of(path));
    return write_file_atomically(path, bytes ? std::string_view(*bytes) : std::string_view());
  };
  co_return co_await file_threads().async_run(std::move(write));
}


// The open lock file of one parent directory, shared by the locks on its
// folders and closed with the last of them.
struct LocalStore::LockFile {
  explicit LockFile(int descriptor) : fd(descriptor) {}
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile() { ::close(fd); }
  const int fd;
};

namespace {

// The lock byte of a folder name: FNV-1a, kept below 2^62 so that it is a
// valid offset. Stable across processes and versions, as every writer of a
// target must agree on it; two names sharing a byte only make one wait for
// the other's run.
off_t lock_offset_of(std::string_view name) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const unsigned char c : name) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return static_cast<off_t>(h & ((std::uint64_t{1} << 62) - 1));
}

bool set_lock_byte(int fd, off_t offset, short type) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = offset;
  range.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &range) == 0;
}

}  // namespace

Result<std::optional<FolderLock>> LocalStore::try_lock_folder(const ObjectKey& folder) const {
  const std::string path = path_of(folder);
  const std::string parent = parent_of(path);
  const std::string name = path.substr(path.rfind('/') + 1);
  std::shared_ptr<LockFile> file;
  {
    std::lock_guard guard(lock_files_mutex_);
    file = lock_files_[parent].lock();
    if (!file) {
      if (Status made = create_dir_all(parent); !made) {
        return Error(ErrorKind::Io, fmt::format("local store: lock \"{}\": {}", path, made.error().message()));
      }
      const std::string lock_path = parent + "/" + kFolderLockFile;
      const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kPrivateFileMode);
      if (fd < 0) return op_error("open", lock_path, errno);
      file = std::make_shared<LockFile>(fd);
      lock_files_[parent] = file;
    }
  }
  const off_t offset = lock_offset_of(name);
  if (!set_lock_byte(file->fd, offset, F_WRLCK)) {
    const int err = errno;
    if (err == EAGAIN || err == EACCES) return std::optional<FolderLock>();
    return op_error("lock", path, err);
  }
  // The byte is let go with the hold; the file closes with its last lock.
  struct Held {
    Held(std::shared_ptr<LockFile> f, off_t o) : file(std::move(f)), offset(o) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { (void)set_lock_byte(file->fd, offset, F_UNLCK); }
    std::shared_ptr<LockFile> file;
    off_t offset;
  };
  return std::optional<FolderLock>(std::make_shared<const Held>(std::move(file), offset));
}

}  // namespace dravik
