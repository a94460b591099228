#include "util/private_files.h"

#include <sys/stat.h>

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

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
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
// umask; directories that were there before keep their mode.
TEST(PrivateFiles, RunLogsAndDirectoriesIgnoreTheUmask) {
  for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    const mode_t old_mask = ::umask(mask);
    const std::string log = dir.path() + "/run/db/batches_log.yaml";
    auto file = AppendFile::create(log);
    auto again = AppendFile::open_for_append(dir.path() + "/run/other/changes_log.yaml");
    ::umask(old_mask);
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(mode_of(log), 0640u);
    EXPECT_EQ(mode_of(dir.path() + "/run/other/changes_log.yaml"), 0640u);
    EXPECT_EQ(mode_of(dir.path() + "/run"), 0750u);
    EXPECT_EQ(mode_of(dir.path() + "/run/db"), 0750u);
    EXPECT_EQ(mode_of(dir.path()), 0711u);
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
