/*
 * Tests the YAML texts that describe a backup: the summary, its optional layer data, and the chain
 * record. Most checks write a value, parse the text and compare, so writer and reader hold each
 * other to one format; malformed inputs are made by editing such a text. Two readers of id lists
 * are covered, one keeping them and one skipping them, and both must refuse the same shapes.
 * Memory tests run in a child process with a million ids. A separate test derives the key of a
 * layer's base from the place where the layer was found.
 */
#include "format/backup_summary.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>

#include "support/peak_memory.h"

namespace dravik {
namespace {

// The text of a summary of "orders" whose list `key` holds `count` ids of
// 22 bytes, written as text directly, so that no list of ids raised the
// peak before it is read.
std::shared_ptr<std::string> summary_with_ids(const std::string& key, std::size_t count) {
  // Starts from a real summary so that the remaining keys are those the reader requires.
  BackupSummary s;
  s.database_name = "orders";
  auto text = std::make_shared<std::string>(summary_to_yaml(s));
  std::string list = key + ":\n";
  // Each line takes 27 bytes: four of indent and dash, 22 of id, one line break. Reserving 28 per
  // id avoids the repeated growth that would raise the peak on its own.
  list.reserve(list.size() + count * 28);
  for (std::size_t i = 0; i < count; ++i) fmt::format_to(std::back_inserter(list), "  - order-{:016}\n", i);
  const std::string empty = key + ": []\n";
  // Swaps the empty list the writer emitted for the long one. Should the writer phrase empty lists
  // differently, find would return npos and replace would throw, so the test cannot quietly run
  // without its ids.
  text->replace(text->find(empty), empty.size(), list);
  return text;
}

TEST(ParseBackupSummary, ReadsWhatTheStatusCollectorWrites) {
  BackupSummary s;
  // The colon, the quotes, and the ids "true" and "123" below are chosen because YAML gives them
  // another meaning unless they are quoted. They must come back as the same text.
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
  // A list entry holds name, documents, bytes and checksum. The checksum has to be 64 hex digits
  // to be accepted; "ABC" is refused further down.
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
  EXPECT_EQ(parsed->shard, std::nullopt);
  EXPECT_EQ(parsed->run_started, std::nullopt);
  EXPECT_EQ(parsed->run_ended, std::nullopt);

  // These three were read as absent above, so this second round shows that they are optional texts
  // and that the fraction of a second is kept.
  s.shard = "2/3";
  s.run_started = "2024-05-01T12:00:00Z";
  s.run_ended = "2024-05-01T12:02:05.250Z";
  parsed = parse_backup_summary(summary_to_yaml(s));
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(parsed->shard, "2/3");
  EXPECT_EQ(parsed->run_started, "2024-05-01T12:00:00Z");
  EXPECT_EQ(parsed->run_ended, "2024-05-01T12:02:05.250Z");

  // An unset count must read back as unset and not as 0, because 0 would claim that no batch was
  // sent. The appended key is unknown to the reader and has to be ignored, which lets summaries
  // gain keys.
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
  // An empty list is not the same as no list. The first says that the run recorded no objects, the
  // second that nothing was recorded about them, and plan_objects chooses its method by whether a
  // list is there.
  s.objects.emplace();
  parsed = parse_backup_summary(summary_to_yaml(s));
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  ASSERT_TRUE(parsed->objects.has_value());
  EXPECT_TRUE(parsed->objects->empty());
}

// A summary of one long id list is read into the ids themselves: what the
// reader holds grows with the ids' bytes, never with a tree per id. The
// figure docs/restore.md states comes from this test's output.
TEST(ParseBackupSummary, ALongIdListCostsAboutItsIds) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "peak RSS is measured without AddressSanitizer";
#endif
  constexpr std::size_t kIds = 1'000'000;
  // The outer lambda prepares the text and the inner one parses it, so that the text counts as the
  // starting point. The child returns 1 only if the number of ids and the last id are right, which
  // keeps a failed parse from passing as a cheap one.
  const auto peak = test::peak_in_child([] {
    auto text = summary_with_ids("missing_doc_ids", kIds);
    return std::function<std::array<long, 3>()>([text] {
      auto parsed = parse_backup_summary(*text);
      const bool back = parsed.ok() && parsed->missing_doc_ids.size() == kIds &&
                        parsed->missing_doc_ids.back() == fmt::format("order-{:016}", kIds - 1);
      return std::array<long, 3>{back ? 1 : 0, static_cast<long>(text->size()), 0};
    });
  });
  ASSERT_TRUE(peak);
  EXPECT_EQ(peak->values[0], 1) << "the ids read back";
  std::printf("summary of %ld bytes, %zu ids: %ld kB beyond its text\n", peak->values[1], kIds, peak->extra_kib);
  // 22-byte ids: 32 bytes of string and 32 of the string's own block each,
  // at most twice that while the list grows.
  EXPECT_LE(peak->extra_kib, static_cast<long>(kIds * 128 / 1024)) << "kB beyond the text";
}

TEST(ParseBackupSummary, NamesWhatIsWrong) {
  BackupSummary s;
  s.database_name = "orders";
  const std::string good = summary_to_yaml(s);
  // Changes the first occurrence in the good text, so each row differs from a valid summary in one
  // place. A fragment that is not there makes replace throw instead of leaving the text valid.
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // Types are strict: a quoted '5' is no number and a quoted 'true' no boolean. The value
  // 18446744073709551616 is 2 to the power of 64, one more than an unsigned 64-bit count can hold.
  // Aliases, a second document and deep nesting are refused even under keys the reader does not
  // know.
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
      {replaced("shard: null", "shard: [0, 3]"), "shard is not text"},
      {replaced("run_ended: null", "run_ended: {at: 1}"), "run_ended is not text"},
      {"", "not a mapping"},
      {good + "objects:\n  - name: data-000000.json\n    docs: 1\n    bytes: 2\n",
       "objects is not a list of objects with name, docs, bytes and sha256"},
      {good + "objects:\n  - name: data-000000.json\n    docs: 1\n    bytes: 2\n    sha256: ABC\n",
       "objects is not a list of objects"},
      {good + "objects: 3\n", "objects is not a list"},
      {good + "objects:\n  - data-000000.json\n", "objects is not a list of objects"},
      {replaced("missing_doc_ids: []", "missing_doc_ids: [a, null, b]"), "missing_doc_ids is not a list of ids"},
      {replaced("failed_doc_ids: []", "failed_doc_ids: [a, {b: c}]"), "failed_doc_ids is not a list of ids"},
      {replaced("conflicting_doc_ids: []", "conflicting_doc_ids: [[a]]"), "conflicting_doc_ids is not a list of ids"},
      {replaced("failed_doc_reasons: []", "failed_doc_reasons: [a, b]"), "failed_doc_reasons is not a list of ids"},
  };
  // A reader that drops the id lists still checks their shape.
  for (const auto lists : {SummaryIdLists::Keep, SummaryIdLists::Skip}) {
    // Both modes run the same table and must give the same messages, so a damaged list cannot slip
    // through just because its ids are not wanted.
    for (const auto& c : cases) {
      SCOPED_TRACE(c.text);
      auto parsed = parse_backup_summary(c.text, lists);
      ASSERT_FALSE(parsed.ok());
      EXPECT_NE(parsed.error().message().find(c.error), std::string::npos) << parsed.error().message();
    }
  }
}

