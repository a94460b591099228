// Runs the real binary for the argument rules and the secrets-file failures.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace dravik {
namespace {

using testing::TempDir;

constexpr auto kProcessDeadline = std::chrono::seconds(30);
// Passed as argv[0], so the expected usage text does not depend on where the binary lies.
constexpr const char* kUsageName = "dravik-under-test";

struct Outcome {
  // Holds the exit code, or 128 plus the signal number if a signal ended the process: a SIGKILL at
  // the deadline gives 128 + 9 = 137.
  int status = -1;
  std::string out;
  std::string err;
};

// Runs DRAVIK_BINARY with argv[0] = kUsageName and `args`; kills it past the deadline.
Outcome run(const std::vector<std::string>& args) {
  // Close-on-exec drops the original pipe ends in the child at execv. The copies dup2 makes on 1
  // and 2 do not inherit the flag and stay open.
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(kUsageName));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // execv finds the end of the argument list by this null pointer.
    argv.push_back(nullptr);
    ::execv(DRAVIK_BINARY, argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  Outcome o;
  const auto deadline = std::chrono::steady_clock::now() + kProcessDeadline;
  // Both streams are polled together, because draining one to its end first could block forever
  // while the child waits on a full pipe for the other.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    // Recomputed on each pass, so output trickling in cannot extend the total time. When poll
    // times out, no descriptor has events and the next pass ends up in the kill below.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      ADD_FAILURE() << "process did not end in time";
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // Testing for any event, not just POLLIN, also catches the hang-up poll reports when the
      // child closes its end; the read then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll ignores negative descriptors, so a finished stream drops out while the other is
        // still read. The loop ends when both are at -1.
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? o.out : o.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  // Only streams still open after an early break are left to close here.
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return o;
}

const std::string kUsage = std::string("Usage: ") + kUsageName + " <config.yaml> <secrets.yaml>\n       " + kUsageName +
                           " --version  show version and git commit\n";

TEST(StartupArgs, WrongArgumentCountPrintsUsage) {
  // The lower-case "-v" is not a version flag and counts as a single argument, so it gets the
  // usage text just like "config.yaml".
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"config.yaml"}, {"a", "b", "c"}, {"-v"}}) {
    SCOPED_TRACE(args.size());
    Outcome o = run(args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, kUsage);
    EXPECT_EQ(o.out, "");
  }
}

TEST(StartupArgs, VersionWithoutFiles) {
  const std::string prefix = "dravik 0.1.0 (git commit: ";
  // A full SHA-1 commit id in hex digits.
  constexpr std::size_t kRevisionLength = 40;
  for (const char* flag : {"--version", "-V"}) {
    SCOPED_TRACE(flag);
    Outcome o = run({flag});
    EXPECT_EQ(o.status, 0);
    // The 2 stands for the closing ")\n": 26 + 40 + 2 = 68 characters. This is an ASSERT because
    // substr below throws if the output is shorter than its start position.
    ASSERT_EQ(o.out.size(), prefix.size() + kRevisionLength + 2) << o.out;
    EXPECT_EQ(o.out.substr(0, prefix.size()), prefix);
    EXPECT_EQ(o.out.substr(prefix.size() + kRevisionLength), ")\n");
    EXPECT_EQ(o.out.substr(prefix.size(), kRevisionLength).find_first_not_of("0123456789abcdef"), std::string::npos) << o.out;
    EXPECT_EQ(o.err, "");
  }
}

TEST(StartupArgs, VersionFollowedByArgumentIsAConfigPath) {
  TempDir dir;
  // "--version" is the configuration path here; the secrets file is read first and is missing.
  Outcome o = run({"--version", dir.file("absent-secrets.yaml")});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Error: secrets file " + dir.file("absent-secrets.yaml") + ": No such file or directory (os error 2)\n");
  // The flag counts only as the sole argument; with a second one, no version line may appear.
  EXPECT_EQ(o.out.find("git commit"), std::string::npos);
}

