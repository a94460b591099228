#include "util/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "util/oneshot.h"

extern char** environ;

namespace dravik {
namespace {

// Owns one descriptor, -1 meaning none; moving leaves -1 behind, so a descriptor is closed once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  // O_CLOEXEC keeps these ends out of other programs started meanwhile; a stray write end there
  // would hold back end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::from_errno(errno).context("cannot create a pipe");
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnActions() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnActions() {
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};

// Waits for the child's output and exit, or kills it at the deadline.
Result<SubprocessOutput> supervise(pid_t pid, Fd out_fd, Fd err_fd, const SubprocessOptions& options) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + options.timeout;
  SubprocessOutput result;
  std::optional<Error> failure;
  char buf[4096];
  while ((out_fd.get() >= 0 || err_fd.get() >= 0) && !failure) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      failure = Error::timeout(fmt::format("the command did not finish within {} s", options.timeout.count() / 1000.0));
      break;
    }
    // poll skips entries with a negative descriptor, so a stream already closed needs no special
    // case.
    pollfd fds[2] = {{out_fd.get(), POLLIN, 0}, {err_fd.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      failure = Error::from_errno(errno).context("waiting for the command's output");
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      Fd& fd = i == 0 ? out_fd : err_fd;
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // Zero is end of file; a read error ends this stream the same way and leaves the other one
      // going.
      if (n <= 0) {
        fd.reset();
        continue;
      }
      std::string& sink = i == 0 ? result.out : result.err;
      const std::size_t limit = i == 0 ? options.max_stdout : options.max_stderr;
      if (sink.size() + static_cast<std::size_t>(n) > limit) {
        if (i == 0) {
          failure = Error::invalid_data(fmt::format("the command wrote more than {} bytes", limit));
          break;
        }
        // Keeps what still fits and reads on, since a child blocked on a full stderr pipe could
        // not finish. With a limit of 10 and 8 bytes held, a 5-byte read adds 2.
        sink.append(buf, limit - sink.size());
      } else {
        sink.append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  // Both pipes are closed when the child (and anything it started that kept
  // them) is done; it may still be exiting, so wait out the rest of the time.
  int status = 0;
  for (;;) {
    // The command leads its own process group, so whatever it started goes too.
    if (failure) ::kill(-pid, SIGKILL);
    // After a kill the wait may block, as SIGKILL cannot be ignored; otherwise it only polls, so
    // that the deadline is still checked.
    const pid_t got = ::waitpid(pid, &status, failure ? 0 : WNOHANG);
    if (got == pid) break;
    if (got < 0 && errno != EINTR) {
      if (!failure) failure = Error::from_errno(errno).context("waiting for the command");
      break;
    }
    if (got == 0) {
      if (Clock::now() >= deadline) {
        failure = Error::timeout(fmt::format("the command did not finish within {} s", options.timeout.count() / 1000.0));
        // Back to the top, where the failure now set triggers the kill and the blocking wait.
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (failure) return std::move(*failure);
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exit_code = -1;
    result.term_signal = WTERMSIG(status);
  }
  return result;
}

// A coroutine dropped before the answer came leaves its supervisor to end
// alone, as a detached thread.
class DetachUnlessJoined {
 public:
  explicit DetachUnlessJoined(std::thread& thread) : thread_(thread) {}
  DetachUnlessJoined(const DetachUnlessJoined&) = delete;
  DetachUnlessJoined& operator=(const DetachUnlessJoined&) = delete;
  ~DetachUnlessJoined() {
    if (thread_.joinable()) thread_.detach();
  }

 private:
  std::thread& thread_;
};

}  // namespace

boost::asio::awaitable<Result<SubprocessOutput>> run_subprocess(std::vector<std::string> argv,
                                                                SubprocessOptions options) {
  if (argv.empty()) co_return Error::invalid_input("empty command");
  for (const auto& arg : argv) {
    if (arg.find('\0') != std::string::npos) co_return Error::invalid_input("a command argument holds a NUL byte");
  }
  auto out_pipe = make_pipe();
  if (!out_pipe) co_return out_pipe.error();
  auto err_pipe = make_pipe();
  if (!err_pipe) co_return err_pipe.error();

  SpawnActions spawn;
  posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&spawn.actions, out_pipe->write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&spawn.actions, err_pipe->write.get(), STDERR_FILENO);
  posix_spawnattr_setflags(&spawn.attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&spawn.attributes, 0);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &spawn.actions, &spawn.attributes, args.data(), environ);
  out_pipe->write.reset();
  err_pipe->write.reset();
  if (rc != 0) co_return Error(ErrorKind::NotFound, fmt::format("cannot start the command: {}", std::strerror(rc)));

  auto [done_tx, done_rx] = make_oneshot<Result<SubprocessOutput>>();
  std::thread supervisor([pid, out = std::move(out_pipe->read), err = std::move(err_pipe->read), options,
                          tx = std::move(done_tx)]() mutable {
    std::move(tx).send(supervise(pid, std::move(out), std::move(err), options));
  });
  DetachUnlessJoined unless_joined(supervisor);
  auto done = co_await done_rx.async_receive();
  // The send is the supervisor's last act, but its wake-up of this
  // coroutine's runtime may still be under way when the coroutine runs:
  // joining waits for that alone, so the thread is gone before a caller
  // can take the runtime down.
  supervisor.join();
  if (!done) co_return Error::internal("the command's supervisor ended without an answer");
  co_return std::move(*done);
}

}  // namespace dravik
