/*
 * Implements a coroutine lock and a counting semaphore on shared state that each live guard or
 * permit also holds. An acquire either takes the resource at once under the state's std::mutex or
 * parks its node at the back of a queue. A release pops from the front, marks the node done under
 * that mutex and resumes it after unlocking, with a new guard or permit as the result.
 * Cancellation goes through the same mutex, so a node is either granted or cancelled, not both.
 */
#include "util/async_mutex.h"

#include <deque>
#include <mutex>
#include <utility>

#include "util/async_park.h"

namespace dravik {

namespace {

// FIFO queue of parked coroutines shared by the mutex and the semaphore.
template <class R>
bool remove_waiter(std::deque<detail::ParkedPtr<R>>& waiters, const detail::ParkedPtr<R>& node) {
  // A done node was already given its lock or permit by a release, so the cancellation loses and
  // the coroutine still receives it.
  if (node->done) return false;
  std::erase(waiters, node);
  node->done = true;
  return true;
}

}  // namespace

struct AsyncMutex::State {
  std::mutex mu;
  // Stays true while anyone waits, because unlock clears it only when the queue is empty; try_lock
  // can therefore skip looking at the queue.
  bool locked = false;
  std::deque<detail::ParkedPtr<Guard>> waiters;
};

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  if (!state_) return;
  // Emptying state_ first makes a second unlock do nothing, and the local pointer keeps the mutex
  // alive until lock_guard has let go of it.
  auto st = std::move(state_);
  detail::ParkedPtr<Guard> next;
  {
    std::lock_guard lock(st->mu);
    if (st->waiters.empty()) {
      st->locked = false;
      return;
    }
    // The lock passes straight to the first waiter and stays taken.
    next = std::move(st->waiters.front());
    st->waiters.pop_front();
    next->done = true;
  }
  detail::resume(*next, {}, Guard(st));
}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::async_lock() {
  auto st = state_;
  return detail::async_park<Guard>(
      [st](const detail::ParkedPtr<Guard>& node) -> std::optional<Guard> {
        std::lock_guard lock(st->mu);
        if (!st->locked) {
          st->locked = true;
          node->done = true;
          return Guard(st);
        }
        st->waiters.push_back(node);
        return std::nullopt;
      },
      [st](const detail::ParkedPtr<Guard>& node) {
        std::lock_guard lock(st->mu);
        return remove_waiter(st->waiters, node);
      });
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_->mu);
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return Guard(state_);
}

struct AsyncSemaphore::State {
  explicit State(std::size_t n) : permits(n) {}
  mutable std::mutex mu;
  // Above zero only while nobody waits, since release adds here only what the waiters left over.
  std::size_t permits;
  std::deque<detail::ParkedPtr<Permit>> waiters;

  void release(const std::shared_ptr<State>& self, std::size_t n) {
    std::vector<detail::ParkedPtr<Permit>> woken;
    {
      std::lock_guard lock(mu);
      // With two waiters, release(3) wakes both and adds the remaining 1 to permits.
      while (n > 0 && !waiters.empty()) {
        woken.push_back(std::move(waiters.front()));
        waiters.pop_front();
        woken.back()->done = true;
        --n;
      }
      permits += n;
    }
    for (auto& w : woken) detail::resume(*w, {}, Permit(self));
  }
};

AsyncSemaphore::AsyncSemaphore(std::size_t permits) : state_(std::make_shared<State>(permits)) {}

AsyncSemaphore::Permit& AsyncSemaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncSemaphore::Permit::release() {
  if (!state_) return;
  auto st = std::move(state_);
  st->release(st, 1);
}

boost::asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::async_acquire() {
  auto st = state_;
  return detail::async_park<Permit>(
      [st](const detail::ParkedPtr<Permit>& node) -> std::optional<Permit> {
        std::lock_guard lock(st->mu);
        if (st->permits > 0 && st->waiters.empty()) {
          --st->permits;
          node->done = true;
          return Permit(st);
        }
        st->waiters.push_back(node);
        return std::nullopt;
      },
      [st](const detail::ParkedPtr<Permit>& node) {
        std::lock_guard lock(st->mu);
        return remove_waiter(st->waiters, node);
      });
}

std::optional<AsyncSemaphore::Permit> AsyncSemaphore::try_acquire() {
  std::lock_guard lock(state_->mu);
  if (state_->permits == 0 || !state_->waiters.empty()) return std::nullopt;
  --state_->permits;
  return Permit(state_);
}

void AsyncSemaphore::release(std::size_t n) { state_->release(state_, n); }

std::size_t AsyncSemaphore::available() const {
  std::lock_guard lock(state_->mu);
  return state_->permits;
}

}  // namespace dravik
