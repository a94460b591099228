#include "target/local/local_store.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/target/store_conformance.h"
#include "support/temp_dir.h"

namespace dravik::testing {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> files_under(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct LocalFixture {
  TempDir dir;
  std::shared_ptr<const ObjectStore> store() { return std::make_shared<LocalStore>(dir.path()); }
  std::optional<std::string> read(const std::string& key) { return read_file(dir.path() + "/" + key); }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Local, StoreConformance, ::testing::Types<LocalFixture>);

// The program roots the store at "/": keys are absolute paths without
// their leading slash.
TEST(LocalStore, RootedAtSlashWritesTheAbsolutePath) {
  TempDir dir;
  ObjectStoreClient client(std::make_shared<LocalStore>());
  const std::string path = dir.path() + "/orders/data-000001.json";
  ASSERT_TRUE(run_awaitable(client.put(path, bytes_of("{}"))));
  EXPECT_EQ(read_file(path), "{}");
  EXPECT_EQ(client.store().describe(), "LocalFileSystem(/)");
}

// Objects hold user data: owner and group only, whatever the umask. The
// program reads its umask once, when it starts, so each mask is tried in a
// fresh process started under it.
bool put_leaves_one_private_file() {
  TempDir dir;
  LocalStore store(dir.path());
  auto key = ObjectKey::parse("new/parent/dirs/obj.json");
  Status s = run_awaitable(store.async_put(*key, bytes_of("content")));
  if (!s) {
    std::fprintf(stderr, "put: %s\n", s.error().message().c_str());
    return false;
  }
  bool ok = files_under(dir.path()) == std::vector<std::string>{"new/parent/dirs/obj.json"};
  for (const auto& [sub, want] : {std::pair<std::string, mode_t>{"/new/parent/dirs/obj.json", 0640}, {"/new", 0750},
                                  {"/new/parent", 0750}, {"/new/parent/dirs", 0750}}) {
    struct stat st {};
    if (::stat((dir.path() + sub).c_str(), &st) != 0 || (st.st_mode & 0777) != want) {
      std::fprintf(stderr, "%s: mode %o, want %o\n", sub.c_str(), st.st_mode & 0777, want);
      ok = false;
    }
  }
  return ok;
}

TEST(LocalStoreDeathTest, LeavesNoTemporaryFileAndUsesPrivateModes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    const mode_t old_mask = ::umask(mask);
    EXPECT_EXIT(std::_Exit(put_leaves_one_private_file() ? 0 : 1), ::testing::ExitedWithCode(0), "");
    ::umask(old_mask);
  }
}

// Temporary files a killed run left behind are removed when a later run
// first writes into their directory; newer ones (a write in progress in this
// process), other files and other directories are left alone.
TEST(LocalStore, FirstWriteIntoADirectoryRemovesStaleTemporaryFiles) {
  TempDir dir;
  fs::create_directories(dir.path() + "/db");
  fs::create_directories(dir.path() + "/other");
  const auto make = [&](const std::string& name, bool old) {
    const std::string path = dir.path() + "/" + name;
    std::ofstream(path) << "partial";
    if (old) {
      const timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
      EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
  };
  make("db/.0123456789abcdef0.dravik-tmp", true);
  make("db/.fedcba9876543210a.dravik-tmp", true);
  make("db/.fresh0000000000001.dravik-tmp", false);
  make("db/visible.dravik-tmp", true);
  make("db/.old-but-not-ours", true);
  make("other/.0123456789abcdef0.dravik-tmp", true);
  LocalStore store(dir.path());
  auto key = ObjectKey::parse("db/data-000000.json");
  ASSERT_TRUE(key);
  ASSERT_TRUE(run_awaitable(store.async_put(*key, bytes_of("{}"))));
  EXPECT_EQ(files_under(dir.path()),
            (std::vector<std::string>{"db/.fresh0000000000001.dravik-tmp", "db/.old-but-not-ours", "db/data-000000.json",
                                      "db/visible.dravik-tmp", "other/.0123456789abcdef0.dravik-tmp"}));
}

// A write cut short by the file-size limit (which binds root too) must leave
// the previous object whole and no temporary file behind.
TEST(LocalStore, FailedWriteKeepsOldContentAndCleansUp) {
  TempDir dir;
  LocalStore store(dir.path());
  auto key = ObjectKey::parse("limited/obj");
  ASSERT_TRUE(key);
  ASSERT_TRUE(run_awaitable(store.async_put(*key, bytes_of("old"))));

  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Status s = run_awaitable(store.async_put(*key, bytes_of(std::string(100000, 'n'))));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), ErrorKind::Io);
  EXPECT_NE(s.error().message().find("File too large"), std::string::npos) << s.error().message();
  // The text names the object, not the temporary file with its random name.
  EXPECT_NE(s.error().message().find("\"" + dir.path() + "/limited/obj\""), std::string::npos) << s.error().message();
  EXPECT_EQ(s.error().message().find("dravik-tmp"), std::string::npos) << s.error().message();
  EXPECT_EQ(read_file(dir.path() + "/limited/obj"), "old");
  EXPECT_EQ(files_under(dir.path()), (std::vector<std::string>{"limited/obj"}));
}

