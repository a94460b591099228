// A local log file opened once and appended to: created with its missing
// parent directories (0750) and truncated, as a file of mode 0640, whatever
// the umask (util/private_files.h). Each append is written at once, on the
// caller's thread: a record of a few hundred bytes goes to the page cache and
// is never synced, so handing it to other threads (as the local store does
// with its synced writes) would cost more than the write.
// Move-only; not thread-safe.
#pragma once

#include <filesystem>
#include <string_view>

#include "util/error.h"

namespace dravik {

class AppendFile {
 public:
  /// Creates (or truncates) the file at `path`, making its directories.
  static Result<AppendFile> create(const std::filesystem::path& path);
  /// Opens the file at `path` to append to what it holds, creating it (and
  /// its directories) when missing.
  static Result<AppendFile> open_for_append(const std::filesystem::path& path);

  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  /// Writes all of `text` at the end of the file.
  Status append(std::string_view text);

 private:
  explicit AppendFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace dravik
