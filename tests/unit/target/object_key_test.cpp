/*
 * Checks how object keys are built and refused: parsing a path, cutting a target URL at its first
 * template, and joining a rendered base with a relative name below the root. Clients are made with
 * a null store, so key building must work without reaching one. Most tests are tables whose rows
 * run under SCOPED_TRACE, so a failure names its row.
 */
#include "target/object_store.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "format/backup_layout.h"

namespace dravik {
namespace {

// One leading and one trailing slash are dropped, so "/dir/" gives "dir"; all other bytes stay as
// written. "%20" is not decoded, and dots matter only when a whole segment is "." or "..", so
// "..." and "..dots" pass.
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
  // The row with a NUL passes its length, 8, because a plain literal would end at the NUL and
  // leave the valid path "nul".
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
    // The message must stay on one line even for the row whose path holds a line break, so the
    // path cannot be echoed raw.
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

// The final key always stays below the target's root: whatever a rendered
// base or a database name holds is checked after it is joined, and nothing
// after the root URL is read as URL syntax.
TEST(KeyUnderBase, StaysBelowTheRootWhateverTheBase) {
  struct Case {
    const char* root_url;
    const char* root_key;
    std::string base;
    std::string relative;
    std::optional<std::string> key;  // nullopt: refused
  };
  const Case cases[] = {
      {"s3://b/p", "p", ".", "orders/summary.yaml", "p/orders/summary.yaml"},
      {"s3://b/p", "p", "", "orders/summary.yaml", "p/orders/summary.yaml"},
      {"s3://b/p", "p", "s3://b/p", "orders/x.json", "p/orders/x.json"},
      {"s3://b/p", "p", "s3://b/p/nightly/orders", "orders/x.json", "p/nightly/orders/orders/x.json"},
      {"s3://b", "", "s3://b/nightly", "orders/x.json", "nightly/orders/x.json"},
      {"s3://b/backup-", "backup-", "s3://b/backup-nightly", "o/x", "backup-nightly/o/x"},
      {"file:///srv/my%20b", "srv/my b", "file:///srv/my%20b/a b/%C3%A9", "o/x", "srv/my b/a b/%C3%A9/o/x"},
      // Encoded names stay one segment; "#" and "?" are plain text here.
      {"s3://b/p", "p", "s3://b/p/..%2F..%2Fx", "..%2F..%2Fx/s", "p/..%2F..%2Fx/..%2F..%2Fx/s"},
      {"s3://b/p", "p", "s3://b/p/x#f?q", "x%23f/s", "p/x#f?q/x%23f/s"},
      // Dot segments and empty segments are refused, never resolved.
      {"s3://b/p", "p", ".", "../summary.yaml", std::nullopt},
      {"s3://b/p", "p", ".", "./summary.yaml", std::nullopt},
      {"s3://b/p", "p", ".", "/summary.yaml", std::nullopt},
      {"s3://b/p", "p", "s3://b/p/..", "o/s", std::nullopt},
      {"s3://b/p", "p", "s3://b/p/../../x", "o/s", std::nullopt},
      {"s3://b/p", "p", "s3://b/p/.", "o/s", std::nullopt},
      {"s3://b/p", "p", "s3://b/p//x", "o/s", std::nullopt},
      {"file:///srv", "srv", "file:///srv/a\nb", "o/s", std::nullopt},
      // A base that does not start at the root, or that renames the bucket.
      {"s3://b/p", "p", "s3://other/p", "o/s", std::nullopt},
      {"s3://b/p", "p", "/etc", "o/s", std::nullopt},
      {"s3://b", "", "s3://bx/p", "o/s", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " + " + c.relative);
    ObjectStoreClient client(nullptr, c.root_url, c.root_key);
    auto key = client.key_under_base(c.base, c.relative);
    // Success must match the table before the key is read; the ASSERT ends the test here, so
    // *c.key below is reached only when it holds a value.
    ASSERT_EQ(key.ok(), c.key.has_value()) << (key ? key->str() : key.error().message());
    if (key) {
      EXPECT_EQ(key->str(), *c.key);
    } else {
      EXPECT_EQ(key.error().kind(), ErrorKind::InvalidInput);
    }
  }
}

// The database name is percent-encoded into a single folder segment, so "../x" becomes "..%2Fx"
// and no longer climbs. Encoding leaves ".." as it is and "" gives an empty segment, so both are
// refused.
TEST(DatabaseObjectKey, EncodedFolderUnderTheDatabasesBase) {
  struct Case {
    std::string db;
    std::optional<std::string> key;  // nullopt: refused
  };
  const Case cases[] = {
      {"orders", "p/nightly/orders/data-000007.json"},
      {"a/b c", "p/nightly/a%2Fb%20c/data-000007.json"},
      {"../x", "p/nightly/..%2Fx/data-000007.json"},
      {"..", std::nullopt},
      {"", std::nullopt},
  };
  ObjectStoreClient client(nullptr, "s3://b/p", "p");
  const TargetBaseResolver resolver = [](const std::string&) { return std::string("s3://b/p/nightly"); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.db);
    auto key = database_object_key(c.db, "data-000007.json", client, resolver);
    ASSERT_EQ(key.ok(), c.key.has_value()) << (key ? key->str() : key.error().message());
    if (key) {
      EXPECT_EQ(key->str(), *c.key);
    }
  }
}

// Without a target URL (tests, tools) a base is a key path of its own.
TEST(KeyUnderBase, ClientWithoutRootTakesTheBaseAsAPath) {
  ObjectStoreClient client(nullptr);
  EXPECT_EQ(client.key_under_base(".", "o/s")->str(), "o/s");
  EXPECT_EQ(client.key_under_base("a/b", "o/s")->str(), "a/b/o/s");
  EXPECT_FALSE(client.key_under_base("a/..", "o/s"));
}

}  // namespace
}  // namespace dravik
