/*
 * Forwards a write to the wrapped store and counts its bytes only after success.
 */
#include "target/counting_store.h"

namespace dravik {

boost::asio::awaitable<Status> CountingObjectStore::async_put(ObjectKey key, Bytes bytes) const {
  // Read before the move below leaves `bytes` empty.
  const std::uint64_t size = bytes ? bytes->size() : 0;
  Status put = co_await inner_->async_put(std::move(key), std::move(bytes));
  if (put.ok()) written_->fetch_add(size, std::memory_order_relaxed);
  co_return put;
}

}  // namespace dravik
