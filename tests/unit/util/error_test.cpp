/*
 * Checks that adding context to an error puts the new message on top while the kind and the older
 * causes stay reachable, and that Result and Status test true only when they hold no error.
 */
#include "util/error.h"

#include <gtest/gtest.h>

namespace dravik {
namespace {

TEST(Error, ChainKeepsCausesInOrder) {
  Error root = Error::io("connection refused");
  Error mid = root.context("request failed");
  Error top = mid.context("database list");
  EXPECT_EQ(top.message(), "database list");
  EXPECT_EQ(top.kind(), ErrorKind::Io);
  EXPECT_EQ(top.chain(), (std::vector<std::string>{"database list", "request failed", "connection refused"}));
  EXPECT_EQ(top.chain_text(), "database list. request failed. connection refused");
  // with_cause hangs an existing error below this one, the reverse of context, which puts a new
  // message above.
  Error replaced = Error::other("x").with_cause(Error::timeout("operation timed out"));
  ASSERT_NE(replaced.cause(), nullptr);
  EXPECT_EQ(replaced.cause()->message(), "operation timed out");
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 4;
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 4);
  Result<int> bad = Error::invalid_data("nope");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "nope");
  Status fine;
  EXPECT_TRUE(fine.ok());
  Status failed = Error::other("x");
  EXPECT_FALSE(failed.ok());
}

}  // namespace
}  // namespace dravik
