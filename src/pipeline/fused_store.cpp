/*
 * Checks the shared fuse before a write and judges the outcome after it.
 */
#include "pipeline/fused_store.h"

#include "target/cloud_error.h"

namespace dravik {

boost::asio::awaitable<Status> FusedObjectStore::async_put(ObjectKey key, Bytes bytes) const {
  if (fuse_->blown()) co_return Error::other(kFuseBlownText);
  // Taken before the key is moved away, since the fatal check needs its text.
  const std::string name = key.str();
  Status written = co_await inner_->async_put(std::move(key), std::move(bytes));
  if (!written.ok()) {
    const std::string_view locations[] = {name};
    if (is_fatal_cloud_error(written.error(), locations)) fuse_->blow();
  }
  co_return written;
}

}  // namespace dravik
