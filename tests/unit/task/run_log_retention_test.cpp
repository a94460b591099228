/*
 * Checks that pruning run logs deletes just the directories that are named like a run and older
 * than the limit, and that it returns how many it removed. The current time is an argument, so
 * ages are exact.
 */
#include "task/run_log_retention.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace dravik {
namespace {

namespace fs = std::filesystem;

TEST(RunLogRetention, RemovesOnlyOldRunDirectories) {
  testing::TempDir dir;
  const fs::path root = dir.path();
  const auto now = fs::file_time_type::clock::now();
  const auto old = now - std::chrono::hours(24 * 10);
  const auto make = [&](const std::string& name, fs::file_time_type when) {
    fs::create_directories(root / name / "db");
    // Set after the child is created, since creating an entry in a directory updates that
    // directory's own modification time and would make it look fresh.
    fs::last_write_time(root / name, when);
  };
  make("0b3c6f4e-8d1a-4c2b-9e7f-1a2b3c4d5e6f", old);    // old run: goes
  make("7d9e2a10-3b4c-4d5e-8f60-718293a4b5c6", now);    // fresh run: stays
  make("keep-me", old);                                 // not a run: stays
  make("0B3C6F4E-8D1A-4C2B-9E7F-1A2B3C4D5E6F", old);    // not our spelling: stays
  const fs::path outside = root / "outside-target";
  fs::create_directories(outside / "precious");
  fs::create_symlink(outside, root / "11111111-2222-4333-8444-555555555555");  // a link: never followed

  // The limit is 7 days and the old entries are 10 days old, so age alone would condemn more than
  // the one removed.
  EXPECT_EQ(prune_run_logs(root, std::chrono::hours(24 * 7), now), 1u);
  EXPECT_FALSE(fs::exists(root / "0b3c6f4e-8d1a-4c2b-9e7f-1a2b3c4d5e6f"));
  EXPECT_TRUE(fs::exists(root / "7d9e2a10-3b4c-4d5e-8f60-718293a4b5c6/db"));
  EXPECT_TRUE(fs::exists(root / "keep-me/db"));
  EXPECT_TRUE(fs::exists(root / "0B3C6F4E-8D1A-4C2B-9E7F-1A2B3C4D5E6F/db"));
  EXPECT_TRUE(fs::exists(outside / "precious"));
}

TEST(RunLogRetention, AMissingStateRootRemovesNothing) {
  testing::TempDir dir;
  EXPECT_EQ(prune_run_logs(dir.path() + "/none", std::chrono::hours(24), fs::file_time_type::clock::now()), 0u);
}

}  // namespace
}  // namespace dravik
