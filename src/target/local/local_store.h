// The local file-system object store: an object is the file at the root
// directory followed by the key.
//
// A write goes to a fresh temporary file in the final file's directory, which
// is flushed to disk and then renamed over the final name, so readers see the
// old content or the whole new content, never a partial file; a failed write
// removes its temporary file. Missing parent directories are created. Files
// are 0640 and directories 0750 whatever the umask (util/private_files.h).
//
// The first write into a directory removes the temporary files there that
// are older than the process: what a killed run left behind. A store is made
// per run, so each run cleans every directory it writes into once.
//
// Listing walks the folder's directory tree without following symbolic
// links; it reports regular files only and leaves out the temporary files of
// writes in progress. Reads refuse anything but a regular file.
//
// Folder locks: a database folder is locked by a byte of one lock file in
// its parent directory (kFolderLockFile), at an offset taken from the
// folder's name, with an open-file-description lock. One open file serves
// every folder of a parent, so a run over thousands of databases holds them
// all with one descriptor; the system drops the locks of a process that
// dies, so no lock outlives its run. The lock file is the store's own:
// listings leave it out.
//
// Writes (the file, its fsync, the rename and the directory's sync) run on
// threads of the store's own, started with its first write, so a slow disk
// never holds the threads that serve the network; reads and listings run on
// the caller's thread.
//
// Safe for concurrent writes, even to the same key (the last rename wins);
// its changing state (the directories already cleaned, the threads once
// started) is locked. The store waits, when destroyed, for writes already
// under way.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "target/object_store.h"

namespace dravik {

class BlockingThreads;

class LocalStore final : public ObjectStore {
 public:
  /// `root` is the directory keys are relative to; "/" for the program.
  explicit LocalStore(std::string root = "/");
  ~LocalStore() override;
  LocalStore(const LocalStore&) = delete;
  LocalStore& operator=(const LocalStore&) = delete;

  boost::asio::awaitable<Status> async_put(ObjectKey key, Bytes bytes) const override;
  boost::asio::awaitable<Result<std::vector<ObjectInfo>>> async_list(std::string prefix) const override;
  boost::asio::awaitable<Result<Bytes>> async_get(ObjectKey key) const override;
  Result<std::optional<FolderLock>> try_lock_folder(const ObjectKey& folder) const override;
  std::string describe() const override { return "LocalFileSystem(" + root_ + ")"; }

  /// The file path of `key`.
  std::string path_of(const ObjectKey& key) const { return root_ + key.str(); }

 private:
  void sweep_once(const std::string& dir) const;
  BlockingThreads& file_threads() const;

  std::string root_;  // ends with "/"; constant after construction
  mutable std::mutex swept_mutex_;
  mutable std::unordered_set<std::string> swept_;  // guarded by swept_mutex_
  mutable std::once_flag file_threads_started_;
  mutable std::unique_ptr<BlockingThreads> file_threads_;  // set once, by file_threads()
  struct LockFile;
  mutable std::mutex lock_files_mutex_;
  mutable std::unordered_map<std::string, std::weak_ptr<LockFile>> lock_files_;  // guarded by lock_files_mutex_
};

/// The name of the lock file in the parent directory of locked folders.
inline constexpr const char* kFolderLockFile = ".dravik-folders.lock";

/// Writes `bytes` to `path` (mode 0640) through a temporary file in the same
/// directory, fsync and rename, creating missing parent directories first.
Status write_file_atomically(const std::string& path, std::string_view bytes);

}  // namespace dravik
