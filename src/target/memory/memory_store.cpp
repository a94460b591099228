#include "target/memory/memory_store.h"

namespace dravik {

boost::asio::awaitable<Status> MemoryStore::async_put(ObjectKey key, Bytes bytes) const {
  if (!bytes) bytes = std::make_shared<const std::string>();
  std::lock_guard lock(mutex_);
  objects_[key.str()] = std::move(bytes);
  co_return Status{};
}

std::optional<Bytes> MemoryStore::get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = objects_.find(key);
  if (it == objects_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> MemoryStore::keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(objects_.size());
  for (const auto& [k, v] : objects_) out.push_back(k);
  return out;
}

}  // namespace dravik
