// Bounded multi-producer, single-consumer channel for coroutines.
//
//   auto [tx, rx] = make_channel<Batch>(kBatchChannelCapacity);
//   if (!co_await tx.async_send(std::move(batch))) { /* receiver gone; item handed back */ }
//   while (auto batch = co_await rx.async_receive()) { ... }  // nullopt: closed and drained
//
// Semantics the pipeline relies on:
// - A send waits while the channel holds `capacity` items; waiting senders
//   are served in the order in which they started waiting.
// - Sender handles are counted: copies share the channel, and the channel is
//   closed when the last Sender is destroyed. The receiver still gets every
//   queued item (and the items of senders that were waiting) before it sees
//   the end (nullopt).
// - The Receiver is the only consumer and is move-only. Once it is destroyed
//   every send fails at once and hands its item back; items still queued are
//   destroyed.
// - Capacity 0 is a programming error: the process ends.
//
// Thread-safety: any handle may be used from any thread; one handle object
// must not be used by two threads at once (copy a Sender instead). Waiting
// coroutines continue on their own executor. A receive that is cancelled
// (see util/async_park.h) takes nothing from the channel.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/async_park.h"
#include "util/wait_first.h"

namespace dravik {

enum class SendStatus {
  Sent,    ///< the item is in the channel (or with the receiver)
  Full,    ///< try_send only: no room now
  Closed,  ///< the receiver is gone
};

/// Outcome of a send. On failure the item comes back in `item`.
template <class T>
struct SendResult {
  SendStatus status = SendStatus::Closed;
  std::optional<T> item;

  bool sent() const noexcept { return status == SendStatus::Sent; }
  explicit operator bool() const noexcept { return sent(); }
};

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

[[noreturn]] inline void channel_fatal(const char* what) {
  std::fputs(what, stderr);
  std::fputs("\n", stderr);
  std::abort();
}

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  struct SendWaiter {
    ParkedPtr<SendResult<T>> node;
    T item;
  };
  using Woken = std::vector<std::pair<std::shared_ptr<Selector>, std::size_t>>;

  std::mutex mu;
  const std::size_t capacity;
  std::deque<T> queue;
  // Invariant: senders wait only while the queue is full, and the receiver
  // waits only while it is empty.
  std::deque<SendWaiter> send_waiters;
  ParkedPtr<std::optional<T>> recv_waiter;
  std::size_t senders = 0;
  bool receiver_alive = true;
  WatchList watchers;

  // Under `mu`: places an item when there is room; the receiver waiting (if
  // any) is set into `wake_rx` with the item to deliver.
  bool place(T& item, ParkedPtr<std::optional<T>>& wake_rx, std::optional<T>& rx_item, Woken& woken) {
    if (!send_waiters.empty() || queue.size() >= capacity) return false;
    if (recv_waiter) {
      wake_rx = std::move(recv_waiter);
      wake_rx->done = true;
      rx_item.emplace(std::move(item));
    } else {
      queue.push_back(std::move(item));
    }
    woken = watchers.take();
    return true;
  }

  // Under `mu`: pops the next item and moves the first waiting sender's item
  // into the freed place.
  std::optional<T> pop(ParkedPtr<SendResult<T>>& wake_tx) {
    if (queue.empty()) return std::nullopt;
    std::optional<T> item(std::move(queue.front()));
    queue.pop_front();
    if (!send_waiters.empty()) {
      SendWaiter w = std::move(send_waiters.front());
      send_waiters.pop_front();
      queue.push_back(std::move(w.item));
      wake_tx = std::move(w.node);
      wake_tx->done = true;
    }
    return item;
  }

  bool ready_locked() const { return !queue.empty() || senders == 0; }
};

}  // namespace detail

/// Sending end; copyable. See the top of this file.
template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mu);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { reset(); }

  /// Drops this handle now (as its destruction would).
  void reset() {
    if (!state_) return;
    auto st = std::move(state_);
    detail::ParkedPtr<std::optional<T>> rx;
    typename detail::ChannelState<T>::Woken woken;
    {
      std::lock_guard lock(st->mu);
      if (--st->senders == 0) {
        rx = std::move(st->recv_waiter);
        if (rx) rx->done = true;
        woken = st->watchers.take();
      }
    }
    if (rx) detail::resume(*rx, {}, std::optional<T>{});
    detail::WatchList::fire_all(woken);
  }

  bool valid() const noexcept { return state_ != nullptr; }

  /// Sends `item`, waiting while the channel is full. Sent, or Closed with
  /// the item handed back when the receiver is gone.
  boost::asio::awaitable<SendResult<T>> async_send(T item) {
    // Not a coroutine itself: the operation owns the item and the state, so
    // nothing refers to this handle once the call has returned.
    return detail::async_park<SendResult<T>>(
        [st = state_, item = std::move(item)](const detail::ParkedPtr<SendResult<T>>& node) mutable
        -> std::optional<SendResult<T>> {
          detail::ParkedPtr<std::optional<T>> rx;
          std::optional<T> rx_item;
          typename detail::ChannelState<T>::Woken woken;
          if (!st) {
            node->done = true;
            return SendResult<T>{SendStatus::Closed, std::move(item)};
          }
          {
            std::lock_guard lock(st->mu);
            if (!st->receiver_alive) {
              node->done = true;
              return SendResult<T>{SendStatus::Closed, std::move(item)};
            }
            if (!st->place(item, rx, rx_item, woken)) {
              st->send_waiters.push_back({node, std::move(item)});
              return std::nullopt;
            }
            node->done = true;
          }
          if (rx) detail::resume(*rx, {}, std::move(rx_item));
          detail::WatchList::fire_all(woken);
          return SendResult<T>{SendStatus::Sent, std::nullopt};
        },
        [st = state_](const detail::ParkedPtr<SendResult<T>>& node) {
          if (!st) return false;
          std::lock_guard lock(st->mu);
          if (node->done) return false;
          std::erase_if(st->send_waiters, [&](const auto& w) { return w.node == node; });
          node->done = true;
          return true;
        });
  }

  /// Sends without waiting: Sent, Full or Closed (the item handed back).
  SendResult<T> try_send(T item) {
    if (!state_) return {SendStatus::Closed, std::move(item)};
    auto& st = *state_;
    detail::ParkedPtr<std::optional<T>> rx;
    std::optional<T> rx_item;
    typename detail::ChannelState<T>::Woken woken;
    {
      std::lock_guard lock(st.mu);
      if (!st.receiver_alive) return {SendStatus::Closed, std::move(item)};
      if (!st.place(item, rx, rx_item, woken)) return {SendStatus::Full, std::move(item)};
    }
    if (rx) detail::resume(*rx, {}, std::move(rx_item));
    detail::WatchList::fire_all(woken);
    return {SendStatus::Sent, std::nullopt};
  }

  /// Whether the receiver is gone (a later send would fail).
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return !state_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : state_(std::move(st)) { ++state_->senders; }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