// Watches `path` for being opened while the program runs.
class OpenWatch {
 public:
  // The kernel queues open events from here on, so the watch must be created after the test has
  // written the file, which opens it too, and before the program runs.
  explicit OpenWatch(const std::string& path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, path.c_str(), IN_OPEN), 0);
  }
  ~OpenWatch() { ::close(fd_); }
  // Non-blocking mode makes the read fail at once when nothing was opened, which gives false. A
  // successful read consumes the queued events, so ask only once per watch.
  bool opened() const {
    // The kernel writes inotify_event records into the buffer, hence the alignment.
    alignas(inotify_event) char buf[4096];
    return ::read(fd_, buf, sizeof buf) > 0;
  }

 private:
  int fd_;
};

TEST(StartupArgs, SecretsFailuresStopBeforeTheConfigIsOpened) {
  struct Case {
    std::string label;
    std::string secrets_name;     // inside the temp dir; empty = the directory itself
    const char* secrets_content;  // nullptr = do not create
    std::string error;
  };
  const std::vector<Case> cases = {
      {"missing file", "absent.yaml", nullptr, "No such file or directory (os error 2)\n"},
      {"directory", "", nullptr, "Is a directory (os error 21)\n"},
      {"malformed", "s.yaml", "- {name: a\n", "end of map flow not found at line 2 column 1\n"},
      {"duplicate", "s.yaml", "- {name: a, login: u, pass: p}\n- {name: a, login: v, pass: q}\n",
       "[1]: duplicate name in list at line 2 column 3\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    // This config is itself invalid, as the next test shows, so reading it before the secrets
    // would also change the error text.
    const std::string config = dir.write("config.yaml", "clusters: []\ndb_selectors: []\n");
    std::string secrets = c.secrets_name.empty() ? dir.path() : dir.file(c.secrets_name);
    if (c.secrets_content != nullptr) dir.write(c.secrets_name, c.secrets_content);
    // Placed after both writes, so only the program's own access can be seen.
    OpenWatch watch(config);
    Outcome o = run({config, secrets});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Error: secrets file " + secrets + ": " + c.error);
    EXPECT_FALSE(watch.opened());
  }
}

TEST(StartupArgs, ConfigErrorAfterSecretsLoad) {
  TempDir dir;
  const std::string secrets = dir.write("s.yaml", "- {name: main, login: admin, pass: Zq9-unique-pass}\n");
  const std::string config = dir.write("config.yaml", "clusters: []\ndb_selectors: []\n");
  // Counterpart to the test above: with the same config but valid secrets the watch does report an
  // open, which shows that its silence there means something.
  OpenWatch watch(config);
  Outcome o = run({config, secrets});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Error: configuration file " + config + ": clusters is empty, cannot create default job\n");
  EXPECT_TRUE(watch.opened());
}

TEST(StartupArgs, PasswordNeverPrinted) {
  const std::string pass = "Zq9-unique-pass";
  // Each pair must fail to start, from a login with a space, a job naming the undefined secret
  // "other", and a config that holds the password where a list belongs. The last one checks that a
  // parse error does not quote the offending value.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"- {name: main, login: 'ad min', pass: " + pass + "}\n", "clusters: []\ndb_selectors: []\n"},
      {"- {name: main, login: admin, pass: " + pass + "}\n",
       "clusters: [{name: c, url: 'http://127.0.0.1:9/'}]\ndb_selectors: [{name: s, regex: ['.*']}]\n"
       "jobs: [{name: j, cluster: c, secret: other, db_selector: [{name: s}]}]\n"},
      {"- {name: main, login: admin, pass: " + pass + "}\n", "clusters: {bad: " + pass + "}\n"},
  };
  for (const auto& [secrets_yaml, config_yaml] : cases) {
    TempDir dir;
    Outcome o = run({dir.write("c.yaml", config_yaml), dir.write("s.yaml", secrets_yaml)});
    EXPECT_EQ(o.status, 1) << o.err;
    // rfind with position 0 matches only at the start, so this is a prefix check.
    EXPECT_EQ(o.err.rfind("Error: ", 0), 0u) << o.err;
    EXPECT_EQ(o.out.find(pass), std::string::npos);
    EXPECT_EQ(o.err.find(pass), std::string::npos) << o.err;
  }
}

}  // namespace
}  // namespace dravik