// Dropping the id lists changes nothing else that is read, and a list of a
// million ids then costs nothing beyond the text.
TEST(ParseBackupSummary, AReaderThatDropsTheIdListsReadsTheRestAlike) {
  BackupSummary s;
  s.database_name = "orders";
  s.missing_doc_ids = {"m1", "true"};
  s.failed_doc_ids = {"f"};
  s.conflicting_doc_ids = {"c1", "c2"};
  s.failed_doc_reasons = {{"f", "document larger than the response limit"}};
  s.objects = std::vector<StoredObject>{{"data-000000.json.gz", 40, 1234, std::string(64, 'a')}};
  // The values are, in order: incremental, base, folder, since, last_seq and deleted_docs.
  s.layer = LayerInfo{true, "n/full-20270101T010000Z-0badc0de/orders", "n/incr-20270102T010000Z-1badc0de/orders",
                      "42", "57", 3};
  auto parsed = parse_backup_summary(summary_to_yaml(s), SummaryIdLists::Skip);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_TRUE(parsed->missing_doc_ids.empty());
  EXPECT_TRUE(parsed->failed_doc_ids.empty());
  EXPECT_TRUE(parsed->conflicting_doc_ids.empty());
  // Only the three id lists are emptied before the comparison. The reasons, the objects and the
  // layer stay in s, so the equality below fails if skipping drops any of them as well.
  s.missing_doc_ids.clear();
  s.failed_doc_ids.clear();
  s.conflicting_doc_ids.clear();
  EXPECT_EQ(summary_to_yaml(*parsed), summary_to_yaml(s));

#if !defined(__SANITIZE_ADDRESS__)
  constexpr std::size_t kIds = 1'000'000;
  const auto peak = test::peak_in_child([] {
    auto text = summary_with_ids("conflicting_doc_ids", kIds);
    return std::function<std::array<long, 3>()>([text] {
      auto read = parse_backup_summary(*text, SummaryIdLists::Skip);
      return std::array<long, 3>{read.ok() && read->conflicting_doc_ids.empty() ? 1 : 0, 0, 0};
    });
  });
  ASSERT_TRUE(peak);
  EXPECT_EQ(peak->values[0], 1);
  // Keeping them costs about 64 bytes per id (the test above).
  EXPECT_LE(peak->extra_kib, static_cast<long>(kIds * 8 / 1024)) << "kB beyond the text";
#endif
}

}  // namespace
}  // namespace dravik

