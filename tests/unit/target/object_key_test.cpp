#include "target/object_store.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace dravik {
namespace {

TEST(ObjectKey, ValidPathsAndTheirKeys) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"orders/data-000042.json.gz", "orders/data-000042.json.gz"},
      {"/srv/backup/orders/summary.yaml", "srv/backup/orders/summary.yaml"},
      {"dir/", "dir"},
      {"/dir/", "dir"},
      {"a", "a"},
      {"with space/and%20escape", "with space/and%20escape"},
      {"...", "..."},
      {".hidden/..dots/x.", ".hidden/..dots/x."},
      {"\xC3\xA9/\xE2\x82\xAC", "\xC3\xA9/\xE2\x82\xAC"},
  };
  for (const auto& [path, key] : cases) {
    SCOPED_TRACE(path);
    auto parsed = ObjectKey::parse(path);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->str(), key);
  }
}

TEST(ObjectKey, InvalidPathsNameTheFault) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "empty segment"},
      {"/", "empty segment"},
      {"//", "empty segment"},
      {"//a", "empty segment"},
      {"a//", "empty segment"},
      {"a//b", "empty segment"},
      {".", "\".\" segment"},
      {"a/./b", "\".\" segment"},
      {"..", "\"..\" segment"},
      {"/a/b/../c", "\"..\" segment"},
      {"a/..", "\"..\" segment"},
      {"line\nbreak", "control character"},
      {std::string("nul\0byte", 8), "control character"},
      {"del\x7f", "control character"},
  };
  for (const auto& [path, fault] : cases) {
    SCOPED_TRACE(path);
    auto parsed = ObjectKey::parse(path);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().kind(), ErrorKind::InvalidInput);
    EXPECT_NE(parsed.error().message().find(fault), std::string::npos) << parsed.error().message();
    EXPECT_EQ(parsed.error().message().find('\n'), std::string::npos);
  }
}

TEST(TargetUrl, CutBeforeTheFirstTemplateAndTrailingSlashes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"s3://backups/{{ job }}/daily", "s3://backups"},
      {"s3://backups/", "s3://backups"},
      {"s3://backups///", "s3://backups"},
      {"file:///srv/backup", "file:///srv/backup"},
      {"file:///srv/backup/{{ db }}", "file:///srv/backup"},
      {"{{ target }}", ""},
      {"s3://b/x{{a}}y{{b}}", "s3://b/x"},
  };
  for (const auto& [value, url] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(target_url_of(value), url);
  }
}

}  // namespace
}  // namespace dravik