TEST(LocalStore, RenameOntoADirectoryFailsAndRemovesTheTemporaryFile) {
  TempDir dir;
  fs::create_directories(dir.path() + "/taken/obj/inner");
  LocalStore store(dir.path());
  auto key = ObjectKey::parse("taken/obj");
  ASSERT_TRUE(key);
  Status s = run_awaitable(store.async_put(*key, bytes_of("data")));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), ErrorKind::Io);
  EXPECT_NE(s.error().message().find("rename"), std::string::npos) << s.error().message();
  EXPECT_TRUE(files_under(dir.path()).empty());
}

// A named pipe under an object's name is refused at once: opening it to
// read would wait for a writer that never comes.
TEST(LocalStore, ReadOfANamedPipeFailsWithoutWaiting) {
  TempDir dir;
  const std::string pipe = dir.path() + "/summary.yaml";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  LocalStore store(dir.path());
  auto got = run_awaitable(store.async_get(*ObjectKey::parse("summary.yaml")));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ErrorKind::InvalidData);
  EXPECT_EQ(got.error().message(), "local store: \"" + pipe + "\" is not a file");
}

TEST(LocalStore, ParentThatIsAFileFails) {
  TempDir dir;
  std::ofstream(dir.path() + "/file") << "x";
  LocalStore store(dir.path());
  auto key = ObjectKey::parse("file/obj");
  ASSERT_TRUE(key);
  Status s = run_awaitable(store.async_put(*key, bytes_of("data")));
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("create_dir_all"), std::string::npos) << s.error().message();
  EXPECT_EQ(read_file(dir.path() + "/file"), "x");
}

// Readers racing with writers only ever see one of the whole contents.
// A folder lock belongs to one run: another store (another run, in this
// process or another) finds it taken until it is let go, folders beside it
// stay free, and the lock file never shows as an object.
TEST(LocalStore, FolderLockIsHeldByOneRunAtATime) {
  TempDir dir;
  const LocalStore first(dir.path());
  const LocalStore second(dir.path());
  const ObjectKey shop = *ObjectKey::parse("backup/shop");
  const ObjectKey orders = *ObjectKey::parse("backup/orders");

  auto held = first.try_lock_folder(shop);
  ASSERT_TRUE(held) << held.error().message();
  ASSERT_TRUE(held->has_value());
  auto taken = second.try_lock_folder(shop);
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_FALSE(taken->has_value()) << "two runs hold one folder";
  auto beside = second.try_lock_folder(orders);
  ASSERT_TRUE(beside && beside->has_value()) << "a folder beside a locked one is taken too";

  // Another lock of the first run on the same lock file keeps the file open;
  // letting go of one folder frees that folder alone.
  auto other = first.try_lock_folder(*ObjectKey::parse("backup/users"));
  ASSERT_TRUE(other && other->has_value());
  held->reset();
  auto freed = second.try_lock_folder(shop);
  ASSERT_TRUE(freed && freed->has_value()) << "a lock outlived its holder";
  auto still = second.try_lock_folder(*ObjectKey::parse("backup/users"));
  ASSERT_TRUE(still);
  EXPECT_FALSE(still->has_value()) << "letting go of one folder freed another";

  ASSERT_TRUE(run_awaitable(ObjectStoreClient(std::make_shared<LocalStore>(dir.path())).put("backup/shop/summary.yaml",
                                                                                          bytes_of("x"))));
  auto listed = run_awaitable(LocalStore(dir.path()).async_list("backup"));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].key, "backup/shop/summary.yaml");
  EXPECT_TRUE(fs::exists(dir.path() + "/backup/" + kFolderLockFile));
}

// A lock that cannot be taken at all is an error, not a folder held by
// another run.
TEST(LocalStore, FolderLockUnderAFileFails) {
  TempDir dir;
  { std::ofstream(dir.path() + "/plain") << "x"; }
  auto lock = LocalStore(dir.path()).try_lock_folder(*ObjectKey::parse("plain/shop"));
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind(), ErrorKind::Io) << lock.error().message();
}

TEST(LocalStore, ReadersNeverSeeAPartialObject) {
  TempDir dir;
  auto store = std::make_shared<LocalStore>(dir.path());
  auto key = ObjectKey::parse("race/obj");
  ASSERT_TRUE(key);
  const std::string a(200000, 'a');
  const std::string b(300000, 'b');
  ASSERT_TRUE(run_awaitable(store->async_put(*key, bytes_of(a))));
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!done) {
      auto got = read_file(dir.path() + "/race/obj");
      if (!got || (*got != a && *got != b)) ++bad;
    }
  });
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(run_awaitable(store->async_put(*key, bytes_of(i % 2 ? a : b))));
  }
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(files_under(dir.path()), (std::vector<std::string>{"race/obj"}));
}

}  // namespace
}  // namespace dravik::testing
