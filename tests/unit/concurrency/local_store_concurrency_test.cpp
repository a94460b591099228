// The local store does its file work on its own threads: puts from many
// coroutines of a multi-threaded io_context all land whole, each caller
// resumes on its own executor, and a file operation that blocks leaves the
// io_context free to run other coroutines.
#include "target/local/local_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/async_run.h"
#include "support/run_awaitable.h"
#include "support/temp_dir.h"

namespace dravik {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr unsigned kThreads = 4;
constexpr int kWriters = 48;
constexpr int kPutsPerWriter = 4;

// Distinct, recognisable content of a size that varies by writer and put.
std::string content_of(int writer, int put) {
  const std::string line = "writer " + std::to_string(writer) + " put " + std::to_string(put) + "\n";
  std::string out;
  const int lines = 1 + (writer * 131 + put * 17) % 400;
  for (int i = 0; i < lines; ++i) out += line;
  return out;
}

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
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
            // Writers share directories, and pairs of writers share keys
            // whose last put is the same content.
            const std::string key = "db" + std::to_string(w % 5) + "/obj-" + std::to_string(w / 2) + "-" + std::to_string(p);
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
      const std::string key = "db" + std::to_string(w % 5) + "/obj-" + std::to_string(w / 2) + "-" + std::to_string(p);
      if (std::find(expected.begin(), expected.end(), key) != expected.end()) continue;
      expected.push_back(key);
      EXPECT_EQ(read_whole(dir.path() + "/" + key), content_of(w / 2, p)) << key;
    }
  }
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

// Opening a named pipe for reading blocks until a writer comes. A read of
// one through the store must not block the io_context's only thread: another
// coroutine on it opens the writing end, which lets the read go on (and fail:
// a pipe is not an object).
TEST(LocalStoreConcurrency, ABlockingFileOperationLeavesTheIoContextFree) {
  testing::TempDir dir;
  const std::string pipe_path = dir.path() + "/pipe";
  ASSERT_EQ(::mkfifo(pipe_path.c_str(), 0600), 0);
  auto store = std::make_shared<const LocalStore>(dir.path());
  asio::io_context ioc(1);
  std::atomic<bool> writer_opened{false};
  std::optional<Result<Bytes>> got;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto key = ObjectKey::parse("pipe");
        got.emplace(co_await store->async_get(*key));
      },
      asio::detached);
  // Runs only if the read above left the thread free. Opening the writing
  // end without blocking succeeds once the reader waits in its open.
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        // Once the read has ended there is no reader left to wait for.
        while (!got.has_value()) {
          const int fd = ::open(pipe_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          if (fd >= 0) {
            writer_opened = true;
            ::close(fd);
            co_return;
          }
          asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
          co_await pause.async_wait(asio::use_awaitable);
        }
      },
      asio::detached);
  // Should the read block the thread after all, this frees it after a while
  // so that the test fails instead of hanging.
  std::atomic<bool> finished{false};
  std::thread rescue([&] {
    for (int i = 0; i < 1000 && !finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (finished) return;
    const int fd = ::open(pipe_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  });
  ioc.run();
  finished = true;
  rescue.join();
  EXPECT_TRUE(writer_opened.load());
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().kind(), ErrorKind::InvalidData);
  EXPECT_EQ(got->error().message(), "local store: \"" + pipe_path + "\" is not a file");
}

}  // namespace
}  // namespace dravik