/// Receiving end; move-only. See the top of this file.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { reset(); }

  /// Drops the receiver now: queued items are destroyed, waiting and later
  /// sends fail with their item handed back.
  void reset() {
    if (!state_) return;
    auto st = std::move(state_);
    std::deque<T> dropped;
    std::deque<typename detail::ChannelState<T>::SendWaiter> waiters;
    {
      std::lock_guard lock(st->mu);
      st->receiver_alive = false;
      dropped.swap(st->queue);
      waiters.swap(st->send_waiters);
      for (auto& w : waiters) w.node->done = true;
    }
    for (auto& w : waiters) detail::resume(*w.node, {}, SendResult<T>{SendStatus::Closed, std::move(w.item)});
  }

  bool valid() const noexcept { return state_ != nullptr; }

  /// The next item, waiting while the channel is empty and open; nullopt once
  /// the channel is closed and drained. One receive at a time.
  boost::asio::awaitable<std::optional<T>> async_receive() {
    auto st = state_;
    if (!st) detail::channel_fatal("dravik: receive on an empty Receiver handle");
    return detail::async_park<std::optional<T>>(
        [st](const detail::ParkedPtr<std::optional<T>>& node) -> std::optional<std::optional<T>> {
          detail::ParkedPtr<SendResult<T>> tx;
          std::optional<T> item;
          {
            std::lock_guard lock(st->mu);
            item = st->pop(tx);
            if (!item) {
              if (st->senders != 0) {
                if (st->recv_waiter) detail::channel_fatal("dravik: two concurrent receives on one channel");
                st->recv_waiter = node;
                return std::nullopt;
              }
            }
            node->done = true;
          }
          if (tx) detail::resume(*tx, {}, SendResult<T>{SendStatus::Sent, std::nullopt});
          return std::optional<std::optional<T>>(std::move(item));
        },
        [st](const detail::ParkedPtr<std::optional<T>>& node) {
          std::lock_guard lock(st->mu);
          if (node->done || st->recv_waiter != node) return false;
          st->recv_waiter.reset();
          node->done = true;
          return true;
        });
  }

  /// The next item if one is queued now; nullopt when empty (open or closed).
  std::optional<T> try_receive() {
    if (!state_) return std::nullopt;
    detail::ParkedPtr<SendResult<T>> tx;
    std::optional<T> item;
    {
      std::lock_guard lock(state_->mu);
      item = state_->pop(tx);
    }
    if (tx) detail::resume(*tx, {}, SendResult<T>{SendStatus::Sent, std::nullopt});
    return item;
  }

  /// Whether a receive would complete at once (an item queued, or closed).
  bool ready() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return state_->ready_locked();
  }

  /// Whether every sender is gone and nothing is queued.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return state_->queue.empty() && state_->senders == 0;
  }

  // Source protocol of async_wait_first.
  bool watch_ready(const std::shared_ptr<detail::Selector>& selector, std::size_t index) {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    if (state_->ready_locked()) return true;
    state_->watchers.add(selector, index);
    return false;
  }
  void unwatch_ready(const detail::Selector* selector) {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    state_->watchers.remove(selector);
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : state_(std::move(st)) {}

  std::shared_ptr<detail::ChannelState<T>> state_;
};

/// Creates a channel holding at most `capacity` items (> 0).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  if (capacity == 0) detail::channel_fatal("dravik: a channel needs a capacity of at least 1");
  auto st = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

/// The same; the executor is accepted for symmetry with Asio's channels.
/// Waiting coroutines always continue on their own executor.
template <class T, class Executor>
std::pair<Sender<T>, Receiver<T>> make_channel(const Executor&, std::size_t capacity) {
  return make_channel<T>(capacity);
}

}  // namespace dravik
