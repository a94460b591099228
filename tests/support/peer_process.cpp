/*
 * Runs external programs for tests and drives a pouchdb-server over HTTP. PouchdbServer::start
 * picks a port, launches the server through ChildProcess and polls its URL until it answers, so
 * the object handed back is ready for requests. The admin, database and document calls go through
 * request(), which builds a new client each time and adds the login that create_admin stored. The
 * ChildProcess destructor ends the child's whole process group.
 */
#include "support/peer_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "support/run_awaitable.h"
#include "util/base64.h"
#include "util/percent.h"

namespace dravik::test {

using namespace std::chrono_literals;

namespace {

constexpr auto kStopGrace = 3s;
constexpr auto kStartTimeout = 120s;
constexpr auto kPollInterval = 50ms;

http::Client peer_client() {
  http::ClientOptions options;
  options.connect_timeout = 2s;
  options.request_timeout = 10s;
  options.proxy = http::ProxySettings{};  // never through a proxy of the environment
  return http::Client(std::move(options));
}

}  // namespace

// Binding to port 0 lets the system choose the number. The acceptor closes on return, which
// releases the port for the caller's server to bind.
std::uint16_t free_loopback_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
  return acceptor.local_endpoint().port();
}

// Any HTTP response counts as an answer, even a 404; only transport errors lead to another try.
// The deadline is checked between tries, not during one.
bool wait_until_answering(const std::string& url, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const http::Client client = peer_client();
  while (std::chrono::steady_clock::now() < deadline) {
    if (testing::run_awaitable(client.async_send(http::Request::get(url)))) return true;
    std::this_thread::sleep_for(kPollInterval);
  }
  return false;
}

// Null means an empty argv, a file that could not be opened or a failed fork. A failed chdir or
// exec still yields an object, whose child exits with 127 and shows up through running().
std::unique_ptr<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv, const std::string& workdir,
                                                  const std::string& log_path) {
  if (argv.empty()) return nullptr;
  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls are allowed in a threaded process.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Close-on-exec drops this descriptor at exec, while the dup2 copies on 1 and 2 do not inherit
  // the flag and stay open for the program.
  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (log_fd < 0 || null_fd < 0) {
    if (log_fd >= 0) ::close(log_fd);
    if (null_fd >= 0) ::close(null_fd);
    return nullptr;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    if (::chdir(workdir.c_str()) != 0) ::_exit(127);
    ::dup2(null_fd, 0);
    ::dup2(log_fd, 1);
    ::dup2(log_fd, 2);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(log_fd);
  ::close(null_fd);
  if (pid < 0) return nullptr;
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid));
}

bool ChildProcess::running() {
  int status = 0;
  // A successful waitpid also reaps the child, after which the system may reuse its pid; reaped_
  // keeps later calls and the destructor from touching that number again.
  if (!reaped_ && ::waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

ChildProcess::~ChildProcess() {
  if (reaped_) return;
  // The child leads its own process group; signal that group only.
  ::kill(-pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  int status = 0;
  // Zero means the child is still running. It is polled every 50 ms for up to 3 s after SIGTERM,
  // then the group gets SIGKILL and the blocking wait reaps the child.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      return;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

std::unique_ptr<PouchdbServer> PouchdbServer::start() {
  const std::string binary = std::string(DRAVIK_PEERS_DIR) + "/node_modules/.bin/pouchdb-server";
  if (!std::filesystem::exists(binary)) return nullptr;
  std::unique_ptr<PouchdbServer> server(new PouchdbServer());
  const std::uint16_t port = free_loopback_port();
  server->url_ = "http://127.0.0.1:" + std::to_string(port);
  const std::string dir = server->dir_.path();
  server->process_ = ChildProcess::start({binary, "--in-memory", "--port", std::to_string(port), "--host",
                                          "127.0.0.1", "--no-stdout-logs", "--dir", dir, "--config",
                                          dir + "/config.json"},
                                         dir, dir + "/server.log");
  // Returning null here destroys `server` too. Callers get the same null for a missing binary, a
  // failed launch and a server that stayed silent for 120 s.
  if (!server->process_ || !wait_until_answering(server->url_ + "/", kStartTimeout)) return nullptr;
  return server;
}

std::string PouchdbServer::log() const {
  std::ifstream in(dir_.path() + "/server.log");
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Result<http::Response> PouchdbServer::request(const std::string& method, const std::string& path,
                                              std::string body) const {
  http::Headers headers = {{"Content-Type", "application/json"}};
  if (!login_.empty()) headers.emplace_back("Authorization", "Basic " + base64_encode(login_ + ":" + pass_));
  const http::Client client = peer_client();
  return testing::run_awaitable(
      client.async_send(http::Request{method, url_ + path, std::move(headers), std::move(body), {}, {}}));
}

namespace {

Status expect_success(const Result<http::Response>& r, const std::string& what) {
  if (!r) return r.error().context(what);
  // A 201 passes, while a 302 or 404 becomes an error carrying the status and body.
  if (r->status >= 300) return Error::other(what + ": status " + std::to_string(r->status) + " " + r->body);
  return {};
}

}  // namespace

Status PouchdbServer::create_admin(const std::string& login, const std::string& pass) {
  auto r = request("PUT", "/_config/admins/" + login, "\"" + pass + "\"");
  if (auto s = expect_success(r, "create admin"); !s) return s;
  // Stored only after the server accepted the admin, so the first creating request goes out
  // without credentials and a failed one leaves the login unchanged.
  login_ = login;
  pass_ = pass;
  return {};
}

Status PouchdbServer::create_database(const std::string& name) {
  return expect_success(request("PUT", "/" + percent_encode(name)), "create database " + name);
}

Status PouchdbServer::put_document(const std::string& database, const std::string& id, const std::string& json) {
  return expect_success(request("PUT", "/" + percent_encode(database) + "/" + percent_encode(id), json),
                        "put document " + id);
}

}  // namespace dravik::test
