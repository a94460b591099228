// One behaviour suite for every ObjectStore implementation.
//
// A fixture type F provides:
//   std::shared_ptr<const ObjectStore> store();                 // the store under test
//   std::optional<std::string> read(const std::string& key);    // the object's bytes, if any
// and optionally std::string skip_reason() (non-empty: the store is unavailable here).
// and a test file instantiates the suite:
//   INSTANTIATE_TYPED_TEST_SUITE_P(Local, StoreConformance, ::testing::Types<LocalFixture>);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/run_awaitable.h"
#include "target/object_store.h"

namespace dravik::testing {

inline Bytes bytes_of(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

template <class F>
class StoreConformance : public ::testing::Test {
 protected:
  void SetUp() override {
    // The requires-expression lets a fixture without skip_reason() compile. Skipping in SetUp
    // keeps the test body from running at all.
    if constexpr (requires(F& f) { f.skip_reason(); }) {
      if (const std::string reason = fixture.skip_reason(); !reason.empty()) GTEST_SKIP() << reason;
    }
  }
  F fixture;
  ObjectStoreClient client() { return ObjectStoreClient(fixture.store()); }
  Status put(const std::string& key, std::string content) {
    // The temporary client lives until the end of this full expression, so it outlasts the
    // coroutine that run_awaitable drives to completion.
    return run_awaitable(client().put(key, bytes_of(std::move(content))));
  }
};

// The types are supplied later by the test file that instantiates the suite, so the bodies below
// reach inherited members through `this->`.
TYPED_TEST_SUITE_P(StoreConformance);

TYPED_TEST_P(StoreConformance, PutThenReadBack) {
  // The explicit length 11 (4 header bytes, 6 letters, 1 trailing byte) keeps the embedded NUL;
  // built from the bare literal, the string would stop after 3 bytes.
  const std::vector<std::pair<std::string, std::string>> objects = {
      {"orders/data-000001.json", R"({"results":[]})"},
      {"/leading/slash/object", "dropped leading slash"},
      {"trailing/slash/object/", "dropped trailing slash"},
      {"a/b/c/d/e/deep.json.gz", std::string("\x1f\x8b\x08\0binary\xff", 11)},
      {"spaces in/a key.json", "space"},
      {"percent%20sign/100%.json", "percent"},
      {"unicode/\xC3\xA9t\xC3\xA9.json", "utf-8"},
      {"empty/object", ""},
  };
  for (const auto& [key, content] : objects) {
    SCOPED_TRACE(key);
    Status s = this->put(key, content);
    ASSERT_TRUE(s) << s.error().chain_text();
    auto parsed = ObjectKey::parse(key);
    ASSERT_TRUE(parsed);
    // Reads under the parsed key, because that is the name the store uses once outer slashes are
    // dropped. A missing object reads as nullopt, which differs from "", so the empty object must
    // really exist.
    EXPECT_EQ(this->fixture.read(parsed->str()), content);
  }
}

TYPED_TEST_P(StoreConformance, PutReplacesTheWholeObject) {
  // The second body is far shorter than the first, so a store that overwrote in place without
  // truncating would leave 9995 old bytes behind.
  ASSERT_TRUE(this->put("replace/me", std::string(10000, 'x')));
  ASSERT_TRUE(this->put("replace/me", "short"));
  EXPECT_EQ(this->fixture.read("replace/me"), "short");
}

TYPED_TEST_P(StoreConformance, InvalidKeysWriteNothing) {
  // Covers empty keys, empty segments, dot segments and control characters. They must be refused
  // as InvalidInput, not normalised into some other key.
  for (const std::string key : {"", "/", "a//b", "a/./b", "a/../b", "..", "tab\there", "nul\x01"}) {
    SCOPED_TRACE(key);
    Status s = this->put(key, "never");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), ErrorKind::InvalidInput);
  }
}

