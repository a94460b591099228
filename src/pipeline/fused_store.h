// A destination that stops writing for the rest of a run once it has failed
// fatally (refused credentials or permissions, as judged by
// is_fatal_cloud_error): every later write fails at once, without reaching the
// store, so a run over many databases ends promptly instead of running each
// write through the store's credential and retry cycles.
//
// One DestinationFuse per run, shared by the FusedObjectStore its writers use
// and by whoever must know that writes stopped (the status collector). Both
// are safe for concurrent use.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "target/object_store.h"

namespace dravik {

/// Tripped at most once per run; never reset.
class DestinationFuse {
 public:
  bool blown() const noexcept { return blown_.load(std::memory_order_acquire); }
  void blow() noexcept { blown_.store(true, std::memory_order_release); }

 private:
  std::atomic<bool> blown_{false};
};

/// The text of a write refused because the fuse is blown. It holds none of
/// the fatal fragments: a refused write is not a new fatal error.
inline constexpr const char* kFuseBlownText = "not written: the destination failed fatally earlier in this run";

/// Writes through `inner` until a write fails with a fatal error (judged
/// with the object's key cut out of the text), then blows `fuse`; while the
/// fuse is blown every write fails with kFuseBlownText and reaches nothing.
class FusedObjectStore final : public ObjectStore {
 public:
  FusedObjectStore(std::shared_ptr<const ObjectStore> inner, std::shared_ptr<DestinationFuse> fuse)
      : inner_(std::move(inner)), fuse_(std::move(fuse)) {}

  boost::asio::awaitable<Status> async_put(ObjectKey key, Bytes bytes) const override;
  Result<std::optional<FolderLock>> try_lock_folder(const ObjectKey& folder) const override {
    return inner_->try_lock_folder(folder);
  }
  std::string describe() const override { return inner_->describe(); }

 private:
  std::shared_ptr<const ObjectStore> inner_;
  std::shared_ptr<DestinationFuse> fuse_;
};

}  // namespace dravik
