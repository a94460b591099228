#include "task/router.h"

#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>

namespace dravik {

RouterRegistries RouterRegistries::create() {
  return RouterRegistries{std::make_shared<AsyncGuarded<StatusMap>>(StatusMap{}),
                          std::make_shared<AsyncGuarded<TerminateMap>>(TerminateMap{})};
}

namespace router {

namespace {

// The sender registered for `task`, copied under the map's lock so that the
// caller can wait on the channel without holding it.
template <class Map>
boost::asio::awaitable<std::optional<typename Map::mapped_type>> lookup(AsyncGuarded<Map>& guarded, Uuid task) {
  std::optional<typename Map::mapped_type> found;
  {
    auto map = co_await guarded.async_lock();
    if (auto it = map->find(task); it != map->end()) found = it->second;
  }
  co_return found;
}

template <class Map, class S>
boost::asio::awaitable<void> insert(AsyncGuarded<Map>& guarded, Uuid task, S tx) {
  S replaced;
  {
    auto map = co_await guarded.async_lock();
    auto slot = map->try_emplace(task).first;
    replaced = std::exchange(slot->second, std::move(tx));
  }
  // `replaced` is dropped here, outside the lock; that may close its channel.
}

template <class Map>
boost::asio::awaitable<void> erase(AsyncGuarded<Map>& guarded, Uuid task) {
  std::optional<typename Map::mapped_type> removed;
  {
    auto map = co_await guarded.async_lock();
    if (auto it = map->find(task); it != map->end()) {
      removed = std::move(it->second);
      map->erase(it);
    }
  }
}

// The status message of the same kind and fields; nullopt for a
// termination request, which never goes to a status channel.
std::optional<StatusMessage> to_status_message(RouterMessage&& m) {
  return std::visit(
      [](auto&& v) -> std::optional<StatusMessage> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, TerminateTask> || std::is_same_v<V, RouterFlush>) {
          return std::nullopt;
        } else {
          return StatusMessage(std::move(v));
        }
      },
      std::move(m));
}

}  // namespace

boost::asio::awaitable<void> run_router(Receiver<RouterMessage> rx, RouterRegistries registries) {
  for (;;) {
    std::optional<RouterMessage> message = co_await rx.async_receive();
    if (!message) break;
    if (auto* terminate = std::get_if<TerminateTask>(&*message)) {
      auto tx = co_await lookup(*registries.terminate_senders, terminate->task_uuid);
      // The task reads one request; when its channel is full another is
      // already waiting, so this one can go.
      if (tx) (void)tx->try_send(std::move(*terminate));
      continue;
    }
    if (auto* flush = std::get_if<RouterFlush>(&*message)) {
      if (flush->done) std::move(*flush->done).send(true);
      continue;
    }
    const Uuid task = router_message_task(*message);
    auto tx = co_await lookup(*registries.status_senders, task);
    auto status = to_status_message(std::move(*message));
    // Waits while the task's status channel is full: back-pressure for every
    // router sender, by design.
    if (tx && status) (void)co_await tx->async_send(std::move(*status));
  }
}

std::pair<Sender<RouterMessage>, RouterHandle> spawn(const boost::asio::any_io_executor& executor,
                                                     RouterRegistries registries, std::size_t capacity) {
  auto [tx, rx] = make_channel<RouterMessage>(capacity);
  auto [done_tx, done_rx] = make_oneshot<bool>();
  auto done = std::make_shared<OneShotSender<bool>>(std::move(done_tx));
  boost::asio::co_spawn(executor, run_router(std::move(rx), std::move(registries)),
                        [done](std::exception_ptr e) { std::move(*done).send(e == nullptr); });
  return {std::move(tx), RouterHandle(std::move(done_rx))};
}

boost::asio::awaitable<void> RouterHandle::async_join() { (void)co_await done_.async_receive(); }

boost::asio::awaitable<void> register_task(RouterRegistries registries, Uuid task, Sender<TerminateTask> tx) {
  co_await insert(*registries.terminate_senders, task, std::move(tx));
}

boost::asio::awaitable<void> register_status(RouterRegistries registries, Uuid task, Sender<StatusMessage> tx) {
  co_await insert(*registries.status_senders, task, std::move(tx));
}

boost::asio::awaitable<void> unregister_task(RouterRegistries registries, Uuid task) {
  co_await erase(*registries.terminate_senders, task);
}

boost::asio::awaitable<void> unregister_status(RouterRegistries registries, Uuid task) {
  co_await erase(*registries.status_senders, task);
}

}  // namespace router
}  // namespace dravik
