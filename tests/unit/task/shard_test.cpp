/*
 * Covers how databases are divided among parallel instances: a name is hashed, one shard out of
 * the count owns it, and two settings say which shard this instance is. The hash is pinned by
 * known values because instances agree on ownership without talking to each other, so a changed
 * hash would move databases between shards. Parsing has three outcomes, which the tests keep
 * apart: an error, success without a shard, and success with one.
 */
#include "task/shard.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace dravik {
namespace {

// The published FNV-1a 64 vectors: the documented hash is what an operator
// computes with any other implementation of it.
TEST(ShardHash, IsFnv1a64OfTheRawBytes) {
  const struct {
    std::string name;
    std::uint64_t hash;
  } cases[] = {
      {"", 0xcbf29ce484222325ull},
      {"a", 0xaf63dc4c8601ec8cull},
      {"foobar", 0x85944171f73967e8ull},
      // Bytes, not characters: the hash never decodes or normalises a name.
      {std::string("\xc3\xa9", 2), 0x0ac21707b7181e01ull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shard_hash(c.name), c.hash);
  }
}

TEST(ShardOwns, EveryNameHasExactlyOneOwnerAndTheSharesAreEven) {
  constexpr std::uint32_t kCount = 3;
  constexpr int kNames = 3000;
  std::map<std::uint32_t, int> per_shard;
  for (int i = 0; i < kNames; ++i) {
    const std::string name = "userdb-" + std::to_string(i);
    // Counts the owners over every index: 0 would mean a database that nobody backs up, 2 one that
    // is backed up twice.
    int owners = 0;
    for (std::uint32_t index = 0; index < kCount; ++index) {
      if (Shard{index, kCount}.owns(name)) {
        ++owners;
        ++per_shard[index];
      }
    }
    ASSERT_EQ(owners, 1) << name;
  }
  for (std::uint32_t index = 0; index < kCount; ++index) {
    // 1000 expected each; a hash that clusters similar names misses by far more.
    EXPECT_NEAR(per_shard[index], kNames / kCount, 100) << index;
  }
  // With a count of 1 the single shard must own every name.
  EXPECT_TRUE((Shard{0, 1}.owns("anything")));
}

TEST(ShardSettings, NeitherSetMeansNoSharding) {
  for (auto [count, index] : std::vector<std::pair<const char*, const char*>>{
           {nullptr, nullptr}, {"", ""}, {"", nullptr}}) {
    // A null pointer stands for an unset variable and has to become nullopt, because a string_view
    // must not be built from null. An empty string is passed on and must count as unset too.
    auto shard = parse_shard_settings(count ? std::optional<std::string_view>(count) : std::nullopt,
                                      index ? std::optional<std::string_view>(index) : std::nullopt);
    ASSERT_TRUE(shard) << shard.error().message();
    // The outer result is success and the optional inside it is empty; both have to be looked at.
    EXPECT_FALSE(shard->has_value());
  }
}

TEST(ShardSettings, AcceptsTheWholeRange) {
  // The index runs from 0 to count - 1, so 1023 of 1024 is the upper corner. Leading zeros are
  // read as decimal: "04" and "03" give shard 3 of 4.
  const struct {
    const char* count;
    const char* index;
    Shard shard;
  } cases[] = {{"1", "0", {0, 1}}, {"3", "2", {2, 3}}, {"1024", "1023", {1023, 1024}}, {"04", "03", {3, 4}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.count) + "/" + c.index);
    auto shard = parse_shard_settings(c.count, c.index);
    ASSERT_TRUE(shard) << shard.error().message();
    ASSERT_TRUE(shard->has_value());
    // The first star unwraps the result, the second the optional within it.
    EXPECT_EQ(**shard, c.shard);
  }
  EXPECT_EQ((Shard{2, 3}.text()), "2/3");
}

TEST(ShardSettings, RefusesBadSettingsNamingTheVariable) {
  // Kept in a named string because the table below holds views, which must not outlive their text.
  // Of its 60 digits the message shows 40, then three dots.
  const std::string long_value(60, '7');
  const struct {
    std::optional<std::string_view> count;
    std::optional<std::string_view> index;
    std::string message;
  } cases[] = {
      {"3", std::nullopt, "DRAVIK_SHARD_COUNT is set but DRAVIK_SHARD_INDEX is not: set both or neither"},
      {"3", "", "DRAVIK_SHARD_COUNT is set but DRAVIK_SHARD_INDEX is not: set both or neither"},
      {std::nullopt, "0", "DRAVIK_SHARD_INDEX is set but DRAVIK_SHARD_COUNT is not: set both or neither"},
      {"0", "0", "DRAVIK_SHARD_COUNT must be a whole number from 1 to 1024, not \"0\""},
      {"1025", "0", "DRAVIK_SHARD_COUNT must be a whole number from 1 to 1024, not \"1025\""},
      {"-3", "0", "DRAVIK_SHARD_COUNT must be a whole number from 1 to 1024, not \"-3\""},
      {"+3", "0", "DRAVIK_SHARD_COUNT must be a whole number from 1 to 1024, not \"+3\""},
      {" 3", "0", "DRAVIK_SHARD_COUNT must be a whole number from 1 to 1024, not \" 3\""},
      {"3x", "0", "DRAVIK_SHARD_COUNT must be a whole number from 1 to 1024, not \"3x\""},
      {"99999999999999999999", "0",
       "DRAVIK_SHARD_COUNT must be a whole number from 1 to 1024, not \"99999999999999999999\""},
      {"3", "3", "DRAVIK_SHARD_INDEX must be a whole number from 0 to 2 (DRAVIK_SHARD_COUNT is 3), not \"3\""},
      {"3", "-1", "DRAVIK_SHARD_INDEX must be a whole number from 0 to 2 (DRAVIK_SHARD_COUNT is 3), not \"-1\""},
      {"3", "1.0", "DRAVIK_SHARD_INDEX must be a whole number from 0 to 2 (DRAVIK_SHARD_COUNT is 3), not \"1.0\""},
      // The pod name instead of its index: a common slip with the downward API.
      {"3", "dravik-2",
       "DRAVIK_SHARD_INDEX must be a whole number from 0 to 2 (DRAVIK_SHARD_COUNT is 3), not \"dravik-2\""},
      // Hostile bytes are shown, not sent to the terminal, and long values cut.
      {"3", "\x1b[2J", "DRAVIK_SHARD_INDEX must be a whole number from 0 to 2 (DRAVIK_SHARD_COUNT is 3), not \"\\x1b[2J\""},
      {std::string_view("2\n"), "0", "DRAVIK_SHARD_COUNT must be a whole number from 1 to 1024, not \"2\\x0a\""},
      {long_value, "0",
       "DRAVIK_SHARD_COUNT must be a whole number from 1 to 1024, not \"" + std::string(40, '7') + "...\""},
  };
  // The whole message is compared, so each case also fixes which setting is blamed. The bound for
  // the index depends on the count: with 3 it is 0 to 2, and "3" is refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto shard = parse_shard_settings(c.count, c.index);
    ASSERT_FALSE(shard);
    EXPECT_EQ(shard.error().message(), c.message);
  }
}

}  // namespace
}  // namespace dravik
