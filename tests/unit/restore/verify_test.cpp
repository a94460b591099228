/*
 * Checks what verify_database says about a backup held in a memory store. The fixture builds a
 * healthy backup, a test damages an object or the summary, and verify() writes the summary, lists
 * the store and returns the report. The verdicts told apart are "ok", "incomplete" for a run that
 * did not finish or cannot be judged, "damaged" for content that contradicts itself or the
 * summary, and "unreadable" when the store itself fails. The table tests swap in an empty store
 * and call SetUp() again for each row.
 */
#include "restore/verify.h"

#include <gtest/gtest.h>

#include "pipeline/compression.h"
#include "support/run_awaitable.h"
#include "target/memory/memory_store.h"
#include "task/status.h"

namespace dravik {
namespace {

using testing::run_awaitable;

// Builds an answer with one single-revision document per id. `docs` comes ahead of `id` in each
// result, so the id is not yet known when the document is read.
std::string object_text(const std::vector<std::string>& ids) {
  std::string out = R"({"results":[)";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ",";
    out += R"({"docs":[{"ok":{"_id":")" + ids[i] + R"(","_rev":"1-a","n":1}}],"id":")" + ids[i] + "\"}";
  }
  return out + "]}";
}

std::string gz(const std::string& text) {
  return **gzip::compress(std::make_shared<const std::string>(text), std::nullopt);
}

// A healthy backup of "orders": three batches, five documents, one of them
// stored with two revisions, and the summary that goes with it.
class VerifyDatabase : public ::testing::Test {
 public:
  // Also called by the table tests after they have replaced the store, so it has to write every
  // object anew.
  void SetUp() override {
    put("orders/data-000000.json.gz", gz(object_text({"a", "b"})));
    put("orders/data-000001.json.gz",
        gz(R"({"results":[{"id":"c","docs":[{"ok":{"_id":"c","_rev":"2-x"}},{"ok":{"_id":"c","_rev":"2-y"}}]}]})"));
    // The design object shares the batch numbering with the data objects: it is batch 2, after
    // data 0 and 1. Its second document, "d", is an ordinary one.
    put("orders/design-000002.json", object_text({"_design/v", "d"}));
    summary.database_name = "orders";
    summary.received_batches = 3;
    summary.successful_batches = 3;
    summary.total_docs = 5;
    summary.saved_docs = 5;
    summary.conflicting_doc_ids = {"c"};
    summary.sent_batches = 3;
    summary.feed_complete = true;
  }

  void put(const std::string& key, const std::string& bytes) {
    ASSERT_TRUE(run_awaitable(store->async_put(*ObjectKey::parse(key), std::make_shared<const std::string>(bytes))));
  }
  void remove(const std::string& key) {
    // The memory store cannot delete; a fresh one gets every other object.
    auto fresh = std::make_shared<MemoryStore>();
    // Copies the stored bytes as they stand, damaged ones included. The old store is let go after
    // the loop because the loop still reads from it.
    for (const auto& k : store->keys()) {
      if (k == key) continue;
      ASSERT_TRUE(run_awaitable(fresh->async_put(*ObjectKey::parse(k), *store->get(k))));
    }
    store = fresh;
  }

  // Writes `summary` as it stands now, so a test changes the field or the objects first and calls
  // this last. It overwrites any summary.yaml a test has put there itself.
  VerifyReport verify() {
    put("orders/summary.yaml", summary_to_yaml(summary));
    auto objects = run_awaitable(store->async_list(""));
    EXPECT_TRUE(objects.ok());
    auto listing = find_database_backups(*objects, "");
    EXPECT_EQ(listing.databases.size(), 1u);
    return run_awaitable(verify_database(*store, listing.databases.at(0)));
  }

  // Held by pointer so that remove() and the table tests can swap the whole store.
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  DatabaseSummary summary;
};

TEST_F(VerifyDatabase, AHealthyBackupVerifies) {
  const VerifyReport r = verify();
  EXPECT_EQ(r.verdict(), "ok") << (r.problems.empty() ? "" : r.problems[0]);
  EXPECT_EQ(r.objects, 3u);
  // Documents and revisions are counted apart: a, b, c, _design/v and d make 5, and the second
  // revision of c makes 6.
  EXPECT_EQ(r.documents, 5u);
  EXPECT_EQ(r.revisions, 6u);
  EXPECT_EQ(r.complete, true);
  EXPECT_GT(r.bytes, 0u);
}

