// The worker's asynchronous runtime: one thread per processor, each running
// an io_context of its own, and a placement for long-lived tasks: on the
// thread with the fewest tasks (place_task), or kept together on a thread
// chosen so (least_busy_threads, place_task_on) when they are light work
// that mostly waits.
//
// Why not one io_context run by every thread: Asio's scheduler wakes an idle
// thread whenever a thread takes a handler while another one is queued. With
// many small databases the handlers are a few microseconds each, so most of
// those wake-ups found nothing to do, and waking and sleeping cost about as
// much CPU as the backup itself. Here a task's continuations stay on its own
// thread (no lock, no wake-up), and a thread is woken only when work is
// handed to it from another one. What that costs is balance: a task never
// moves, so two busy tasks placed on one thread share it while another may
// idle; tasks are spread by count, and a run's CPU-heavy tasks (its workers)
// are few against the threads.
//
// Every HTTP transfer of the runtime is driven from its first thread's
// context (`transfer_context`), so the runtime shares one connection pool and
// one limit on connections per host, as a single context did.
//
//   Runtime runtime(std::thread::hardware_concurrency(), report);
//   co_spawn(runtime.executor(), main_task(), use_future).get();
//   // inside a task:
//   TaskPlacement placed = place_task(co_await this_coro::executor);
//   co_spawn(placed.executor, body(), [hold = std::move(placed.hold)](auto...) {});
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace dravik {

class Runtime {
 public:
  /// Called on the thread where an exception escaped a handler; the thread
  /// then goes on running its context.
  using EscapeReport = std::function<void(std::string_view what)>;

  /// Starts `threads` threads (at least one), each running its own context.
  Runtime(unsigned threads, EscapeReport report);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  /// The first thread's executor: for the main task.
  boost::asio::any_io_executor executor() const;
  std::size_t thread_count() const { return contexts_.size(); }

  /// Stops every thread once no handler of theirs runs any more, and joins
  /// them; what is still queued is destroyed with the runtime. Idempotent.
  void stop();

  struct Shared;

 private:
  class Context;
  std::vector<std::unique_ptr<Context>> contexts_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keep_running_;
  std::vector<std::thread> threads_;
  std::shared_ptr<Shared> shared_;
};

/// Where a new long-lived task runs, and its count on that thread, held
/// until the task ends.
struct TaskPlacement {
  boost::asio::any_io_executor executor;
  std::shared_ptr<void> hold;
};

/// The least busy thread of the Runtime whose context `near` runs on (seen
/// through strands); `near` itself, with nothing held, for any other executor.
TaskPlacement place_task(const boost::asio::any_io_executor& near);

/// The `count` least busy threads of the Runtime `near` belongs to (never
/// the first while there are others), for tasks spread over them in turn by
/// place_task_on; distinct while there are enough. `count` copies of `near`
/// for any other executor.
std::vector<boost::asio::any_io_executor> least_busy_threads(const boost::asio::any_io_executor& near,
                                                             std::size_t count);

/// A new long-lived task on the thread of `where` itself, counted there when
/// `where` is one of a Runtime's.
TaskPlacement place_task_on(const boost::asio::any_io_executor& where);

/// The io_context behind an executor (a polymorphic one, holding any of the
/// kinds below), looking through strands; null when it is none we know of.
template <class Executor>
boost::asio::io_context* io_context_of(const Executor& executor) {
  namespace asio = boost::asio;
  if (const auto* e = executor.template target<asio::io_context::executor_type>()) return &e->context();
  if (const auto* s = executor.template target<asio::strand<asio::io_context::executor_type>>()) {
    return &s->get_inner_executor().context();
  }
  if (const auto* s = executor.template target<asio::strand<asio::any_io_executor>>()) {
    return io_context_of(s->get_inner_executor());
  }
  if constexpr (!std::is_same_v<Executor, asio::any_io_executor>) {
    if (const auto* any = executor.template target<asio::any_io_executor>(); any != nullptr && *any) {
      return io_context_of(*any);
    }
  }
  return nullptr;
}

/// The context that carries the HTTP transfers of `context`: the first of its
/// Runtime's, or `context` itself when it belongs to no Runtime.
boost::asio::io_context& transfer_context(boost::asio::io_context& context);

}  // namespace dravik
