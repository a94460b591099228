// A destination wrapper that counts the bytes a run has written: every
// successful write adds its object's size. Reads and listings pass through
// uncounted.
//
// The counter is shared with whoever reports the run (its metrics); both
// sides are safe for concurrent use.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "target/object_store.h"

namespace dravik {

class CountingObjectStore final : public ObjectStore {
 public:
  CountingObjectStore(std::shared_ptr<const ObjectStore> inner, std::shared_ptr<std::atomic<std::uint64_t>> written)
      : inner_(std::move(inner)), written_(std::move(written)) {}

  boost::asio::awaitable<Status> async_put(ObjectKey key, Bytes bytes) const override;
  boost::asio::awaitable<Result<std::vector<ObjectInfo>>> async_list(std::string prefix) const override {
    return inner_->async_list(std::move(prefix));
  }
  boost::asio::awaitable<Result<Bytes>> async_get(ObjectKey key) const override {
    return inner_->async_get(std::move(key));
  }
  std::string describe() const override { return inner_->describe(); }

 private:
  std::shared_ptr<const ObjectStore> inner_;
  std::shared_ptr<std::atomic<std::uint64_t>> written_;
};

}  // namespace dravik
