#include "format/backup_summary.h"

#include <gtest/gtest.h>


namespace dravik {
namespace {

TEST(ParseBackupSummary, ReadsWhatTheStatusCollectorWrites) {
  BackupSummary s;
  s.database_name = "logs+2026: \"x\"";
  s.successful_batches = 3;
  s.partial_batches = 1;
  s.failed_batches = 2;
  s.total_docs = 90;
  s.saved_docs = 80;
  s.missing_doc_ids = {"m1", "true", "123"};
  s.failed_doc_ids = {"f: 1"};
  s.conflicting_doc_ids = {"c"};
  s.sent_batches = 6;
  s.feed_complete = true;
  s.task_uuid = "3f6c2a4e-0000-4000-8000-000000000001";
  s.job_name = "nightly";
  s.cluster_name = "main";
  s.received_batches = 6;
  s.missing_docs = 3;
  s.failed_docs = 1;
  s.conflicting_docs = 1;
  s.attachments = 2;
  s.attachment_bytes = 77;
  s.attachment_stubs = 1;
  s.attachment_mode = AttachmentMode::Stubs;
  s.failed_doc_reasons = {{"f: 1", "document larger than the response limit"}};
  s.objects = std::vector<StoredObject>{{"data-000000.json.gz", 40, 1234, std::string(64, 'a')},
                                        {"design-000001-part002.json", 0, 20, stored_sha256("x")}};
  auto parsed = parse_backup_summary(summary_to_yaml(s));
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  // Whatever the writer writes reads back as it was.
  EXPECT_EQ(summary_to_yaml(*parsed), summary_to_yaml(s));
  EXPECT_EQ(parsed->objects, s.objects);
  EXPECT_EQ(parsed->database_name, s.database_name);
  EXPECT_EQ(parsed->successful_batches, 3u);
  EXPECT_EQ(parsed->partial_batches, 1u);
  EXPECT_EQ(parsed->failed_batches, 2u);
  EXPECT_EQ(parsed->saved_docs, 80u);
  EXPECT_EQ(parsed->missing_doc_ids, s.missing_doc_ids);
  EXPECT_EQ(parsed->failed_doc_ids, s.failed_doc_ids);
  EXPECT_EQ(parsed->conflicting_doc_ids, s.conflicting_doc_ids);
  EXPECT_EQ(parsed->sent_batches, 6u);
  EXPECT_TRUE(parsed->feed_complete);
  EXPECT_EQ(parsed->stated_complete, false);  // two batches failed

  s.sent_batches.reset();
  s.failed_batches = 0;
  parsed = parse_backup_summary(summary_to_yaml(s) + "added_later: [1, 2]\n");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(parsed->sent_batches, std::nullopt);
}

TEST(ParseBackupSummary, AnOlderSummaryHasNoObjectListAndAPlaceholderNone) {
  BackupSummary s;
  s.database_name = "orders";
  auto parsed = parse_backup_summary(summary_to_yaml(s));
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_FALSE(parsed->objects.has_value());
  s.objects.emplace();
  parsed = parse_backup_summary(summary_to_yaml(s));
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  ASSERT_TRUE(parsed->objects.has_value());
  EXPECT_TRUE(parsed->objects->empty());
}

TEST(ParseBackupSummary, NamesWhatIsWrong) {
  BackupSummary s;
  s.database_name = "orders";
  const std::string good = summary_to_yaml(s);
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"[1, 2]", "not a mapping"},
      {"a: [", "summary.yaml: "},
      {replaced("saved_docs: 0", "saved_docs: -1"), "saved_docs is not a whole number"},
      {replaced("saved_docs: 0", "saved_docs: '5'"), "saved_docs is not a whole number"},
      {replaced("saved_docs: 0\n", ""), "missing key saved_docs"},
      {replaced("complete: false", "complete: maybe"), "complete is not true or false"},
      {replaced("missing_doc_ids: []", "missing_doc_ids: {a: 1}"), "missing_doc_ids is not a list"},
      {good + "saved_docs: 3\n", "saved_docs appears twice"},
      {replaced("saved_docs: 0", "saved_docs: 18446744073709551616"), "saved_docs is not a whole number"},
      {replaced("complete: false", "complete: 'true'"), "complete is not true or false"},
      {replaced("database_name: orders", "database_name: &n orders") + "x: *n\n", "aliases are not used"},
      {good + "deep: " + std::string(40, '[') + std::string(40, ']') + "\n", "nested too deeply"},
      {good + "---\na: 1\n", "more than one document"},
      {"", "not a mapping"},
      {good + "objects:\n  - name: data-000000.json\n    docs: 1\n    bytes: 2\n",
       "objects is not a list of objects with name, docs, bytes and sha256"},
      {good + "objects:\n  - name: data-000000.json\n    docs: 1\n    bytes: 2\n    sha256: ABC\n",
       "objects is not a list of objects"},
      {good + "objects: 3\n", "objects is not a list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_backup_summary(c.text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_NE(parsed.error().message().find(c.error), std::string::npos) << parsed.error().message();
  }
}

}  // namespace
}  // namespace dravik
