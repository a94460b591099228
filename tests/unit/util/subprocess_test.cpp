/*
 * Runs real commands through run_subprocess and checks what comes back: output, exit status or
 * signal, or an error. A command that ran is a successful result even when it failed; errors are
 * for those that could not start, outlived the time-out or wrote too much. The run helper drives
 * the awaitable to its end, so each test reads as plain sequential code.
 */
#include "util/subprocess.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/run_awaitable.h"
#include "support/temp_dir.h"

namespace dravik {
namespace {

using namespace std::chrono_literals;

// Reads the first line only, without its newline; a file that cannot be opened gives an empty
// string.
std::string read_all(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  return text;
}

Result<SubprocessOutput> run(std::vector<std::string> argv, SubprocessOptions options = {}) {
  return testing::run_awaitable(run_subprocess(std::move(argv), options));
}

TEST(Subprocess, CapturesOutputAndExitStatus) {
  auto got = run({"sh", "-c", "printf out; printf err >&2; exit 7"});
  ASSERT_TRUE(got) << got.error().chain_text();
  EXPECT_EQ(got->exit_code, 7);
  EXPECT_EQ(got->term_signal, 0);
  EXPECT_EQ(got->out, "out");
  EXPECT_EQ(got->err, "err");
}

TEST(Subprocess, ArgumentsReachTheProgramUnexpanded) {
  // printf repeats its format for each argument, so the bars show where one argument ends and the
  // next begins. A shell in between would have expanded or run some of them.
  auto got = run({"printf", "%s|", "$HOME", "a b", "*", "; echo injected", "`id`"});
  ASSERT_TRUE(got) << got.error().chain_text();
  EXPECT_EQ(got->out, "$HOME|a b|*|; echo injected|`id`|");
}

TEST(Subprocess, StandardInputIsEmpty) {
  // cat ends only at end of file, so an input left open would keep it waiting.
  auto got = run({"cat"});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->exit_code, 0);
  EXPECT_EQ(got->out, "");
}

TEST(Subprocess, ALongRunningCommandIsKilledAtTheTimeOut) {
  SubprocessOptions options;
  options.timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  // Not killed, the command would end on its own, successfully.
  auto got = run({"sleep", "30"}, options);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ErrorKind::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
}

TEST(Subprocess, WhatTheCommandStartedIsKilledWithIt) {
  testing::TempDir dir;
  const std::string pid_file = dir.file("pid");
  SubprocessOptions options;
  options.timeout = 300ms;
  // The shell exits at once, but its background sleep inherits the output pipes. $! is the pid of
  // that sleep, left in a file for the check below.
  auto got = run({"sh", "-c", "sleep 30 & echo $! > '" + pid_file + "'; exit 0"}, options);
  // The background sleep holds the output pipe: the wait ends at the
  // time-out (without it, at the sleep's end, successfully).
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ErrorKind::Timeout);
  const auto pid = static_cast<pid_t>(std::stol(read_all(pid_file)));
  // Killed: gone, or a zombie until whoever adopted the orphan reaps it.
  auto dead = [&] {
    // Signal 0 delivers nothing and only asks whether the process exists, which a zombie still
    // does.
    if (::kill(pid, 0) != 0) return true;
    const std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
    // The state letter follows the command name, which stands in parentheses and may contain some
    // itself, so the search is for the last one.
    const std::size_t paren = stat.rfind(')');
    return paren != std::string::npos && stat.compare(paren, 3, ") Z") == 0;
  };
  bool gone = false;
  for (int i = 0; i < 3000 && !gone; ++i) {
    gone = dead();
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone);
}

TEST(Subprocess, OutputIsBounded) {
  SubprocessOptions options;
  options.max_stdout = 1000;
  options.max_stderr = 10;
  // The two limits differ: too much standard output fails the run, since a cut result would be
  // misleading, while standard error is cut to its first bytes and the run goes on.
  auto big = run({"sh", "-c", "head -c 100000 /dev/zero"}, options);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind(), ErrorKind::InvalidData);
  auto noisy = run({"sh", "-c", "head -c 100000 /dev/zero >&2; echo ok"}, options);
  ASSERT_TRUE(noisy) << noisy.error().chain_text();
  EXPECT_EQ(noisy->err.size(), 10u);
  EXPECT_EQ(noisy->out, "ok\n");
}

TEST(Subprocess, SignalsAndFailuresToStart) {
  auto killed = run({"sh", "-c", "kill -TERM $$"});
  ASSERT_TRUE(killed);
  // Death by a signal leaves no exit code, so -1 stands there and term_signal tells the cause.
  EXPECT_EQ(killed->exit_code, -1);
  EXPECT_EQ(killed->term_signal, SIGTERM);

  auto missing = run({"/nonexistent/helper", "--secret-arg"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  // Arguments may carry secrets, so the error must not repeat them.
  EXPECT_EQ(missing.error().chain_text().find("secret-arg"), std::string::npos);

  testing::TempDir dir;
  const std::string not_executable = dir.write("plain", "#!/bin/sh\necho hi\n");
  EXPECT_FALSE(run({not_executable}));
  EXPECT_EQ(run({}).error().kind(), ErrorKind::InvalidInput);
  // Arguments are passed to a program as C strings, so one with a NUL inside would arrive as just
  // "a"; it is refused instead.
  EXPECT_EQ(run({"echo", std::string("a\0b", 3)}).error().kind(), ErrorKind::InvalidInput);
}

}  // namespace
}  // namespace dravik
