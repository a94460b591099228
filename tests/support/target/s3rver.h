// An s3rver process (the S3-compatible test peer from tests/peers) on a free
// 127.0.0.1 port, serving bucket "backups" from a temporary directory, with
// its default credentials S3RVER / S3RVER. Stopped on destruction.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace dravik::testing {

class S3rver {
 public:
  static constexpr const char* kBucket = "backups";
  static constexpr const char* kAccessKey = "S3RVER";
  static constexpr const char* kSecretKey = "S3RVER";

  /// The s3rver entry script, or nullopt when the peers are not installed.
  static std::optional<std::string> script() {
    const std::string path = std::string(DRAVIK_PEERS_DIR) + "/node_modules/s3rver/bin/s3rver.js";
    if (!std::filesystem::exists(path)) return std::nullopt;
    return path;
  }

  /// Starts the server; port() is 0 when it did not come up.
  S3rver() {
    auto js = script();
    if (!js) return;
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Never outlive the test, and hold none of its output streams open.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, STDIN_FILENO);
      ::dup2(devnull, STDERR_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      ::execlp("node", "node", js->c_str(), "-d", data_.path().c_str(), "-a", "127.0.0.1", "-p", "0",
               "--configure-bucket", kBucket, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* f = ::fdopen(out[0], "r");
    char line[512];
    // "S3rver listening on 127.0.0.1:<port>"
    while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) {
      const std::string text(line);
      const std::size_t at = text.find("listening on 127.0.0.1:");
      if (at != std::string::npos) {
        port_ = static_cast<std::uint16_t>(std::stoi(text.substr(at + 23)));
        break;
      }
    }
    // Keep draining its output so the server never blocks on a full pipe.
    drain_ = std::thread([f] {
      char buf[512];
      while (f != nullptr && std::fgets(buf, sizeof buf, f) != nullptr) {
      }
      if (f != nullptr) std::fclose(f);
    });
  }
  S3rver(const S3rver&) = delete;
  S3rver& operator=(const S3rver&) = delete;
  ~S3rver() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (drain_.joinable()) drain_.join();
  }

  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  /// Where the server keeps its buckets and objects on disk.
  const std::string& data_dir() const { return data_.path(); }

 private:
  TempDir data_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::thread drain_;
};

}  // namespace dravik::testing
