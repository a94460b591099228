// The modes of what the program creates on the local file system. Backups
// and run logs hold user data (with a ".*" selector, the password hashes of
// `_users`), so files are 0640 and directories 0750 whatever the process's
// umask: outside systemd the usual umask of 022 would make them readable by
// everyone. Pure system calls; safe from any thread.
#pragma once

#include <sys/types.h>

#include <string>

#include "util/error.h"

namespace dravik {

inline constexpr mode_t kPrivateFileMode = 0640;
inline constexpr mode_t kPrivateDirMode = 0750;

/// Creates `dir` and every missing parent with mode 0750; directories that
/// already exist keep their mode. An existing directory is success; the
/// error carries the system's text.
Status create_dir_all(const std::string& dir);

/// The directory part of `path`: "." without a "/", "/" for "/x".
std::string parent_of(const std::string& path);

/// Sets the mode of the open file `fd` to 0640 whatever the umask. A file
/// system that refuses modes keeps the mode it was created with, which the
/// umask can only have narrowed, so a failure is not reported.
void make_file_private(int fd);

/// The same for a file this process has just created with mode 0640: a
/// system call only when the umask narrowed that mode.
void make_new_file_private(int fd);

}  // namespace dravik
