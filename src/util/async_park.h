// Building block of the asynchronous primitives (channel, mutex, semaphore,
// one-shot, wait-first): parks the calling coroutine on a primitive until the
// primitive completes it, exactly once, from any thread.
//
// Protocol. Every primitive guards its state with its own std::mutex. A parked
// coroutine is a `Parked<R>` node; whoever completes it (the primitive's wake
// path or a cancellation) sets `done` under that mutex first, then, after
// unlocking, calls `resume`. The coroutine continues on its own executor (the
// completion is deferred), never inside the code that woke it, so no primitive
// lock is ever held while user code runs.
//
// Deferred, not posted: a waker on a runtime thread queues the continuation
// on that thread, to run once the waker's own handler has returned, instead of
// waking an idle thread for it. Over many small databases those wake-ups (a
// futex call on each side, a thread scheduled in and out) cost more than the
// work they handed over. A waker outside the runtime (a file thread) still
// wakes one of its threads, as a post would.
//
// Cancellation. If the awaiting operation has a connected cancellation slot
// (for example an operand of the awaitable operators `||`), a cancellation
// removes the node before it is completed and the coroutine sees
// boost::asio::error::operation_aborted; a node already completed ignores it,
// so an item handed over is never lost to a late cancellation. Asio emits
// cancellation on the thread of the operation that caused it, so combine
// operations with `||` only inside a coroutine that runs on a strand; on a
// multi-threaded io_context without a strand prefer async_wait_first
// (util/wait_first.h), which needs no cancellation at all.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace dravik::detail {

template <class R>
struct Parked {
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, R)>;
  // Built in place: the move assignment of any_completion_handler in Boost
  // 1.81 recurses without end, so it is only ever move-constructed.
  template <class H>
  Parked(H&& h, boost::asio::any_io_executor ex) : handler(std::forward<H>(h)), executor(std::move(ex)) {}

  Handler handler;
  boost::asio::any_io_executor executor;  ///< where the coroutine continues
  bool done = false;  ///< guarded by the owning primitive's mutex
};

template <class R>
using ParkedPtr = std::shared_ptr<Parked<R>>;

/// Continues the parked coroutine with (ec, value) on its own executor. Call
/// once, after setting `done` under the primitive's lock, without the lock.
template <class R>
void resume(Parked<R>& node, boost::system::error_code ec, R value) {
  auto handler = std::move(node.handler);
  boost::asio::defer(node.executor, [h = std::move(handler), ec, v = std::move(value)]() mutable { std::move(h)(ec, std::move(v)); });
}

/// Parks the calling coroutine.
///
/// `arm(node)` locks the primitive; it either sets node->done and returns the
/// immediate result, or stores the node for a later wake and returns nullopt.
/// `cancel(node)` locks the primitive; if the node is stored and not done it
/// removes it, sets done and returns true; otherwise it returns false.
/// A cancelled wait throws boost::system::system_error(operation_aborted).
template <class R, class Arm, class Cancel>
boost::asio::awaitable<R> async_park(Arm arm, Cancel cancel) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code, R)>(
      [arm = std::move(arm), cancel = std::move(cancel)](auto handler) mutable {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
        auto node = std::make_shared<Parked<R>>(std::move(handler), std::move(ex));
        // The slot is armed before the node becomes visible to other threads:
        // once stored, it may be completed and the coroutine resumed at once.
        if (slot.is_connected()) {
          slot.assign([node, cancel](boost::asio::cancellation_type_t) mutable {
            if (cancel(node)) resume(*node, boost::asio::error::operation_aborted, R{});
          });
        }
        std::optional<R> now = arm(node);
        if (now) {
          if (slot.is_connected()) slot.clear();
          resume(*node, boost::system::error_code{}, std::move(*now));
        }
      },
      boost::asio::use_awaitable);
}

}  // namespace dravik::detail
