// The process-wide router: batchers and workers address reports and
// termination requests to a task run by its UUID; the router looks the run up
// in the registries and forwards the message to that run's channel.
//
//   RouterRegistries registries = RouterRegistries::create();
//   auto [router_tx, router_handle] = router::spawn(executor, registries, kRouterChannelCapacity);
//   co_await router::register_task(registries, task_id, terminate_tx);
//   co_await router::register_status(registries, task_id, status_tx);
//
// Copies of RouterRegistries share the two maps, each behind its own async
// mutex; no code path holds both. The router never waits on a task's channel
// while it holds a map lock: it copies the sender under the lock and sends
// after unlocking. A termination request that finds the task's terminate
// channel full is dropped (one request is enough). Messages for unknown
// tasks, or tasks whose channel is gone, are dropped silently. Safe from any
// thread.
#pragma once

#include <cstddef>
#include <memory>
#include <unordered_map>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "pipeline/messages.h"
#include "util/async_mutex.h"
#include "util/channel.h"
#include "util/oneshot.h"
#include "util/uuid.h"

namespace dravik {

/// The router channel's capacity that startup uses.
inline constexpr std::size_t kRouterChannelCapacity = 64;

struct RouterRegistries {
  using StatusMap = std::unordered_map<Uuid, Sender<StatusMessage>>;
  using TerminateMap = std::unordered_map<Uuid, Sender<TerminateTask>>;

  std::shared_ptr<AsyncGuarded<StatusMap>> status_senders;
  std::shared_ptr<AsyncGuarded<TerminateMap>> terminate_senders;

  /// Both maps, empty.
  static RouterRegistries create();
};

namespace router {

/// Handle of the running router loop.
class RouterHandle {
 public:
  RouterHandle() = default;
  explicit RouterHandle(OneShotReceiver<bool> done) : done_(std::move(done)) {}
  /// Waits until the loop has ended (every router sender gone).
  boost::asio::awaitable<void> async_join();
  /// Whether the loop has ended.
  bool finished() const { return done_.ready(); }

 private:
  OneShotReceiver<bool> done_;
};

/// Creates the router channel (capacity > 0; 0 ends the process) and starts
/// the loop on `executor`. The loop ends when every sender is gone.
std::pair<Sender<RouterMessage>, RouterHandle> spawn(const boost::asio::any_io_executor& executor,
                                                     RouterRegistries registries, std::size_t capacity);

/// The loop itself (spawn runs it); returns when the channel is closed.
boost::asio::awaitable<void> run_router(Receiver<RouterMessage> rx, RouterRegistries registries);

/// Inserts (or replaces) the task's terminate sender. A replaced sender is dropped.
boost::asio::awaitable<void> register_task(RouterRegistries registries, Uuid task, Sender<TerminateTask> tx);
/// Inserts (or replaces) the task's status sender. A replaced sender is dropped.
boost::asio::awaitable<void> register_status(RouterRegistries registries, Uuid task, Sender<StatusMessage> tx);
/// Removes the task's terminate sender, if any.
boost::asio::awaitable<void> unregister_task(RouterRegistries registries, Uuid task);
/// Removes the task's status sender, if any.
boost::asio::awaitable<void> unregister_status(RouterRegistries registries, Uuid task);

}  // namespace router
}  // namespace dravik
