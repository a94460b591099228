/*
 * Checks the gzip encoder and the compress() dispatcher from outside: generated text goes in as a
 * shared immutable string, and the tests compare header bytes, sizes and the text that gunzip
 * inflates again. The later tests cover how compress() treats a Compression choice and how a
 * CompressionError turns into text, a cause and a general Error.
 */
#include "pipeline/compression.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "support/gunzip.h"

namespace dravik {
namespace {

Bytes bytes_of(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

using test::gunzip;

// Deterministic, so two calls with the same count give equal input. For i = 100 the entry has rev
// 1-abc700, name customer 3 and total 300 (1300 % 1000).
std::string sample_json(std::size_t docs) {
  std::string s = R"({"results":[)";
  for (std::size_t i = 0; i < docs; ++i) {
    if (i) s += ',';
    s += R"({"docs":[{"ok":{"_id":"doc-)" + std::to_string(i) + R"(","_rev":"1-abc)" + std::to_string(i * 7) +
         R"(","name":"customer )" + std::to_string(i % 97) + R"(","total":)" + std::to_string(i * 13 % 1000) +
         R"(}}],"id":"doc-)" + std::to_string(i) + "\"}";
  }
  return s + "]}";
}

TEST(Gzip, HeaderBytesByLevel) {
  struct Case {
    std::optional<std::uint32_t> level;
    unsigned char xfl;
  };
  // The extra-flags byte is 4 for levels 0 and 1, 2 from level 9 upwards and 0 for the rest,
  // including no level.
  const std::vector<Case> cases = {{std::nullopt, 0}, {0, 4}, {1, 4}, {2, 0}, {6, 0},
                                   {8, 0},            {9, 2}, {10, 2}, {12, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level ? std::to_string(*c.level) : "none");
    auto out = gzip::compress(bytes_of(sample_json(10)), c.level);
    ASSERT_TRUE(out);
    const std::string& gz = **out;
    // Ten header bytes plus eight trailer bytes is the least a gzip member can hold; the check
    // also guards the ten-byte copy below.
    ASSERT_GE(gz.size(), 18u);
    const std::vector<unsigned char> header(gz.begin(), gz.begin() + 10);
    EXPECT_EQ(header, (std::vector<unsigned char>{0x1F, 0x8B, 8, 0, 0, 0, 0, 0, c.xfl, 255}));
  }
}

TEST(Gzip, EmptyInputIsTwentyBytesAndInflatesToNothing) {
  auto out = gzip::compress(bytes_of(""), std::nullopt);
  ASSERT_TRUE(out);
  // 10 header bytes, 2 bytes of empty deflate data and 8 trailer bytes.
  EXPECT_EQ((*out)->size(), 20u);
  auto back = gunzip(**out);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "");
  // CRC-32 and length of nothing are both zero.
  EXPECT_EQ((*out)->substr(12), std::string(8, '\0'));
}

TEST(Gzip, LevelAboveNineCompressesAtNine) {
  const Bytes in = bytes_of(sample_json(500));
  auto nine = gzip::compress(in, 9);
  auto twelve = gzip::compress(in, 12);
  ASSERT_TRUE(nine);
  ASSERT_TRUE(twelve);
  EXPECT_EQ(**nine, **twelve);
}

TEST(Gzip, RoundTripsThroughZlibAtEveryLevel) {
  std::string binary;
  // The product is unsigned and wraps modulo 2^32, which gives varied bytes without a random
  // source. 70000 exceeds the 65535 bytes that one stored deflate block can hold.
  for (int i = 0; i < 70000; ++i) binary.push_back(static_cast<char>((i * 2654435761u) >> 13));
  const std::vector<std::string> inputs = {"x", sample_json(1000), binary};
  for (const auto& text : inputs) {
    for (std::uint32_t level = 0; level <= 9; ++level) {
      SCOPED_TRACE(testing::Message() << "size " << text.size() << " level " << level);
      auto out = gzip::compress(bytes_of(text), level);
      ASSERT_TRUE(out);
      auto back = gunzip(**out);
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, text);
    }
  }
}

TEST(Gzip, OutputDependsOnlyOnInputAndLevel) {
  const std::string text = sample_json(200);
  auto a = gzip::compress(bytes_of(text), std::nullopt);
  // Without a level the output must equal that of level 6.
  auto b = gzip::compress(bytes_of(text), 6);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(**a, **b);
}

TEST(Compress, NoneSharesTheInputBuffer) {
  const Bytes in = bytes_of("{\"a\":1}");
  auto out = compress(in, Compression::None, std::nullopt);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->get(), in.get());
}

TEST(Compress, GzipChoiceProducesGzip) {
  const Bytes in = bytes_of(sample_json(3));
  auto out = compress(in, Compression::Gzip, std::nullopt);
  ASSERT_TRUE(out);
  auto direct = gzip::compress(in, std::nullopt);
  ASSERT_TRUE(direct);
  EXPECT_EQ(**out, **direct);
}

TEST(Compress, ZstdIsUnsupported) {
  // The null input shows that the refusal comes before the buffer is read.
  auto out = compress(nullptr, Compression::Zstd, std::nullopt);
  ASSERT_FALSE(out);
  const CompressionError& e = out.error();
  EXPECT_EQ(e.kind(), CompressionError::Kind::Unsupported);
  EXPECT_EQ(e.display_text().rfind("unsupported: zstd: ", 0), 0u) << e.display_text();
  EXPECT_EQ(e.debug_string().rfind("Unsupported(zstd: ", 0), 0u) << e.debug_string();
  EXPECT_EQ(e.cause(), nullptr);
  Error as_error = e.to_error(ErrorKind::InvalidData);
  EXPECT_EQ(as_error.kind(), ErrorKind::InvalidData);
  EXPECT_EQ(as_error.message(), e.display_text());
  EXPECT_EQ(as_error.cause(), nullptr);
}

TEST(CompressionError, IoShowsTheUnderlyingTextAndKeepsItAsCause) {
  CompressionError e = CompressionError::io(Error::io("disk on fire"));
  EXPECT_EQ(e.display_text(), "disk on fire");
  EXPECT_EQ(e.debug_string(), "Io(disk on fire)");
  ASSERT_NE(e.cause(), nullptr);
  Error as_error = e.to_error(ErrorKind::InvalidData);
  // The converted error takes the I/O text as its own message and keeps the I/O error as cause, so
  // the text appears twice in the chain.
  EXPECT_EQ(as_error.chain(), (std::vector<std::string>{"disk on fire", "disk on fire"}));
}

}  // namespace
}  // namespace dravik
