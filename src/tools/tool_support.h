// What the companion commands (dravik-verify, dravik-restore) share: the
// runtime they run their coroutines on and how they show names read from a
// backup.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace dravik::tools {

/// Exit statuses of the companion commands.
inline constexpr int kExitOk = 0;
inline constexpr int kExitProblems = 1;
inline constexpr int kExitAccess = 2;

/// Runs `body` on a runtime of `threads` threads and returns its result once
/// it has finished; then stops HTTP for the process, so nothing outlives the
/// runtime. An exception escaping `body` is rethrown here.
int run_on_runtime(unsigned threads, std::function<boost::asio::awaitable<int>()> body);

/// As run_on_runtime, on the worker's own runtime (util/runtime.h: one thread
/// per processor, each with its own context), for a command that runs the
/// worker's jobs. An exception escaping a task is reported on standard error
/// after `program` and the runtime goes on, as in the worker.
int run_on_worker_runtime(const char* program, std::function<boost::asio::awaitable<int>()> body);

/// Starts `jobs` copies of `worker` (each given its number, 0 to jobs - 1)
/// on the caller's executor and waits until every copy has ended. `worker`
/// is copied into each copy (taken by reference: a by-value argument would
/// be a temporary of the caller's co_await expression, which g++ 12 destroys
/// twice). An exception escaping a copy ends that copy only.
using JobBody = std::function<boost::asio::awaitable<void>(std::size_t)>;
boost::asio::awaitable<void> async_run_jobs(std::size_t jobs, const JobBody& worker);

/// Threads worth running for `jobs` concurrent jobs on this machine.
unsigned threads_for(std::size_t jobs);

/// The process entry of a companion command: ignores SIGPIPE (a closed
/// output must not kill a check half-way), sends log lines to standard
/// error (DRAVIK_LOG and DRAVIK_LOG_STYLE apply), runs `run` and turns an escaped
/// exception into "<program>: <what>" and exit status kExitAccess.
int guarded_main(const char* program, int argc, char** argv, int (*run)(int, char**));

/// The value of a whole-number option, or 0 when `text` is not one in [1, max].
std::size_t parse_count(std::string_view text, std::size_t max);

}  // namespace dravik::tools
