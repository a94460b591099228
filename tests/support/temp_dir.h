// A fresh directory under $TMPDIR (or /tmp) for one test, removed with
// everything in it when the object goes away. Not shared between threads.
#pragma once

#include <string>
#include <string_view>

namespace dravik::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const noexcept { return path_; }
  /// Writes `content` to `name` inside the directory; returns the file's path.
  std::string write(std::string_view name, std::string_view content) const;
  /// The path of `name` inside the directory (nothing is created).
  std::string file(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace dravik::testing
