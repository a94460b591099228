#include "util/private_files.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "util/append_file.h"

namespace dravik {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(CreateDirAll, CreatesNestedAndAcceptsExisting) {
  TempDir dir;
  const std::string deep = dir.path() + "/x/y/z";
  ASSERT_TRUE(create_dir_all(deep));
  ASSERT_TRUE(create_dir_all(deep));
  EXPECT_TRUE(fs::is_directory(deep));
  std::ofstream(dir.path() + "/f") << "x";
  Status s = create_dir_all(dir.path() + "/f/sub");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("os error"), std::string::npos);
}

// What the program creates is its owner's and group's only, whatever the
// umask; directories that were there before keep their mode, and so does
// nothing else. The program reads its umask once, when it starts, so each
// mask is tried in a fresh process started under it.
bool run_logs_and_directories_are_private() {
  TempDir dir;
  bool ok = ::chmod(dir.path().c_str(), 0711) == 0;
  const std::string log = dir.path() + "/run/db/batches_log.yaml";
  const std::string again_path = dir.path() + "/run/other/changes_log.yaml";
  const std::string earlier = dir.path() + "/run/db/earlier_log.yaml";
  auto file = AppendFile::create(log);
  auto again = AppendFile::open_for_append(again_path);
  // A log an earlier run left with a wider mode is narrowed when reopened.
  std::ofstream(earlier) << "- old\n";
  ok = ok && ::chmod(earlier.c_str(), 0666) == 0;
  auto reopened = AppendFile::create(earlier);
  const auto expect_mode = [&ok](const std::string& path, mode_t want) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || (st.st_mode & 0777) != want) {
      std::fprintf(stderr, "%s: mode %o, want %o\n", path.c_str(), st.st_mode & 0777, want);
      ok = false;
    }
  };
  ok = ok && file && again && reopened;
  expect_mode(log, 0640);
  expect_mode(again_path, 0640);
  expect_mode(earlier, 0640);
  expect_mode(dir.path() + "/run", 0750);
  expect_mode(dir.path() + "/run/db", 0750);
  expect_mode(dir.path(), 0711);
  return ok;
}

TEST(PrivateFilesDeathTest, RunLogsAndDirectoriesIgnoreTheUmask) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}, mode_t{0777}}) {
    SCOPED_TRACE(mask);
    const mode_t old_mask = ::umask(mask);
    EXPECT_EXIT(std::_Exit(run_logs_and_directories_are_private() ? 0 : 1), ::testing::ExitedWithCode(0), "");
    ::umask(old_mask);
  }
}

TEST(AppendFile, CreateTruncatesAndOpenForAppendKeeps) {
  TempDir dir;
  const std::string path = dir.path() + "/log.yaml";
  {
    auto file = AppendFile::create(path);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->append("- a\n"));
  }
  {
    auto file = AppendFile::open_for_append(path);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->append("- b\n"));
  }
  EXPECT_EQ(read_all(path), "- a\n- b\n");
  {
    auto file = AppendFile::create(path);
    ASSERT_TRUE(file);
  }
  EXPECT_EQ(fs::file_size(path), 0u);
}

}  // namespace
}  // namespace dravik
