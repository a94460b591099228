#include "util/private_files.h"

#include <sys/stat.h>

#include <cerrno>

namespace dravik {

namespace {

// Read once before any thread starts: the umask can only be read by setting
// it, which is safe only while nothing else creates files. The program never
// changes it afterwards.
const mode_t kUmask = [] {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}();

}  // namespace

std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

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
  if (::mkdir(dir.c_str(), kPrivateDirMode) != 0) {
    // Another writer may have made it in the meantime.
    if (errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Error::from_errno(errno);
  }
  // mkdir applied the umask; only a directory made here is set back, and
  // only when the umask took something away.
  if ((kUmask & kPrivateDirMode) != 0) (void)::chmod(dir.c_str(), kPrivateDirMode);
  return {};
}

void make_file_private(int fd) { (void)::fchmod(fd, kPrivateFileMode); }

void make_new_file_private(int fd) {
  if ((kUmask & kPrivateFileMode) != 0) make_file_private(fd);
}

}  // namespace dravik
