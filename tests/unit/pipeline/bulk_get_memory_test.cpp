// What reading one `_bulk_get` answer costs beyond the answer itself, for
// every shape of answer: many ordinary documents, one document of tiny
// values, one document of one long string. Each row runs in a child so that
// its peak resident size is its own.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/bulk_get.h"
#include "support/peak_memory.h"

namespace dravik {
namespace {

std::string entry(const std::string& id, const std::string& body_members) {
  return R"({"id":")" + id + R"(","docs":[{"ok":{"_id":")" + id + R"(","_rev":"1-a")" + body_members + "}}]}";
}

// `count` documents of about `each` bytes of ordinary members.
std::string many_documents(std::size_t count, std::size_t each, std::vector<DocRev>& asked) {
  std::string out;
  out.reserve(count * (each + 128) + 64);
  out += R"({"results":[)";
  const std::string text(each, 'x');
  for (std::size_t i = 0; i < count; ++i) {
    const std::string id = "doc-" + std::to_string(i);
    asked.push_back(DocRev{id, "1-a"});
    if (i != 0) out += ',';
    out += entry(id, R"(,"n":12345,"ok":true,"text":")" + text + R"(")");
  }
  out += "]}";
  return out;
}

// One document whose body is `values` small numbers, built in place.
std::string tiny_values(std::size_t values, std::vector<DocRev>& asked) {
  asked.push_back(DocRev{"tiny", "1-a"});
  std::string out;
  out.reserve(2 * values + 128);
  out += R"({"results":[{"id":"tiny","docs":[{"ok":{"_id":"tiny","_rev":"1-a","v":[)";
  for (std::size_t i = 0; i < values; ++i) out += i == 0 ? "7" : ",7";
  out += "]}}]}]}";
  return out;
}

// One document holding one string of `bytes` bytes, built in place: a
// temporary copy would raise the peak the measurement starts from.
std::string long_string(std::size_t bytes, std::vector<DocRev>& asked) {
  asked.push_back(DocRev{"long", "1-a"});
  std::string out;
  out.reserve(bytes + 128);
  out += R"({"results":[{"id":"long","docs":[{"ok":{"_id":"long","_rev":"1-a","s":")";
  out.append(bytes, 'y');
  out += R"("}}]}]})";
  return out;
}

struct Outcome {
  long extra_kib = -1;  // peak beyond the answer as built
  int result = -1;      // 0 read, 1 TooLarge, 2 other error
};

// Builds the answer in a child, reads it there and reports what the read
// added to the child's peak.
Outcome measure(const std::function<std::string(std::vector<DocRev>&)>& make) {
  const auto peak = test::peak_in_child([&make] {
    auto asked = std::make_shared<std::vector<DocRev>>();
    auto body = std::make_shared<std::string>(make(*asked));
    body->reserve(body->size() + simdjson::SIMDJSON_PADDING);
    return std::function<std::array<long, 3>()>([asked, body] {
      WorkerScratch scratch;
      auto read = read_bulk_get_response(*body, *asked, scratch);
      return std::array<long, 3>{read ? 0 : read.error().kind() == ErrorKind::TooLarge ? 1 : 2, 0, 0};
    });
  });
  if (!peak) return {};
  return Outcome{peak->extra_kib, static_cast<int>(peak->values[0])};
}

constexpr std::size_t kMiB = std::size_t{1} << 20;

// The bound docs/configuration.md states: beyond the answer, a worker holds
// the largest entry twice (the parser's copy of its strings and its compact
// form) and its tree, at most about 24 bytes per key and value.
TEST(BulkGetMemory, ReadingAnAnswerCostsWhatItsLargestEntryHolds) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "peak RSS is measured without AddressSanitizer";
#endif
  const struct {
    const char* name;
    std::function<std::string(std::vector<DocRev>&)> make;
    int result;
    long bound_kib;
  } rows[] = {
      // 64 MB of documents of 4 KB: the rewrite stays in the answer's buffer.
      {"many ordinary documents", [](auto& asked) { return many_documents(16'000, 4'000, asked); }, 0, 8 * 1024},
      // Just below the cap: 8 MB of text, a tree of about 100 MB.
      {"one document of tiny values", [](auto& asked) { return tiny_values(kMaxEntryValues - 64, asked); }, 0,
       static_cast<long>((2 * 8 + 24 * 4 + 8) * 1024)},
      // Over the cap: refused before a tree is built.
      {"too many tiny values", [](auto& asked) { return tiny_values(3 * kMaxEntryValues, asked); }, 1, 8 * 1024},
      // 48 MB of one string: the parser's copy and the compact form.
      {"one long string", [](auto& asked) { return long_string(48 * kMiB, asked); }, 0,
       static_cast<long>((2 * 48 + 8) * 1024)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome out = measure(row.make);
    EXPECT_EQ(out.result, row.result);
    ASSERT_GE(out.extra_kib, 0);
    EXPECT_LE(out.extra_kib, row.bound_kib) << "kB beyond the answer";
    std::printf("%s: %ld kB beyond the answer\n", row.name, out.extra_kib);
  }
}

// Past the cap the answer fails as one over the body limit does, so that the
// worker asks for fewer documents; an answer just below it is stored whole.
TEST(BulkGetMemory, AnEntryOfTooManyValuesIsTooLarge) {
  std::vector<DocRev> asked;
  std::string body = tiny_values(kMaxEntryValues + 1, asked);
  WorkerScratch scratch;
  auto read = read_bulk_get_response(body, asked, scratch);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), ErrorKind::TooLarge);
  EXPECT_NE(read.error().message().find("JSON values"), std::string::npos) << read.error().message();

  asked.clear();
  body = tiny_values(1000, asked);
  read = read_bulk_get_response(body, asked, scratch);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->saved_count, 1u);
}

}  // namespace
}  // namespace dravik
