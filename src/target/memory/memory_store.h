// An object store that keeps objects in memory, for tests and tools.
//
// Safe for concurrent use: every call takes one internal mutex. Objects
// share the buffers they were given.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "target/object_store.h"

namespace dravik {

class MemoryStore final : public ObjectStore {
 public:
  boost::asio::awaitable<Status> async_put(ObjectKey key, Bytes bytes) const override;
  boost::asio::awaitable<Result<std::vector<ObjectInfo>>> async_list(std::string prefix) const override;
  boost::asio::awaitable<Result<Bytes>> async_get(ObjectKey key) const override;
  std::string describe() const override { return "InMemory"; }

  /// The object stored under `key`, or nullopt.
  std::optional<Bytes> get(const std::string& key) const;
  /// Every key, in byte order.
  std::vector<std::string> keys() const;
  /// Removes `key` (an object an operator deleted by hand); nothing when absent.
  void erase(const std::string& key) const;

 private:
  mutable std::mutex mutex_;
  mutable std::map<std::string, Bytes> objects_;  // guarded by mutex_
};

}  // namespace dravik
