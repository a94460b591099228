// One-shot signal: one value (or none) from one sender to one receiver.
//
//   auto [done_tx, done_rx] = make_oneshot<Outcome>();
//   std::move(done_tx).send(outcome);        // or drop done_tx: "closed"
//   std::optional<Outcome> r = co_await done_rx.async_receive();  // nullopt: closed
//
// Both ends are move-only. send() fails (returns false) when the receiver is
// gone. The receiver is a source for async_wait_first. Safe from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "util/async_park.h"
#include "util/wait_first.h"

namespace dravik {

namespace detail {
template <class T>
struct OneShotState {
  std::mutex mu;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  ParkedPtr<std::optional<T>> waiter;
  WatchList watchers;
};
}  // namespace detail

template <class T>
class OneShotReceiver;

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      finish(std::nullopt);
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { finish(std::nullopt); }

  /// Delivers `value`; false when the receiver is gone (or already sent).
  bool send(T value) && { return finish(std::optional<T>(std::move(value))); }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> st) : state_(std::move(st)) {}

  bool finish(std::optional<T> value) {
    if (!state_) return false;
    auto st = std::move(state_);
    detail::ParkedPtr<std::optional<T>> waiter;
    std::vector<std::pair<std::shared_ptr<detail::Selector>, std::size_t>> woken;
    bool delivered = false;
    {
      std::lock_guard lock(st->mu);
      st->sender_alive = false;
      delivered = st->receiver_alive && value.has_value();
      if (st->waiter) {
        // The receiver is waiting: it gets the value, or learns of the close.
        waiter = std::move(st->waiter);
        waiter->done = true;
      } else if (delivered) {
        st->value = std::move(value);
      }
      woken = st->watchers.take();
    }
    if (waiter) detail::resume(*waiter, {}, std::move(value));
    detail::WatchList::fire_all(woken);
    return delivered;
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  ~OneShotReceiver() { reset(); }

  /// Drops the receiving end now; a later send fails.
  void reset() {
    if (!state_) return;
    auto st = std::move(state_);
    std::lock_guard lock(st->mu);
    st->receiver_alive = false;
  }

  /// The value, or nullopt when the sender was dropped without sending (or
  /// the value was already taken). Waits while neither has happened.
  boost::asio::awaitable<std::optional<T>> async_receive() {
    auto st = state_;
    return detail::async_park<std::optional<T>>(
        [st](const detail::ParkedPtr<std::optional<T>>& node) -> std::optional<std::optional<T>> {
          if (!st) {
            node->done = true;
            return std::optional<std::optional<T>>(std::optional<T>{});
          }
          std::lock_guard lock(st->mu);
          if (st->value || !st->sender_alive) {
            node->done = true;
              return std::optional<std::optional<T>>(std::exchange(st->value, std::nullopt));
          }
          st->waiter = node;
          return std::nullopt;
        },
        [st](const detail::ParkedPtr<std::optional<T>>& node) {
          if (!st) return false;
          std::lock_guard lock(st->mu);
          if (node->done || st->waiter != node) return false;
          st->waiter.reset();
          node->done = true;
          return true;
        });
  }

  /// Whether a receive would complete at once.
  bool ready() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return state_->value.has_value() || !state_->sender_alive;
  }

  // Source protocol of async_wait_first.
  bool watch_ready(const std::shared_ptr<detail::Selector>& selector, std::size_t index) {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    if (state_->value.has_value() || !state_->sender_alive) return true;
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
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> st) : state_(std::move(st)) {}

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto st = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(st), OneShotReceiver<T>(st)};
}

}  // namespace dravik