TEST_F(VerifyDatabase, NamesEachDamage) {
  // Each row names the damage, does it, and gives a part of the problem expected. Without
  // data-000000, batches 1 and 2 remain against a count of 3. The conflict row lists "a", which is
  // stored with one revision where a conflict needs at least two. The overlap row adds an
  // uncompressed batch 0 beside the gzipped one, leaving no telling which of them counts.
  const struct {
    const char* name;
    std::function<void(VerifyDatabase&)> damage;
    const char* problem;
  } cases[] = {
      {"truncated gzip",
       [](VerifyDatabase& t) { t.put("orders/data-000001.json.gz", gz(object_text({"c"})).substr(0, 20)); },
       "data-000001.json.gz: gzip"},
      {"invalid JSON", [](VerifyDatabase& t) { t.put("orders/design-000002.json", "{\"results\":[{]}"); },
       "design-000002.json: invalid JSON at byte"},
      {"missing object", [](VerifyDatabase& t) { t.remove("orders/data-000000.json.gz"); },
       "2 batches have objects, summary.yaml counts 3"},
      {"summary disagrees on documents", [](VerifyDatabase& t) { t.summary.saved_docs = 7; },
       "5 documents stored, summary.yaml counts 7 saved"},
      {"missing id stored", [](VerifyDatabase& t) { t.summary.missing_doc_ids = {"b"}; },
       "data-000000.json.gz: stores \"b\", which summary.yaml lists as not saved"},
      {"failed id stored", [](VerifyDatabase& t) { t.summary.failed_doc_ids = {"d"}; },
       "stores \"d\", which summary.yaml lists as not saved"},
      {"conflict not stored", [](VerifyDatabase& t) { t.summary.conflicting_doc_ids = {"a"}; },
       "\"a\" is listed as conflicting"},
      {"another database's summary", [](VerifyDatabase& t) { t.summary.database_name = "other"; },
       "summary.yaml names database \"other\""},
      {"overlapping objects", [](VerifyDatabase& t) { t.put("orders/data-000000.json", object_text({"a", "b"})); },
       "batch 0 is held by several objects"},
      {"a part missing",
       [](VerifyDatabase& t) {
         // Batch 1 is left with part 002 alone, which proves that a part 001 once existed.
         t.remove("orders/data-000001.json.gz");
         t.put("orders/data-000001-part002.json.gz", gz(object_text({"c"})));
       },
       "data-000001 lacks part 001"},
      {"unreadable compression", [](VerifyDatabase& t) { t.put("orders/data-000001.json.zst", "zstd"); },
       "data-000001.json.zst: not a readable batch object name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store = std::make_shared<MemoryStore>();
    SetUp();
    c.damage(*this);
    const VerifyReport r = verify();
    EXPECT_EQ(r.verdict(), "damaged");
    // One damage can break several rules at once, so the expected problem may stand anywhere in
    // the list.
    bool named = false;
    for (const auto& p : r.problems) named = named || p.find(c.problem) != std::string::npos;
    EXPECT_TRUE(named) << ::testing::PrintToString(r.problems);
  }
}

// Document "d" of the design object with one attachment: `fields` are the
// attachment's members.
std::string with_attachment(const std::string& fields) {
  // Keeps the two ids the healthy design object holds. The document count and the conflicts in the
  // summary stay right, and the attachment is the one thing that can be at fault.
  return R"({"results":[{"docs":[{"ok":{"_id":"_design/v","_rev":"1-a"}}],"id":"_design/v"},)"
         R"({"docs":[{"ok":{"_attachments":{"f.bin":{)" + fields + R"(}},"_id":"d","_rev":"1-a"}}],"id":"d"}]})";
}

TEST(AttachmentDigest, IsCouchDbsMd5Form) {
  EXPECT_EQ(attachment_digest(""), "md5-1B2M2Y8AsgTpgAmY7PhCfg==");
  // The length is given because the first byte is zero, which would otherwise end the string at
  // once.
  EXPECT_EQ(attachment_digest(std::string("\0\1\2\xFF", 4)), "md5-BBbauBmIczOvgx+MdlrCrg==");
}

TEST_F(VerifyDatabase, ChecksEachAttachmentsLengthAndDigest) {
  // "AAEC/w==" is the four bytes 00 01 02 FF.
  const std::string good = R"("content_type":"application/octet-stream","data":"AAEC/w==",)"
                           R"("digest":"md5-BBbauBmIczOvgx+MdlrCrg==","length":4,"revpos":1)";
  // "AAEC/g==" decodes to 00 01 02 FE, one bit off the content the digest was made from. In the
  // escaped row `\/` has to become `/` before the Base64 is decoded. For an attachment with an
  // encoding the digest is not compared, since it covers the compressed form, but the length still
  // is: "aGk=" is the two bytes "hi", so 2 passes and 3 does not. "AAEC/w=" has seven characters,
  // and padded Base64 comes in groups of four.
  const struct {
    const char* name;
    std::string fields;
    const char* problem;  // nullptr: verifies
  } cases[] = {
      {"matching", good, nullptr},
      {"zero bytes", R"("data":"","digest":"md5-1B2M2Y8AsgTpgAmY7PhCfg==","length":0)", nullptr},
      {"escaped data", R"("data":"AAEC\/w==","digest":"md5-BBbauBmIczOvgx+MdlrCrg==","length":4)", nullptr},
      // CouchDB digests what it keeps compressed in that form.
      {"compressed by the cluster",
       R"("data":"aGk=","digest":"md5-ofTheGzipForm00000000==","encoded_length":22,"encoding":"gzip","length":2)",
       nullptr},
      {"compressed, length disagrees",
       R"("data":"aGk=","digest":"md5-ofTheGzipForm00000000==","encoded_length":22,"encoding":"gzip","length":3)",
       "\"f.bin\": length 3, content 2 bytes"},
      {"digest of other content", R"("data":"AAEC/g==","digest":"md5-BBbauBmIczOvgx+MdlrCrg==","length":4)",
       "design-000002.json: \"d\" attachment \"f.bin\": digest md5-BBbauBmIczOvgx+MdlrCrg==, content md5-"},
      {"length disagrees", R"("data":"AAEC/w==","digest":"md5-BBbauBmIczOvgx+MdlrCrg==","length":5)",
       "\"d\" attachment \"f.bin\": length 5, content 4 bytes"},
      {"no length", R"("data":"AAEC/w==","digest":"md5-BBbauBmIczOvgx+MdlrCrg==")", "\"f.bin\": no length"},
      {"no digest", R"("data":"AAEC/w==","length":4)", "\"f.bin\": no digest"},
      {"not base64", R"("data":"AAEC/w=","digest":"md5-BBbauBmIczOvgx+MdlrCrg==","length":4)",
       "\"f.bin\": data is not Base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store = std::make_shared<MemoryStore>();
    SetUp();
    put("orders/design-000002.json", with_attachment(c.fields));
    const VerifyReport r = verify();
    // The attachment is counted in the failing rows too, so the number says how many were looked
    // at and not how many passed.
    EXPECT_EQ(r.attachments, 1u);
    if (c.problem == nullptr) {
      EXPECT_EQ(r.verdict(), "ok") << ::testing::PrintToString(r.problems);
      continue;
    }
    EXPECT_EQ(r.verdict(), "damaged");
    // Exactly one problem: a bad attachment must not bring on further complaints about counts or
    // about its other fields.
    ASSERT_EQ(r.problems.size(), 1u);
    EXPECT_NE(r.problems[0].find(c.problem), std::string::npos) << r.problems[0];
  }
}

TEST_F(VerifyDatabase, StubsAreNamedAndJudgedByTheSummarysMode) {
  // The same stub gets three verdicts. It is fine where the summary says stubs were chosen, damage
  // where content was promised, and merely incomplete where the summary does not say.
  const struct {
    const char* name;
    std::optional<AttachmentMode> mode;  // nullopt: a summary from before the key
    const char* verdict;
  } cases[] = {
      {"stubs chosen", AttachmentMode::Stubs, "ok"},
      {"content promised", AttachmentMode::Content, "damaged"},
      {"older summary", std::nullopt, "incomplete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store = std::make_shared<MemoryStore>();
    SetUp();
    put("orders/design-000002.json",
        with_attachment(R"("digest":"md5-BBbauBmIczOvgx+MdlrCrg==","length":4,"revpos":1,"stub":true)"));
    if (c.mode) summary.attachment_mode = *c.mode;
    // For the row without a mode this report is thrown away and replaced below; the call still
    // runs first and writes a summary that has the key.
    VerifyReport r = verify();
    if (!c.mode) {
      // Without the key, as an older worker wrote it.
      std::string text = summary_to_yaml(summary);
      // Cuts the text from the key to its end, so whatever else the reader requires has to be
      // written ahead of it.
      text = text.substr(0, text.find("attachments:"));
      put("orders/summary.yaml", text);
      auto objects = run_awaitable(store->async_list(""));
      auto listing = find_database_backups(*objects, "");
      // Calls verify_database directly because the fixture's verify() would write the key back.
      r = run_awaitable(verify_database(*store, listing.databases.at(0)));
    }
    EXPECT_EQ(r.verdict(), c.verdict) << ::testing::PrintToString(r.problems);
    EXPECT_EQ(r.stub_documents, 1u);
    EXPECT_EQ(r.stub_ids, std::vector<std::string>{"d"});
    // A stub has no content to check, so it does not count as an attachment.
    EXPECT_EQ(r.attachments, 0u);
  }
}

TEST_F(VerifyDatabase, PartsAndStaleObjectsOfAnEarlierRun) {
  // Batch 1 fetched in two parts; batch 7 left over from a longer earlier run.
  remove("orders/data-000001.json.gz");
  put("orders/data-000001-part001.json.gz",
      gz(R"({"results":[{"id":"c","docs":[{"ok":{"_id":"c","_rev":"2-x"}},{"ok":{"_id":"c","_rev":"2-y"}}]}]})"));
  // A part without results is still needed: the parts are numbered, and the batch is judged by its
  // whole set.
  put("orders/data-000001-part002.json.gz", gz(R"({"results":[]})"));
  // Batch 7 is beyond the three batches sent. Its bytes would be damage in a current batch, but
  // here the object is counted as stale and the verdict stays "ok".
  put("orders/data-000007.json.gz", "not even gzip");
  const VerifyReport r = verify();
  EXPECT_EQ(r.verdict(), "ok") << (r.problems.empty() ? "" : r.problems[0]);
  // Four objects make up three batches, because the two parts count as one batch against the
  // summary.
  EXPECT_EQ(r.objects, 4u);
  EXPECT_EQ(r.stale_objects, 1u);
}

TEST_F(VerifyDatabase, AnIncompleteRunIsReportedAsFound) {
  // Nothing stored is wrong, so there is no problem to list. The summary's `complete` turns false
  // along with this flag, and that makes the verdict "incomplete" instead of "damaged".
  summary.feed_complete = false;
  const VerifyReport r = verify();
  EXPECT_EQ(r.verdict(), "incomplete");
  EXPECT_EQ(r.feed_complete, false);
  EXPECT_EQ(r.complete, false);
  EXPECT_TRUE(r.problems.empty());
}

TEST(VerifyReport, DisplayNameIsDecodedAfterTheFoldersAboveIt) {
  struct Case {
    const char* folder;
    const char* database;
    const char* shown;
  };
  // The last segment of the folder gives way to the database name and the folders above it stay as
  // they are. For "a%2Fb" the encoded slash belongs to the name, so there is no folder above it
  // and the result is "a/b".
  const Case cases[] = {
      {"", "orders", "orders"},
      {"logs%2B2026", "logs+2026", "logs+2026"},
      {"nightly/2026-12-15/logs%2B2026", "logs+2026", "nightly/2026-12-15/logs+2026"},
      {"a%2Fb", "a/b", "a/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    VerifyReport r;
    r.folder = c.folder;
    r.database = c.database;
    EXPECT_EQ(r.display_name(), c.shown);
  }
}

TEST(VerifyDatabaseAccess, AStoreThatCannotBeReadIsNoVerdictOnTheBackup) {
  // Fails each read with an I/O error. It needs no listing, because the test fills in the
  // DatabaseBackup by hand.
  class Unreachable final : public ObjectStore {
   public:
    boost::asio::awaitable<Status> async_put(ObjectKey, Bytes) const override { co_return Status{}; }
    boost::asio::awaitable<Result<Bytes>> async_get(ObjectKey) const override {
      co_return Error::io("connection refused");
    }
    std::string describe() const override { return "Unreachable"; }
  };
  Unreachable store;
  DatabaseBackup backup;
  backup.database = "orders";
  // The backup names no batch objects, so the summary is the one thing there is to read.
  backup.summary_key = "orders/summary.yaml";
  const VerifyReport r = run_awaitable(verify_database(store, backup));
  EXPECT_EQ(r.verdict(), "unreadable");
  // The failure belongs in access_error: not being able to read a store proves nothing about the
  // backup in it.
  ASSERT_TRUE(r.access_error.has_value());
  EXPECT_NE(r.access_error->find("connection refused"), std::string::npos);
}

}  // namespace
}  // namespace dravik
