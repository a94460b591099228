// Real peers for integration tests: a child process started on a free
// loopback port and stopped (by its own process id) when the owner goes away,
// and pouchdb-server on top of it as a CouchDB-compatible cluster.
//
//   auto couch = test::PouchdbServer::start();
//   if (!couch) GTEST_SKIP() << "pouchdb-server is not installed";
//   ASSERT_TRUE(couch->create_admin("admin", "pw"));
//   ASSERT_TRUE(couch->create_database("orders"));
//   use(couch->url());
//
// Not thread-safe: one owner per object.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http/client.h"
#include "support/temp_dir.h"
#include "util/error.h"

namespace dravik::test {

/// A loopback port that was free a moment ago (bound to port 0, then released).
std::uint16_t free_loopback_port();

/// Polls GET `url` until it answers with any status, or `timeout` passes.
bool wait_until_answering(const std::string& url, std::chrono::milliseconds timeout);

class ChildProcess {
 public:
  /// Starts `argv` (argv[0] is a path) in `workdir` with standard output and
  /// error appended to `log_path`; nullptr when it cannot be started.
  static std::unique_ptr<ChildProcess> start(const std::vector<std::string>& argv, const std::string& workdir,
                                             const std::string& log_path);
  /// Terminates the child (SIGTERM, then SIGKILL after a grace period) and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const noexcept { return pid_; }
  /// False once the child has ended (it is reaped then).
  bool running();

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  bool reaped_ = false;
};

class PouchdbServer {
 public:
  /// pouchdb-server in memory on a free 127.0.0.1 port, answering; nullptr
  /// when the peer is not installed or does not come up.
  static std::unique_ptr<PouchdbServer> start();

  /// "http://127.0.0.1:<port>".
  const std::string& url() const noexcept { return url_; }
  /// The server's log (for failure messages).
  std::string log() const;

  /// Makes `login` an administrator; later calls authenticate as it.
  Status create_admin(const std::string& login, const std::string& pass);
  Status create_database(const std::string& name);
  /// Stores `json` as document `id` of `database`.
  Status put_document(const std::string& database, const std::string& id, const std::string& json);
  /// Any request with the administrator's credentials (if set).
  Result<http::Response> request(const std::string& method, const std::string& path, std::string body = {}) const;

 private:
  PouchdbServer() = default;
  testing::TempDir dir_;
  std::string url_;
  std::unique_ptr<ChildProcess> process_;
  std::string login_;
  std::string pass_;
};

}  // namespace dravik::test
