// A few threads for blocking system calls (writes, fsync, rename), so that a
// slow disk never holds a thread that serves the network.
//
//   BlockingThreads files(2);
//   Status s = co_await files.async_run([path, bytes] { return write(path, bytes); });
//
// The awaiting coroutine resumes on its own executor with what the work
// returned; an exception thrown by the work is rethrown there. The work runs
// to its end even when the awaiting coroutine is cancelled, so it owns what
// it uses. Each call costs one hand-over to a thread and one back, so work
// goes here whole (a file written, synced and renamed), not call by call.
//
// The destructor waits for work already handed over; the executors of its
// callers must outlive it.
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace dravik {

class BlockingThreads {
 public:
  explicit BlockingThreads(std::size_t threads) : pool_(threads) {}
  BlockingThreads(const BlockingThreads&) = delete;
  BlockingThreads& operator=(const BlockingThreads&) = delete;
  ~BlockingThreads() { pool_.join(); }

  template <class Work>
  boost::asio::awaitable<std::invoke_result_t<Work&>> async_run(Work work) {
    using T = std::invoke_result_t<Work&>;
    // Named, not a temporary of the co_await expression: g++ 12 destroys
    // such a temporary a second time after the suspension.
    auto initiation = [this](auto handler, Work job) {
      auto caller = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
      boost::asio::post(pool_, [handler = std::move(handler), caller = std::move(caller), job = std::move(job)]() mutable {
        std::exception_ptr failed;
        std::optional<T> result;
        try {
          result.emplace(job());
        } catch (...) {
          failed = std::current_exception();
        }
        auto executor = caller.get_executor();
        boost::asio::post(executor, [handler = std::move(handler), failed, result = std::move(result)]() mutable {
          std::move(handler)(failed, std::move(result));
        });
        caller.reset();
      });
    };
    // The value travels in an optional: the completion needs one for the
    // case where the work threw.
    std::optional<T> done =
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<T>)>(
            initiation, boost::asio::use_awaitable, std::move(work));
    co_return std::move(*done);
  }

 private:
  boost::asio::thread_pool pool_;
};

}  // namespace dravik
