/*
 * Bridges a plain main function and a coroutine: starts a runtime, blocks until the coroutine has
 * its exit status, and takes everything down again in a fixed order. Both runtime variants end in
 * run_to_end, which differs between them only in the executor and the stop function it is given.
 * Inside such a body, async_run_jobs spreads work over several coroutines and waits for them
 * through one-shot channels. guarded_main stands outside, so an exception that run_to_end rethrows
 * to the command becomes a message and status 2.
 */
#include "tools/tool_support.h"

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "http/client.h"
#include "log/log.h"
#include "util/heap.h"
#include "util/oneshot.h"
#include "util/runtime.h"

namespace dravik::tools {

namespace {

// The arguments are taken by value because the coroutine is spawned detached: its frame must own
// them. If `worker` throws, the send is skipped and the sender goes unsent with the frame.
boost::asio::awaitable<void> run_job(std::function<boost::asio::awaitable<void>(std::size_t)> worker, std::size_t index,
                                     OneShotSender<bool> done) {
  co_await worker(index);
  std::move(done).send(true);
}

}  // namespace

namespace {

// Runs `body` on `executor` to its end; then, since nothing sends after
// that, ends HTTP for the process and stops the runtime with `stop` (what
// still runs goes with it), and rethrows what escaped `body`.
int run_to_end(const boost::asio::any_io_executor& executor,
               const std::function<boost::asio::awaitable<int>()>& body, const std::function<void()>& stop) {
  std::exception_ptr failure;
  int status = kExitAccess;
  try {
    // get() blocks the calling thread and throws what escaped the body. Call this from outside the
    // runtime: on its only thread, the body could never run.
    status = boost::asio::co_spawn(executor, body(), boost::asio::use_future).get();
  } catch (...) {
    failure = std::current_exception();
  }
  // The exception is held until both stops are done. Leaving earlier would destroy the joinable
  // threads of run_on_runtime, which ends the process.
  http::stop_transfers();
  stop();
  if (failure) std::rethrow_exception(failure);
  return status;
}

}  // namespace

int run_on_runtime(unsigned threads, std::function<boost::asio::awaitable<int>()> body) {
  boost::asio::io_context runtime(static_cast<int>(threads));
  // The threads start before the body is spawned; without this guard run() could find no work and
  // return, and the body would never be run.
  auto work = boost::asio::make_work_guard(runtime);
  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (unsigned i = 0; i < std::max(1u, threads); ++i) pool.emplace_back([&runtime] { runtime.run(); });
  return run_to_end(runtime.get_executor(), body, [&] {
    work.reset();
    // Stopping comes before joining: run() then returns even with operations pending, which join()
    // would otherwise wait for.
    runtime.stop();
    for (auto& t : pool) t.join();
  });
}

int run_on_worker_runtime(const char* program, std::function<boost::asio::awaitable<int>()> body) {
  // hardware_concurrency() may return 0 when the count is unknown, hence the minimum of one.
  Runtime runtime(std::max(1u, std::thread::hardware_concurrency()), [program](std::string_view what) {
    std::fputs(fmt::format("{}: task ended abnormally: {}\n", program, what).c_str(), stderr);
  });
  return run_to_end(runtime.executor(), body, [&] { runtime.stop(); });
}

boost::asio::awaitable<void> async_run_jobs(std::size_t jobs, const JobBody& worker) {
  auto executor = co_await boost::asio::this_coro::executor;
  std::vector<OneShotReceiver<bool>> done;
  done.reserve(jobs);
  for (std::size_t i = 0; i < jobs; ++i) {
    auto [tx, rx] = make_oneshot<bool>();
    boost::asio::co_spawn(executor, run_job(worker, i, std::move(tx)), boost::asio::detached);
    done.push_back(std::move(rx));
  }
  // Waiting in start order is enough, since all copies already run; the value received does not
  // matter, only that the wait is over.
  for (auto& rx : done) (void)co_await rx.async_receive();
}

int guarded_main(const char* program, int argc, char** argv, int (*run)(int, char**)) {
  std::signal(SIGPIPE, SIG_IGN);
  keep_freed_memory_for_reuse();
  // Standard output carries the command's results (a JSON document, a
  // table); log lines of the library go beside them, to standard error.
  log::init(log::Stream::Stderr);
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fputs(fmt::format("{}: {}\n", program, e.what()).c_str(), stderr);
    return kExitAccess;
  }
}

// With 8 cores, 4 jobs get 4 threads and 20 get 8; 0 jobs still get one.
unsigned threads_for(std::size_t jobs) {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::max<std::size_t>(1, std::min(jobs, cores)));
}

std::size_t parse_count(std::string_view text, std::size_t max) {
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing text ("4x"), and from_chars itself refuses a sign, a leading
  // space or an overflow. With max 64, "64" gives 64 while "65" and "0" give 0; as zero is never a
  // valid count, it can stand for failure.
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > max) return 0;
  return value;
}

}  // namespace dravik::tools
