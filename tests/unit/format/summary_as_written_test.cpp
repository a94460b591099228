#include "format/backup_summary_internal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace dravik {
namespace {

using summary_detail::chain_record_as_written;
using summary_detail::chain_record_from_events;
using summary_detail::summary_as_written;
using summary_detail::summary_from_events;

// Everything a reader of a summary gets, as one comparable text: the
// writer's text leaves out the stated `complete`, a missing attachment
// mode and the id lists' absence.
std::string reading(const Result<BackupSummary>& r) {
  if (!r) return "error: " + r.error().message();
  std::string out = summary_to_yaml(*r);
  out += "stated_complete: " + std::string(!r->stated_complete ? "none" : *r->stated_complete ? "true" : "false");
  out += "\nattachment_mode known: " + std::string(r->attachment_mode ? "yes" : "no");
  out += "\nids: " + std::to_string(r->missing_doc_ids.size() + r->failed_doc_ids.size() + r->conflicting_doc_ids.size());
  return out;
}

bool is_ascii(const std::string& text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::string reading(const Result<ChainRecord>& r) {
  return r ? chain_record_to_yaml(*r) : "error: " + r.error().message();
}

BackupSummary layer_summary() {
  BackupSummary s;
  s.task_uuid = "5320f896-184d-4114-b94b-a686c0ca0330";
  s.job_name = "bench";
  s.cluster_name = "bench";
  s.database_name = "db-09998";
  s.received_batches = 2;
  s.successful_batches = 2;
  s.total_docs = 6;
  s.saved_docs = 6;
  s.sent_batches = 2;
  s.feed_complete = true;
  s.objects = std::vector<StoredObject>{{"design-000001.json.gz", 1, 177, std::string(64, 'b')},
                                        {"data-000000.json.gz", 5, 1921, std::string(64, '0')}};
  s.run_started = "2027-01-04T13:24:36.927876840Z";
  s.run_ended = "2027-01-04T13:24:40.621738693Z";
  s.layer = LayerInfo{false, std::nullopt, "full-20270104T132436Z-5320f896/db-09998", "0",
                      "6-g1AAAACbeJzLYWBgYMpgTmHgz8tPSTV0MDQyAA-7tmdpk1", 0};
  return s;
}

// Texts in words that YAML reads as something else, with quotes, escapes
// and bytes beyond ASCII: whatever the writer makes of them reads back the
// same through both readers.
const std::vector<std::string> kAwkwardTexts = {
    "orders", "", "null", "~", "true", "No", "123", "0x1F", "1e3", ".inf", "-", "- a", "a: b", "a #b", "#x", "a:",
    " lead", "trail ", "\"quoted\"", "'single'", "back\\slash", "tab\there", "line\nbreak", "cr\rhere", std::string("nul\0x", 5),
    "\x01\x1f\x7f", "[list]", "{map}", "*alias", "&anchor", "!tag", "%directive", "@at", "`tick", "---", "...",
    "caf\xc3\xa9", "\xc2\x85", "\xe2\x80\xa8", "\xef\xbb\xbf", "a/b%2Fc", "57-g1AAAA\"x\""};

TEST(SummaryAsWritten, ReadsWhatTheEventReaderReads) {
  std::vector<BackupSummary> summaries;
  summaries.push_back(layer_summary());
  BackupSummary incremental = layer_summary();
  incremental.layer = LayerInfo{true, "full-20270104T132436Z-5320f896/db-09998",
                                "incr-20270105T010000Z-00000002/db-09998", "6-g1AAAA", std::nullopt, 7};
  incremental.sent_batches.reset();
  incremental.failed_batches = 1;
  incremental.missing_doc_ids = {"m1", "true", ""};
  incremental.failed_doc_ids = {"f: 1"};
  incremental.conflicting_doc_ids = {"c"};
  incremental.failed_doc_reasons = {{"f: 1", "document larger than the response limit"}};
  incremental.attachment_mode = AttachmentMode::Stubs;
  incremental.shard = "2/3";
  summaries.push_back(incremental);
  BackupSummary older;  // no object list, no layer
  older.database_name = "orders";
  summaries.push_back(older);
  for (const auto& text : kAwkwardTexts) {
    BackupSummary s = incremental;
    s.database_name = text;
    s.job_name = text;
    s.missing_doc_ids = {text, text + "x"};
    s.failed_doc_reasons = {{text, text}};
    (*s.objects)[0].name = text;
    s.run_ended = text;
    s.layer->base = text;
    s.layer->since = text;
    s.layer->last_seq = text;
    summaries.push_back(std::move(s));
  }
  for (const auto& s : summaries) {
    const std::string text = summary_to_yaml(s);
    SCOPED_TRACE(text);
    for (const auto lists : {SummaryIdLists::Keep, SummaryIdLists::Skip}) {
      const auto events = summary_from_events(text, lists);
      ASSERT_TRUE(events.ok()) << events.error().message();
      EXPECT_EQ(reading(parse_backup_summary(text, lists)), reading(events));
      const auto written = summary_as_written(text, lists);
      const bool ascii = is_ascii(text);
      const bool ids = !s.missing_doc_ids.empty() || !s.failed_doc_ids.empty() || !s.conflicting_doc_ids.empty();
      // Bytes beyond ASCII, and ids to be dropped, are left to the event reader.
      EXPECT_EQ(written.has_value(), ascii && !(ids && lists == SummaryIdLists::Skip));
      if (written) {
        EXPECT_EQ(reading(Result<BackupSummary>(*written)), reading(events));
      }
    }
  }
}

// A text the writer would not write, even one that reads, is left to the
// event reader: the outcome is the event reader's, error text and all.
TEST(SummaryAsWritten, LeavesEveryOtherTextToTheEventReader) {
  const std::string good = summary_to_yaml(layer_summary());
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  const std::string cases[] = {
      replaced("saved_docs: 6", "saved_docs: 06"),
      replaced("saved_docs: 6", "saved_docs:  6"),
      replaced("saved_docs: 6", "saved_docs: 6 # six"),
      replaced("saved_docs: 6", "saved_docs: -6"),
      replaced("saved_docs: 6", "saved_docs: 18446744073709551616"),
      replaced("saved_docs: 6\n", ""),
      replaced("saved_docs: 6\n", "saved_docs: 6\nsaved_docs: 7\n"),
      replaced("job_name: bench", "job_name: \"bench\""),
      replaced("job_name: bench", "job_name: 'bench'"),
      replaced("job_name: bench", "job_name: null"),
      replaced("job_name: bench", "job_name: \"b\\u0065nch\""),
      replaced("job_name: bench", "job_name: \"b\\x65nch\""),
      replaced("job_name: bench", "job_name: \"bench"),
      replaced("job_name: bench", "job_name: \"be\"nch\""),
      replaced("job_name: bench", "job_name: \"bench\\\""),
      replaced("job_name: bench", "job_name: \"bench\\x6\""),
      replaced("job_name: bench\n", "job_name: bench\r\n"),
      replaced("complete: true", "complete: True"),
      replaced("complete: true", "complete: false"),
      replaced("attachment_mode: content", "attachment_mode: neither"),
      replaced("missing_doc_ids: []", "missing_doc_ids:\n- a\n- null"),
      replaced("missing_doc_ids: []", "missing_doc_ids:\n  - a"),
      replaced("missing_doc_ids: []", "missing_doc_ids: [a]"),
      replaced("failed_doc_reasons: []", "failed_doc_reasons:\n- id: a\n"),
      replaced("  docs: 1\n", "  docs: 1\n  extra: 2\n"),
      replaced("  docs: 1\n", "  docs: x\n"),
      replaced("sha256: " + std::string(64, 'b'), "sha256: " + std::string(64, 'B')),
      replaced("sha256: " + std::string(64, 'b'), "sha256: bbb"),
      replaced("incremental: false", "incremental: true"),
      replaced("base: null\n", ""),
      replaced("last_seq: 6-", "last_seq: null\nx: 6-"),
      replaced("deleted_docs: 0\n", "deleted_docs: 0\nadded_later: 1\n"),
      replaced("deleted_docs: 0\n", "deleted_docs: 0\n---\n"),
      replaced("deleted_docs: 0\n", "deleted_docs: 0"),
      replaced("task_uuid", "# a comment\ntask_uuid"),
      replaced("task_uuid", "---\ntask_uuid"),
      replaced("task_uuid", " task_uuid"),
      good.substr(0, good.size() / 2),
      "",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(summary_as_written(text, SummaryIdLists::Keep).has_value());
    for (const auto lists : {SummaryIdLists::Keep, SummaryIdLists::Skip}) {
      EXPECT_EQ(reading(parse_backup_summary(text, lists)), reading(summary_from_events(text, lists)));
    }
  }
  // A text the size of several ordinary ones is still the writer's, but read
  // by the event reader alone (it is not held twice).
  BackupSummary big = layer_summary();
  big.missing_doc_ids.assign(summary_detail::kMaxAsWrittenBytes / 8, "id-0001");
  const std::string big_text = summary_to_yaml(big);
  ASSERT_GT(big_text.size(), summary_detail::kMaxAsWrittenBytes);
  EXPECT_FALSE(summary_as_written(big_text, SummaryIdLists::Keep).has_value());
  EXPECT_EQ(reading(parse_backup_summary(big_text)), reading(summary_from_events(big_text, SummaryIdLists::Keep)));
}

// Bytes of a written summary changed at random, with a fixed seed: the two
// readers agree on every text, the ones that still read and the ones that
// do not, to the words of the error.
TEST(SummaryAsWritten, AgreesWithTheEventReaderOnChangedBytes) {
  BackupSummary s = layer_summary();
  s.failed_doc_reasons = {{"f", "why"}};
  s.conflicting_doc_ids = {"c1", "c2"};
  const std::string good = summary_to_yaml(s);
  const std::string alphabet = "0123456789 :-\"\\\n#ntfx[]{}'abc";
  std::mt19937 random(20270104);
  std::size_t fast = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text = good;
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = random() % text.size();
      const char c = alphabet[random() % alphabet.size()];
      switch (random() % 3) {
        case 0: text[at] = c; break;
        case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        default: text.erase(at, 1 + random() % 4); break;
      }
    }
    SCOPED_TRACE(text);
    for (const auto lists : {SummaryIdLists::Keep, SummaryIdLists::Skip}) {
      const auto events = summary_from_events(text, lists);
      ASSERT_EQ(reading(parse_backup_summary(text, lists)), reading(events));
      if (const auto written = summary_as_written(text, lists)) {
        ++fast;
        ASSERT_EQ(reading(Result<BackupSummary>(*written)), reading(events));
      }
    }
  }
  // Some changes leave a text the writer writes (a digit for a digit).
  EXPECT_GT(fast, 0u);
}

