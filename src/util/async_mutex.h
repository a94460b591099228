// Asynchronous mutex and fair counting semaphore for coroutines.
//
//   auto guard = co_await config_mutex.async_lock();   // unlocked when guard goes
//   auto permit = co_await batchers_limit.async_acquire();  // released when permit goes
//
// Both serve waiters strictly in the order in which they started waiting: a
// released lock or permit is handed to the first waiter directly, so a
// newcomer can never overtake a waiting coroutine.
//
// Thread-safety: safe from any thread. A cancelled wait (see
// util/async_park.h) leaves the queue and takes nothing. Guards and permits
// keep the shared state alive, so they may outlive the mutex or semaphore.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace dravik {

class AsyncMutex {
 public:
  struct State;

  /// Owns the lock while it lives; move-only. A default-constructed guard owns nothing.
  class Guard {
   public:
    Guard() = default;
    explicit Guard(std::shared_ptr<State> st) : state_(std::move(st)) {}
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    bool owns_lock() const noexcept { return state_ != nullptr; }
    /// Releases the lock early (idempotent).
    void unlock();

   private:
    std::shared_ptr<State> state_;
  };

  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  /// Waits until the lock is free and this coroutine is first in line.
  boost::asio::awaitable<Guard> async_lock();
  /// The lock if it is free and nobody waits; nullopt otherwise.
  std::optional<Guard> try_lock();

 private:
  std::shared_ptr<State> state_;
};

/// A value behind an AsyncMutex: the value is reachable only through a lock.
template <class T>
class AsyncGuarded {
 public:
  explicit AsyncGuarded(T value) : value_(std::move(value)) {}

  class Access {
   public:
    Access(AsyncMutex::Guard g, T* v) : guard_(std::move(g)), value_(v) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    AsyncMutex::Guard guard_;
    T* value_;
  };

  /// Waits for the lock; the value is reachable while the Access lives.
  boost::asio::awaitable<Access> async_lock() {
    AsyncMutex::Guard guard = co_await mutex_.async_lock();
    co_return Access(std::move(guard), &value_);
  }

 private:
  AsyncMutex mutex_;
  T value_;
};

class AsyncSemaphore {
 public:
  struct State;

  /// One permit; released when it is destroyed (or by release()). Move-only.
  class Permit {
   public:
    Permit() = default;
    explicit Permit(std::shared_ptr<State> st) : state_(std::move(st)) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    bool valid() const noexcept { return state_ != nullptr; }
    /// Gives the permit back early (idempotent).
    void release();
    /// Keeps the permit out of circulation for good (the holder will call
    /// AsyncSemaphore::release itself).
    void forget() noexcept { state_.reset(); }

   private:
    std::shared_ptr<State> state_;
  };

  explicit AsyncSemaphore(std::size_t permits);
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  /// Waits for one permit, first come first served.
  boost::asio::awaitable<Permit> async_acquire();
  std::optional<Permit> try_acquire();
  /// Adds `n` permits, handing them to waiters first.
  void release(std::size_t n = 1);
  /// Permits free right now (diagnostics and tests).
  std::size_t available() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace dravik
