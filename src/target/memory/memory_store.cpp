/*
 * Keeps objects in a sorted map under one mutex. Reads hand out the stored buffer itself, so a
 * reader's content survives a later replacement or erase of its key. No coroutine here suspends,
 * so the lock is never held across a wait.
 */
#include "target/memory/memory_store.h"

namespace dravik {

boost::asio::awaitable<Status> MemoryStore::async_put(ObjectKey key, Bytes bytes) const {
  // A null buffer becomes an empty object, so listing and reading can dereference every entry.
  if (!bytes) bytes = std::make_shared<const std::string>();
  std::lock_guard lock(mutex_);
  objects_[key.str()] = std::move(bytes);
  co_return Status{};
}

boost::asio::awaitable<Result<std::vector<ObjectInfo>>> MemoryStore::async_list(std::string prefix) const {
  // The added slash keeps prefix "a/b" from matching "a/bc/x".
  const std::string folder = prefix.empty() ? std::string() : prefix + "/";
  std::vector<ObjectInfo> out;
  std::lock_guard lock(mutex_);
  // Keys with a common prefix are adjacent in the map, so the walk ends at the first mismatch and
  // the result is already sorted.
  for (auto it = objects_.lower_bound(folder); it != objects_.end() && it->first.starts_with(folder); ++it) {
    if (out.size() >= kMaxListedObjects) co_return Error::invalid_data("too many objects to list");
    out.push_back({it->first, it->second->size()});
  }
  co_return out;
}

boost::asio::awaitable<Result<Bytes>> MemoryStore::async_get(ObjectKey key) const {
  std::lock_guard lock(mutex_);
  auto it = objects_.find(key.str());
  if (it == objects_.end()) co_return Error::not_found("no object " + key.str());
  if (it->second->size() > kMaxObjectReadBytes) co_return Error::invalid_data("object too large: " + key.str());
  co_return it->second;
}

void MemoryStore::erase(const std::string& key) const {
  std::lock_guard lock(mutex_);
  objects_.erase(key);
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
