// The local store writes on threads of its own: puts from many coroutines of
// a multi-threaded io_context all land whole, and each caller resumes on its
// own executor.
#include "target/local/local_store.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/async_run.h"
#include "support/process.h"
#include "support/run_awaitable.h"
#include "support/temp_dir.h"

namespace dravik {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr unsigned kThreads = 4;
constexpr int kWriters = 48;
constexpr int kPutsPerWriter = 4;

// Writers share directories, and the two writers of a pair share each key
// (and write it the same content).
std::string key_of(int writer, int put) {
  const int pair = writer / 2;
  return "db" + std::to_string(pair % 5) + "/obj-" + std::to_string(pair) + "-" + std::to_string(put);
}

// Distinct, recognisable content of a size that varies by writer and put.
std::string content_of(int writer, int put) {
  const std::string line = "writer " + std::to_string(writer) + " put " + std::to_string(put) + "\n";
  std::string out;
  const int lines = 1 + (writer * 131 + put * 17) % 400;
  for (int i = 0; i < lines; ++i) out += line;
  return out;
}

TEST(LocalStoreConcurrency, PutsFromManyCoroutinesAllLandIntact) {
  testing::TempDir dir;
  auto store = std::make_shared<const LocalStore>(dir.path());
  asio::io_context ioc(static_cast<int>(kThreads));
  std::atomic<int> stored{0};
  std::atomic<int> resumed_elsewhere{0};
  for (int w = 0; w < kWriters; ++w) {
    asio::co_spawn(
        ioc,
        [&, w]() -> asio::awaitable<void> {
          for (int p = 0; p < kPutsPerWriter; ++p) {
            const std::string key = key_of(w, p);
            auto parsed = ObjectKey::parse(key);
            EXPECT_TRUE(parsed);
            if (!parsed) co_return;
            Bytes bytes = std::make_shared<const std::string>(content_of(w / 2, p));
            Status s = co_await store->async_put(*parsed, std::move(bytes));
            EXPECT_TRUE(s) << s.error().message();
            if (!ioc.get_executor().running_in_this_thread()) resumed_elsewhere.fetch_add(1);
            if (s) stored.fetch_add(1);
          }
        },
        asio::detached);
  }
  test::run_threads(ioc, kThreads);
  EXPECT_EQ(stored.load(), kWriters * kPutsPerWriter);
  EXPECT_EQ(resumed_elsewhere.load(), 0);

  std::vector<std::string> expected;
  for (int w = 0; w < kWriters; ++w) {
    for (int p = 0; p < kPutsPerWriter; ++p) {
      const std::string key = key_of(w, p);
      if (std::find(expected.begin(), expected.end(), key) != expected.end()) continue;
      expected.push_back(key);
      EXPECT_EQ(test::read_file(dir.path() + "/" + key), content_of(w / 2, p)) << key;
    }
  }
  // The two writers of a pair wrote the same keys.
  EXPECT_EQ(expected.size(), static_cast<std::size_t>(kWriters / 2 * kPutsPerWriter));
  // Every object listed once, and no temporary file left behind.
  std::sort(expected.begin(), expected.end());
  auto listed = testing::run_awaitable(store->async_list(""));
  ASSERT_TRUE(listed) << listed.error().message();
  std::vector<std::string> keys;
  for (const auto& info : *listed) keys.push_back(info.key);
  EXPECT_EQ(keys, expected);
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, expected.size());
}

}  // namespace
}  // namespace dravik