namespace dravik {
namespace {

TEST(LayerSummary, ReadsBackWhatALayerWrites) {
  BackupSummary s;
  s.database_name = "orders";
  s.objects.emplace();
  LayerInfo layer;
  layer.incremental = true;
  layer.base = "nightly/full-20270101T010000Z-0badc0de/orders";
  layer.folder = "nightly/incr-20270102T010000Z-1badc0de/orders";
  layer.since = "42";
  // The quotes inside the sequence test that it is treated as opaque text and escaped on writing.
  layer.last_seq = "57-g1AAAA\"x\"";
  layer.deleted_docs = 3;
  s.layer = layer;
  auto parsed = parse_backup_summary(summary_to_yaml(s));
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(parsed->layer, layer);
  // A full layer has no base; a feed not read to its end no last_seq.
  s.layer = LayerInfo{false, std::nullopt, "nightly/full-20270101T010000Z-0badc0de/orders", "0", std::nullopt, 0};
  parsed = parse_backup_summary(summary_to_yaml(s));
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(parsed->layer, s.layer);
  // Without the keys (every job that is not incremental) there is no layer.
  s.layer.reset();
  parsed = parse_backup_summary(summary_to_yaml(s));
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_FALSE(parsed->layer.has_value());
  // An incremental layer that names no base cannot be followed.
  s.layer = layer;
  std::string text = summary_to_yaml(s);
  const std::string base_line = "base: " + *layer.base;
  // Makes sure the writer put the base on one unquoted line before it is replaced, so the refusal
  // below is owed to the null and not to a failed edit.
  ASSERT_NE(text.find(base_line), std::string::npos);
  text.replace(text.find(base_line), base_line.size(), "base: null");
  parsed = parse_backup_summary(text);
  ASSERT_FALSE(parsed.ok());
  EXPECT_NE(parsed.error().message().find("base is not"), std::string::npos);
}

TEST(LayerBaseKey, FindsTheBaseFromWhereverTheTreeLies) {
  // Builds an incremental layer from the two fields that matter here; the sequences and the
  // deletion count are fillers.
  const auto layer = [](std::string folder, std::optional<std::string> base) {
    return LayerInfo{true, std::move(base), std::move(folder), "1", "2", 0};
  };
  // The folder recorded in the layer must be the tail of the key where it was found, starting at a
  // segment boundary. What precedes that tail is put before the base:
  // "moved/elsewhere/n/incr-x/db" without "n/incr-x/db" leaves "moved/elsewhere/", which gives
  // "moved/elsewhere/n/full-y/db". If the tail differs, the base is missing, or it holds ".." or
  // an empty segment, there is no key.
  const struct {
    std::string folder_key;
    LayerInfo layer;
    std::optional<std::string> expected;
  } cases[] = {
      {"srv/b/incr-x/db", layer("incr-x/db", "full-y/db"), "srv/b/full-y/db"},
      {"incr-x/db", layer("incr-x/db", "full-y/db"), "full-y/db"},
      {"moved/elsewhere/n/incr-x/db", layer("n/incr-x/db", "n/full-y/db"), "moved/elsewhere/n/full-y/db"},
      {"srv/b/incr-x/db", layer("other/db", "full-y/db"), std::nullopt},        // copied alone
      {"srv/bincr-x/db", layer("incr-x/db", "full-y/db"), std::nullopt},        // not a whole segment
      {"srv/b/incr-x/db", layer("incr-x/db", "../../etc/db"), std::nullopt},    // path syntax
      {"srv/b/incr-x/db", layer("incr-x/db", "a//db"), std::nullopt},
      {"srv/b/incr-x/db", layer("incr-x/db", std::nullopt), std::nullopt},
      {"srv/b/full-x/db", LayerInfo{false, std::nullopt, "full-x/db", "0", "3", 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(layer_base_key(c.folder_key, c.layer), c.expected) << c.folder_key << " " << c.layer.base.value_or("-");
  }
}

TEST(ChainRecord, ReadsBackAndRefusesWhatIsNotOne) {
  // The last field is the database instance. It is unset in the first round and set in the second,
  // so both forms have to survive writing and reading.
  ChainRecord record{"nightly", "a/b", "http://127.0.0.1:5984", "full-20270101T010000Z-0badc0de/a%2Fb",
                     "12", "2027-01-01T01:00:00Z", "2027-01-01T01:00:00Z", std::nullopt};
  auto parsed = parse_chain_record(chain_record_to_yaml(record));
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(*parsed, record);
  record.database_instance = "1700000000000";
  parsed = parse_chain_record(chain_record_to_yaml(record));
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(*parsed, record);

  // The last row is one byte over the limit and holds nothing but spaces. The message must name
  // the size and not the missing mapping, so the size takes precedence over the content.
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"[1]", "chain record: not a mapping"},
      {"job_name: a\n", "chain record: missing key database_name"},
      {chain_record_to_yaml(record) + "head: x\n", "chain record: key head appears twice"},
      {std::string(kMaxChainRecordBytes + 1, ' '), "chain record: larger than"},
  };
  for (const auto& c : cases) {
    auto bad = parse_chain_record(c.text);
    ASSERT_FALSE(bad.ok()) << c.error;
    // The expected texts carry the prefix "chain record: ", which tells these errors from those
    // about summary.yaml.
    EXPECT_NE(bad.error().message().find(c.error), std::string::npos) << bad.error().message();
  }
}

}  // namespace
}  // namespace dravik
