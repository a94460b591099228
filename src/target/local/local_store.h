// The local file-system object store: an object is the file at the root
// directory followed by the key.
//
// A write goes to a fresh temporary file in the final file's directory, which
// is flushed to disk and then renamed over the final name, so readers see the
// old content or the whole new content, never a partial file; a failed write
// removes its temporary file. Missing parent directories are created
// (permission bits 0777 before the umask; files 0666 before the umask).
// Immutable; concurrent writes, even to the same key, are safe (the last
// rename wins).
//
// Listing walks the folder's directory tree without following symbolic
// links; it reports regular files only and leaves out the temporary files of
// writes in progress. Reads refuse anything but a regular file.
#pragma once

#include <string>

#include "target/object_store.h"

namespace dravik {

class LocalStore final : public ObjectStore {
 public:
  /// `root` is the directory keys are relative to; "/" for the program.
  explicit LocalStore(std::string root = "/");

  boost::asio::awaitable<Status> async_put(ObjectKey key, Bytes bytes) const override;
  boost::asio::awaitable<Result<std::vector<ObjectInfo>>> async_list(std::string prefix) const override;
  boost::asio::awaitable<Result<Bytes>> async_get(ObjectKey key) const override;
  std::string describe() const override { return "LocalFileSystem(" + root_ + ")"; }

  /// The file path of `key`.
  std::string path_of(const ObjectKey& key) const { return root_ + key.str(); }

 private:
  std::string root_;  // ends with "/"
};

/// Creates `dir` and every missing parent (0777 before the umask). An
/// existing directory is success; the error carries the system's text.
Status create_dir_all(const std::string& dir);

/// Writes `bytes` to `path` through a temporary file in the same directory,
/// fsync and rename, creating missing parent directories first.
Status write_file_atomically(const std::string& path, std::string_view bytes);

}  // namespace dravik