TEST(ChainRecordAsWritten, ReadsWhatTheEventReaderReadsAndLeavesTheRest) {
  const ChainRecord record{"bench", "db-09999", "http://127.0.0.1:38577", "full-20270104T132436Z-5320f896/db-09999",
                           "6-g1AAAACbeJzLYWBgYMpgTmHgz8tPSTV0MDQyAA-7tmdpk1", "2027-01-04T13:24:36.927876840Z",
                           "2027-01-04T13:24:36Z", std::nullopt};
  std::vector<ChainRecord> records{record};
  for (const auto& text : kAwkwardTexts) {
    ChainRecord r = record;
    r.database_name = text;
    r.head_last_seq = text;
    r.database_instance = text;
    records.push_back(std::move(r));
  }
  for (const auto& r : records) {
    const std::string text = chain_record_to_yaml(r);
    SCOPED_TRACE(text);
    const auto events = chain_record_from_events(text);
    ASSERT_TRUE(events.ok()) << events.error().message();
    EXPECT_EQ(*events, r);
    EXPECT_EQ(reading(parse_chain_record(text)), reading(events));
    const auto written = chain_record_as_written(text);
    EXPECT_EQ(written.has_value(), is_ascii(text));
    if (written) {
      EXPECT_EQ(*written, r);
    }
  }
  const std::string good = chain_record_to_yaml(record);
  const std::string others[] = {
      good + "head: x\n",
      good.substr(0, good.size() - 1),
      "job_name: bench\n",
      "database_instance: null\n" + good.substr(0, good.find("database_instance")),
      good.substr(0, good.find("database_instance")) + "database_instance: [1]\n",
      good.substr(0, good.find("database_instance")),
  };
  for (const auto& text : others) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(chain_record_as_written(text).has_value());
    EXPECT_EQ(reading(parse_chain_record(text)), reading(chain_record_from_events(text)));
  }
}

}  // namespace
}  // namespace dravik
