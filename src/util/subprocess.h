// Running a helper command without a shell: argv[0] is looked up on PATH,
// the environment is inherited, standard input is /dev/null, and standard
// output and standard error are captured up to a bound each. A command that
// outlives its time-out is killed (SIGKILL).
//
// The blocking part (waiting for output and exit) runs on a thread of its
// own, so the awaiting coroutine's executor stays free. Safe from any thread.
//
//   auto out = co_await run_subprocess({"helper", "--json"}, {.timeout = 30s});
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/error.h"

namespace dravik {

struct SubprocessOptions {
  std::chrono::milliseconds timeout{60000};
  std::size_t max_stdout = 64 * 1024;  ///< more output than this fails the run
  std::size_t max_stderr = 16 * 1024;  ///< stderr beyond this is dropped
};

struct SubprocessOutput {
  int exit_code = 0;    ///< the exit status; -1 when ended by a signal
  int term_signal = 0;  ///< the signal that ended it, or 0
  std::string out;
  std::string err;
};

/// Runs `argv` (not empty) to its end. Errors: kind InvalidInput for an empty
/// argv or an argument with a NUL byte, NotFound when the program cannot be
/// started, Timeout when it ran too long (it is killed), InvalidData when its
/// standard output exceeded max_stdout (it is killed), Io for a failure of
/// the pipes. Error texts never contain the command's arguments or output.
boost::asio::awaitable<Result<SubprocessOutput>> run_subprocess(std::vector<std::string> argv,
                                                                SubprocessOptions options);

}  // namespace dravik