TYPED_TEST_P(StoreConformance, ConcurrentPutsAreIndependent) {
  constexpr int kObjects = 16;
  boost::asio::io_context ctx;
  // Sized up front so that no slot moves while the coroutines write to them. An entry still empty
  // after the run means its coroutine never stored a status.
  std::vector<std::optional<Status>> results(kObjects);
  ObjectStoreClient client = this->client();
  for (int i = 0; i < kObjects; ++i) {
    boost::asio::co_spawn(
        ctx,
        [&, i]() -> boost::asio::awaitable<void> {
          // Length and letter both depend on i, so swapped or mixed bodies show up: object 3 is
          // 1003 times 'd'. The index is captured by value because the loop variable has moved on
          // by the time the coroutine runs.
          results[i] = co_await client.put("concurrent/" + std::to_string(i), bytes_of(std::string(1000 + i, 'a' + i % 26)));
        },
        boost::asio::detached);
  }
  // A single thread runs all the puts, so they interleave only where a put suspends. The client
  // and results are captured by reference and must outlive this call.
  ctx.run();
  for (int i = 0; i < kObjects; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(results[i].has_value());
    ASSERT_TRUE(*results[i]) << results[i]->error().chain_text();
    EXPECT_EQ(this->fixture.read("concurrent/" + std::to_string(i)), std::string(1000 + i, 'a' + i % 26));
  }
}

TYPED_TEST_P(StoreConformance, ListsBelowAFolderAndReadsBack) {
  // The last key shares the text "list" but not the folder "list/", which catches a store that
  // matches by bare string prefix. The "%2B" must come back as written, not decoded to "+".
  const std::vector<std::pair<std::string, std::string>> objects = {
      {"list/orders/data-000000.json.gz", std::string("\x1f\x8b\0binary", 9)},
      {"list/orders/summary.yaml", "saved_docs: 1\n"},
      {"list/logs%2B2026/deeper/design-000001.json", "{}"},
      {"list/spaces in/a key.json", ""},
      {"listing-not-below/x", "a sibling whose name starts alike"},
  };
  for (const auto& [key, content] : objects) ASSERT_TRUE(this->put(key, content)) << key;

  auto listed = run_awaitable(this->fixture.store()->async_list("list"));
  ASSERT_TRUE(listed) << listed.error().chain_text();
  // Vector comparison depends on order, so the listing must be sorted by key although the objects
  // were put in another order. Keys keep their "list/" prefix, and sizes are in bytes:
  // "saved_docs: 1\n" is 14.
  const std::vector<ObjectInfo> expected = {
      {"list/logs%2B2026/deeper/design-000001.json", 2},
      {"list/orders/data-000000.json.gz", 9},
      {"list/orders/summary.yaml", 14},
      {"list/spaces in/a key.json", 0},
  };
  EXPECT_EQ(*listed, expected);
  for (const auto& [key, content] : objects) {
    auto read = run_awaitable(this->fixture.store()->async_get(*ObjectKey::parse(key)));
    ASSERT_TRUE(read) << key << ": " << read.error().chain_text();
    EXPECT_EQ(**read, content) << key;
  }

  // An unknown folder is a successful, empty listing, whereas getting an unknown object is a
  // NotFound error.
  auto nothing = run_awaitable(this->fixture.store()->async_list("no/such/folder"));
  ASSERT_TRUE(nothing) << nothing.error().chain_text();
  EXPECT_TRUE(nothing->empty());
  auto missing = run_awaitable(this->fixture.store()->async_get(*ObjectKey::parse("list/orders/none.json")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound) << missing.error().chain_text();
}

// A new TYPED_TEST_P must be added to this list as well, or it will not be part of the
// instantiated suite.
REGISTER_TYPED_TEST_SUITE_P(StoreConformance, PutThenReadBack, PutReplacesTheWholeObject, InvalidKeysWriteNothing,
                            ConcurrentPutsAreIndependent, ListsBelowAFolderAndReadsBack);

}  // namespace dravik::testing
