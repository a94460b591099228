#include "util/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace dravik {
namespace {

TEST(Base64, DecodesWhatItEncodesForEveryByteValue) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 255u, 256u}) {
    SCOPED_TRACE(n);
    const std::string bytes = all.substr(0, n);
    const std::string text = base64_encode(bytes);
    EXPECT_EQ(base64_decode(text), bytes);
    EXPECT_EQ(base64_decoded_size(text), n);
  }
}

TEST(Base64, RefusesAnythingButTheOneStrictForm) {
  const char* refused[] = {
      "A",          // not a multiple of 4
      "AAE",        // no padding
      "AA=A",       // padding inside
      "A===",       // three padding characters
      "====",       //
      "AAEC /w=",   // white space
      "AAEC-w==",   // URL-safe alphabet
      "AB==",       // unused bits set (would be "AA==")
      "AAF=",       // unused bits set (would be "AAE=")
  };
  for (const char* text : refused) {
    EXPECT_FALSE(base64_decode(text).has_value()) << text;
  }
  EXPECT_EQ(base64_decode("AAEC/w=="), std::string("\0\1\2\xFF", 4));
  EXPECT_EQ(base64_decode(""), std::string());
}

}  // namespace
}  // namespace dravik
