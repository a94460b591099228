// Running commands from tests: capture exit status, standard output and
// standard error of a shell command.
#pragma once

#include <string>

namespace dravik::test {

struct CommandResult {
  int exit_status = -1;
  std::string out;
  std::string err;
};

/// Runs `command` with /bin/sh and waits for it.
CommandResult run_command(const std::string& command);

/// `word` as one word of a /bin/sh command line, whatever it holds.
std::string shell_quoted(const std::string& word);

/// A fresh temporary directory, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  /// Writes `content` to `path()/name` and returns the full path.
  std::string write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

/// The whole content of a file, or an empty string when it cannot be read.
std::string read_file(const std::string& path);

}  // namespace dravik::test
