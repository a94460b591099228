/*
 * Runs the shared conformance suite against the in-memory store, then checks direct access to its
 * buffers and its key listing.
 */
#include "target/memory/memory_store.h"

#include <gtest/gtest.h>

#include "support/target/store_conformance.h"

namespace dravik::testing {
namespace {

struct MemoryFixture {
  std::shared_ptr<MemoryStore> memory = std::make_shared<MemoryStore>();
  std::shared_ptr<const ObjectStore> store() { return memory; }
  std::optional<std::string> read(const std::string& key) {
    auto b = memory->get(key);
    if (!b) return std::nullopt;
    return **b;
  }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Memory, StoreConformance, ::testing::Types<MemoryFixture>);

TEST(MemoryStore, SharesTheBufferAndListsKeys) {
  auto store = std::make_shared<MemoryStore>();
  ObjectStoreClient client(store);
  Bytes b = bytes_of("x");
  ASSERT_TRUE(run_awaitable(client.put("b/2", b)));
  // The leading slash is dropped by the put, and keys() comes back sorted although "b/2" went in
  // first.
  ASSERT_TRUE(run_awaitable(client.put("/a/1", b)));
  EXPECT_EQ(store->keys(), (std::vector<std::string>{"a/1", "b/2"}));
  // Compares addresses, not contents: the store must keep the caller's buffer, not a copy.
  EXPECT_EQ(store->get("a/1")->get(), b.get());
  EXPECT_FALSE(store->get("c"));
  EXPECT_EQ(store->describe(), "InMemory");
}

}  // namespace
}  // namespace dravik::testing
