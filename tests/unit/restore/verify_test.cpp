/*
 * Exercises verify_database() end to end against in-memory stores, along with attachment_digest()
 * and the display name of a report. The fixture builds a healthy backup together with the summary
 * that describes it. Table-driven tests then change one side or the other, write the summary, find
 * the backup through the store listing and check the resulting verdict and problem texts. The
 * order of steps carries meaning: an object changed before relist() is damage the run itself
 * recorded, while one changed after it disagrees with the list. Store and summary are shared
 * fixture state, so looping tests rebuild them for each case.
 */
#include "restore/verify.h"

#include <gtest/gtest.h>

#include "format/backup_object.h"
#include "format/gzip.h"
#include "support/run_awaitable.h"
#include "target/memory/memory_store.h"
#include "task/status.h"

namespace dravik {
namespace {

using testing::run_awaitable;

// Builds the text of a batch object in which each id has a single revision "1-a"; an empty list
// gives {"results":[]}. The ids go in unescaped, so they must not hold characters that JSON needs
// escaped.
std::string object_text(const std::vector<std::string>& ids) {
  std::string out = R"({"results":[)";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ",";
    out += R"({"docs":[{"ok":{"_id":")" + ids[i] + R"(","_rev":"1-a","n":1}}],"id":")" + ids[i] + "\"}";
  }
  return out + "]}";
}

// The inner dereference unwraps the result of compress(), the outer one the pointer to the
// compressed bytes.
std::string gz(const std::string& text) {
  return **gzip::compress(std::make_shared<const std::string>(text), std::nullopt);
}

// A healthy backup of "orders": three batches, five documents, one of them
// stored with two revisions, and the summary that goes with it.
class VerifyDatabase : public ::testing::Test {
 public:
  // The counts must match the objects put here: a and b, then c, then _design/v and d make 5
  // documents in 3 batches. Tests that loop over cases call this again to undo changes to the
  // fields assigned here; a summary field not assigned here keeps what an earlier case gave it.
  void SetUp() override {
    put("orders/data-000000.json.gz", gz(object_text({"a", "b"})));
    put("orders/data-000001.json.gz",
        gz(R"({"results":[{"id":"c","docs":[{"ok":{"_id":"c","_rev":"2-x"}},{"ok":{"_id":"c","_rev":"2-y"}}]}]})"));
    put("orders/design-000002.json", object_text({"_design/v", "d"}));
    summary.database_name = "orders";
    summary.received_batches = 3;
    summary.successful_batches = 3;
    summary.total_docs = 5;
    summary.saved_docs = 5;
    summary.conflicting_doc_ids = {"c"};
    summary.sent_batches = 3;
    summary.feed_complete = true;
    // Has to come last, because it reads back the objects stored above.
    relist();
  }

  // The summary lists every batch object now in the store, as the run that
  // wrote them would.
  void relist() {
    // Starts a new empty list, so a second call replaces the entries instead of adding to them.
    summary.objects.emplace();
    auto objects = run_awaitable(store->async_list("orders"));
    ASSERT_TRUE(objects.ok());
    for (const auto& info : *objects) {
      // For a key without a slash, rfind() gives npos, and npos + 1 wraps to 0, which keeps the
      // whole key.
      const std::string name = info.key.substr(info.key.rfind('/') + 1);
      const auto parsed_name = parse_batch_object_name(name);
      if (!parsed_name) continue;
      const std::string bytes = **store->get(info.key);
      // Stays 0 when the bytes cannot be decompressed or parsed. The entry then still carries
      // their real size and hash, so a damaged object agrees with its list entry and verification
      // has to find the damage in the content.
      std::uint64_t docs = 0;
      if (auto text = read_object_text(bytes, parsed_name->compression)) {
        if (auto parsed = parse_backup_object(std::move(*text))) {
          // Counts documents, not revisions: "c" with two revisions adds 1.
          for (const auto& r : parsed->results) docs += r.revisions > 0 ? 1 : 0;
        }
      }
      // Size and hash are taken over the bytes as stored, that is, the compressed form for a .gz
      // object.
      summary.objects->push_back({name, docs, bytes.size(), stored_sha256(bytes)});
    }
  }

  // A failed ASSERT returns only from this helper; the calling test carries on.
  void put(const std::string& key, const std::string& bytes) {
    ASSERT_TRUE(run_awaitable(store->async_put(*ObjectKey::parse(key), std::make_shared<const std::string>(bytes))));
  }
  // Leaves the summary untouched, so its list still names the removed object until relist() is
  // called.
  void remove(const std::string& key) {
    // The memory store cannot delete; a fresh one gets every other object.
    auto fresh = std::make_shared<MemoryStore>();
    for (const auto& k : store->keys()) {
      if (k == key) continue;
      ASSERT_TRUE(run_awaitable(fresh->async_put(*ObjectKey::parse(k), *store->get(k))));
    }
    store = fresh;
  }

  // Writes the summary as it stands now, replacing any stored earlier, so changes to it must be
  // made before this call. The backup is then located through the listing rather than built by
  // hand, which puts find_database_backups() under test as well.
  VerifyReport verify() {
    put("orders/summary.yaml", summary_to_yaml(summary));
    auto objects = run_awaitable(store->async_list(""));
    EXPECT_TRUE(objects.ok());
    auto listing = find_database_backups(*objects, "");
    EXPECT_EQ(listing.databases.size(), 1u);
    return run_awaitable(verify_database(*store, listing.databases.at(0)));
  }

  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  DatabaseSummary summary;
};

TEST_F(VerifyDatabase, AHealthyBackupVerifies) {
  const VerifyReport r = verify();
  EXPECT_EQ(r.verdict(), "ok") << (r.problems.empty() ? "" : r.problems[0]);
  EXPECT_EQ(r.objects, 3u);
  EXPECT_EQ(r.documents, 5u);
  // Four documents have one revision each and "c" has two: 4 + 2 = 6.
  EXPECT_EQ(r.revisions, 6u);
  EXPECT_EQ(r.complete, true);
  EXPECT_GT(r.bytes, 0u);
}

TEST_F(VerifyDatabase, NamesEachDamage) {
  // Wraps a damage so that the object list is rebuilt after it. The inner lambda captures by value
  // because it outlives the parameter it was made from.
  const auto relisted = [](std::function<void(VerifyDatabase&)> damage) {
    return [damage](VerifyDatabase& t) {
      damage(t);
      t.relist();
    };
  };
  const struct {
    const char* name;
    std::function<void(VerifyDatabase&)> damage;
    const char* problem;
  } cases[] = {
      // Damage that happened after the run listed its objects.
      {"listed object missing", [](VerifyDatabase& t) { t.remove("orders/data-000000.json.gz"); },
       "data-000000.json.gz: listed in summary.yaml but missing"},
      {"other bytes under a listed name",
       [](VerifyDatabase& t) { t.put("orders/data-000000.json.gz", gz(object_text({"a", "x"}))); },
       "data-000000.json.gz: its SHA-256 is not the one summary.yaml lists"},
      {"other size under a listed name",
       [](VerifyDatabase& t) { t.put("orders/data-000000.json.gz", gz(object_text({"a"}))); },
       "data-000000.json.gz: "},
      {"listed documents disagree", [](VerifyDatabase& t) { t.summary.objects->at(0).docs = 1; },
       "stores 2 documents, summary.yaml lists 1"},
      // Damage the run itself stored (its list agrees with the bytes).
      {"truncated gzip",
       relisted([](VerifyDatabase& t) { t.put("orders/data-000001.json.gz", gz(object_text({"c"})).substr(0, 20)); }),
       "data-000001.json.gz: gzip"},
      {"invalid JSON", relisted([](VerifyDatabase& t) { t.put("orders/design-000002.json", "{\"results\":[{]}"); }),
       "design-000002.json: invalid JSON at byte"},
      {"summary disagrees on documents", [](VerifyDatabase& t) { t.summary.saved_docs = 7; },
       "5 documents stored, summary.yaml counts 7 saved"},
      {"conflict not stored", [](VerifyDatabase& t) { t.summary.conflicting_doc_ids = {"a"}; },
       "\"a\" is listed as conflicting"},
      {"another database's summary", [](VerifyDatabase& t) { t.summary.database_name = "other"; },
       "summary.yaml names database \"other\""},
      {"overlapping objects",
       relisted([](VerifyDatabase& t) { t.put("orders/data-000000.json", object_text({"a", "b"})); }),
       "batch 0 is held by several objects"},
      {"a part missing",
       relisted([](VerifyDatabase& t) {
         // Only part 002 of batch 1 remains, so the gap shows in the numbering of the parts and
         // not in a missing batch.
         t.remove("orders/data-000001.json.gz");
         t.put("orders/data-000001-part002.json.gz", gz(object_text({"c"})));
       }),
       "data-000001 lacks part 001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework calls SetUp() once for the whole test, so each case starts from a new store
    // and a restored summary; otherwise the damages would pile up.
    store = std::make_shared<MemoryStore>();
    SetUp();
    c.damage(*this);
    const VerifyReport r = verify();
    EXPECT_EQ(r.verdict(), "damaged");
    bool named = false;
    // One match is enough, since a single damage may cause several problems. In the case of the
    // missing part, "c" is also left with one revision while the summary still lists it as
    // conflicting.
    for (const auto& p : r.problems) named = named || p.find(c.problem) != std::string::npos;
    EXPECT_TRUE(named) << ::testing::PrintToString(r.problems);
  }
}

// Document "d" of the design object with one attachment: `fields` are the
// attachment's members.
std::string with_attachment(const std::string& fields) {
  // Keeps two documents in the object, so the summary's total of 5 still holds when this replaces
  // the healthy design object.
  return R"({"results":[{"docs":[{"ok":{"_id":"_design/v","_rev":"1-a"}}],"id":"_design/v"},)"
         R"({"docs":[{"ok":{"_attachments":{"f.bin":{)" + fields + R"(}},"_id":"d","_rev":"1-a"}}],"id":"d"}]})";
}

TEST(AttachmentDigest, IsCouchDbsMd5Form) {
  EXPECT_EQ(attachment_digest(""), "md5-1B2M2Y8AsgTpgAmY7PhCfg==");
  // The length is given explicitly because the data starts with a zero byte, at which a plain C
  // string would end.
  EXPECT_EQ(attachment_digest(std::string("\0\1\2\xFF", 4)), "md5-BBbauBmIczOvgx+MdlrCrg==");
}

TEST_F(VerifyDatabase, ChecksEachAttachmentsLengthAndDigest) {
  // "AAEC/w==" is the four bytes 00 01 02 FF.
  const std::string good = R"("content_type":"application/octet-stream","data":"AAEC/w==",)"
                           R"("digest":"md5-BBbauBmIczOvgx+MdlrCrg==","length":4,"revpos":1)";
  // Where an attachment has an "encoding", its digest is not held against the decoded data, but
  // its length still is: the same four Base64 characters give 2 bytes, so length 2 verifies and
  // length 3 is a problem. The escaped case shows that JSON escapes are resolved before the Base64
  // is decoded.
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
    // Without this the changed bytes would also fail against the listed hash, and the single
    // problem expected below would not be the only one.
    relist();
    const VerifyReport r = verify();
    // The attachment is counted even when its check fails.
    EXPECT_EQ(r.attachments, 1u);
    if (c.problem == nullptr) {
      EXPECT_EQ(r.verdict(), "ok") << ::testing::PrintToString(r.problems);
      continue;
    }
    EXPECT_EQ(r.verdict(), "damaged");
    // Exactly one problem: a wrong length must not bring a digest complaint with it, nor the other
    // way round. Being fatal, the check also guards the index below.
    ASSERT_EQ(r.problems.size(), 1u);
    EXPECT_NE(r.problems[0].find(c.problem), std::string::npos) << r.problems[0];
  }
}

TEST_F(VerifyDatabase, StubsAreNamedAndJudgedByTheSummarysMode) {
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
    relist();
    // SetUp() does not reset the mode, so the case without one still holds the previous case's
    // value here; the key is cut from the stored text further down.
    if (c.mode) summary.attachment_mode = *c.mode;
    VerifyReport r = verify();
    if (!c.mode) {
      // Without the key, as an older worker wrote it.
      std::string text = summary_to_yaml(summary);
      // Drops the key and everything written after it.
      text = text.substr(0, text.find("attachments:"));
      put("orders/summary.yaml", text);
      auto objects = run_awaitable(store->async_list(""));
      auto listing = find_database_backups(*objects, "");
      // Repeats the steps of verify() by hand, since calling it would write the summary again with
      // the key in it.
      r = run_awaitable(verify_database(*store, listing.databases.at(0)));
    }
    EXPECT_EQ(r.verdict(), c.verdict) << ::testing::PrintToString(r.problems);
    EXPECT_EQ(r.stub_documents, 1u);
    EXPECT_EQ(r.stub_ids, std::vector<std::string>{"d"});
    // A stub has no content to check, so it counts only under its document's id and not as an
    // attachment.
    EXPECT_EQ(r.attachments, 0u);
  }
}

TEST_F(VerifyDatabase, PartsAndLeftoversOfAnEarlierRun) {
  // Batch 1 fetched in two parts; objects of an earlier run beside them,
  // whatever their names.
  remove("orders/data-000001.json.gz");
  put("orders/data-000001-part001.json.gz",
      gz(R"({"results":[{"id":"c","docs":[{"ok":{"_id":"c","_rev":"2-x"}},{"ok":{"_id":"c","_rev":"2-y"}}]}]})"));
  // A part without documents is valid, and the two parts together still count as one batch, so the
  // summary's totals stay true.
  put("orders/data-000001-part002.json.gz", gz(R"({"results":[]})"));
  // Must run before the next three puts: what is stored after the list is made is a leftover, what
  // is stored before it would be listed.
  relist();
  put("orders/data-000007.json.gz", "not even gzip");
  put("orders/design-000001.json.gz", gz(object_text({"_design/old"})));
  put("orders/data-000001.json.zst", "zstd");
  const VerifyReport r = verify();
  EXPECT_EQ(r.verdict(), "ok") << ::testing::PrintToString(r.problems);
  EXPECT_TRUE(r.listed);
  // The listed four are batch 0, the two parts of batch 1 and batch 2.
  EXPECT_EQ(r.objects, 4u);
  EXPECT_EQ(r.leftover_objects, 3u);
  // The order is checked too: batch 1 comes before batch 7, and the .zst name, which does not
  // parse as a batch object name, comes last.
  EXPECT_EQ(r.leftovers,
            (std::vector<std::string>{"design-000001.json.gz", "data-000007.json.gz", "data-000001.json.zst"}));
}

// A summary written before object lists: the objects below sent_batches are
// the backup; what the old rule could tell is still told.
TEST_F(VerifyDatabase, WithoutAListTheObjectsAreTakenByTheirNumbers) {
  // With sent_batches at 3, an object numbered 7 is ignored whatever it holds. Removing batch 0
  // leaves batches 1 and 2, hence "2 batches" against 3. The .zst object, a mere leftover when a
  // list exists, counts as damage here.
  const struct {
    const char* name;
    std::function<void(VerifyDatabase&)> change;
    const char* verdict;
    const char* problem;
  } cases[] = {
      {"healthy, with a stale object", [](VerifyDatabase& t) { t.put("orders/data-000007.json.gz", "x"); }, "ok", ""},
      {"missing object", [](VerifyDatabase& t) { t.remove("orders/data-000000.json.gz"); }, "damaged",
       "2 batches have objects, summary.yaml counts 3"},
      {"unreadable compression", [](VerifyDatabase& t) { t.put("orders/data-000001.json.zst", "zstd"); }, "damaged",
       "data-000001.json.zst: not a readable batch object name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store = std::make_shared<MemoryStore>();
    SetUp();
    // SetUp() has just filled the list through relist(), so it can only be dropped afterwards, and
    // no case here may call relist() again.
    summary.objects.reset();
    c.change(*this);
    const VerifyReport r = verify();
    EXPECT_FALSE(r.listed);
    EXPECT_EQ(r.verdict(), c.verdict) << ::testing::PrintToString(r.problems);
    bool named = *c.problem == '\0';
    for (const auto& p : r.problems) named = named || p.find(c.problem) != std::string::npos;
    EXPECT_TRUE(named) << ::testing::PrintToString(r.problems);
  }
}

// What a run honestly records is no damage: an id listed missing in one
// batch and stored by a later one (it changed during the run), a failed id
// whose newer change was stored, the stored parts of a failed batch.
TEST_F(VerifyDatabase, IdListsAreJudgedAgainstTheWholeRun) {
  // Both ids are stored by the healthy backup, "b" in batch 0 and "d" in batch 2, so neither entry
  // means a lost document.
  summary.missing_doc_ids = {"b"};
  summary.failed_doc_ids = {"d"};
  EXPECT_EQ(verify().verdict(), "ok") << ::testing::PrintToString(verify().problems);

  // Batch 3 failed after storing its first part: saved counts what the part
  // holds, the rest is failed, and the backup is incomplete.
  put("orders/data-000003-part001.json.gz", gz(object_text({"e"})));
  relist();
  // The numbers have to agree again: 3 successful batches and 1 failed make 4, and the 5 earlier
  // documents plus "e" make 6. "f" is stored nowhere and stands only in the failed list.
  summary.received_batches = 4;
  summary.failed_batches = 1;
  summary.sent_batches = 4;
  summary.saved_docs = 6;
  summary.failed_doc_ids = {"f"};
  const VerifyReport r = verify();
  EXPECT_EQ(r.verdict(), "incomplete") << ::testing::PrintToString(r.problems);
  EXPECT_TRUE(r.problems.empty()) << ::testing::PrintToString(r.problems);
}

TEST_F(VerifyDatabase, AnIncompleteRunIsReportedAsFound) {
  // Every batch is still intact and counted; this flag alone turns the verdict to incomplete, and
  // it adds no problem text.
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
  // Only the last folder segment gives way to the database name; those above it are shown as they
  // are. An encoded slash belongs to the segment, so a%2Fb is one folder that shows as a/b.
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
  class Unreachable final : public ObjectStore {
   public:
    boost::asio::awaitable<Status> async_put(ObjectKey, Bytes) const override { co_return Status{}; }
    boost::asio::awaitable<Result<Bytes>> async_get(ObjectKey) const override {
      // Each read fails with an I/O error, so nothing can be learned about the backup's content.
      co_return Error::io("connection refused");
    }
    std::string describe() const override { return "Unreachable"; }
  };
  Unreachable store;
  DatabaseBackup backup;
  backup.database = "orders";
  backup.summary_key = "orders/summary.yaml";
  const VerifyReport r = run_awaitable(verify_database(store, backup));
  // A verdict of its own, apart from "damaged", with the cause in access_error.
  EXPECT_EQ(r.verdict(), "unreadable");
  ASSERT_TRUE(r.access_error.has_value());
  EXPECT_NE(r.access_error->find("connection refused"), std::string::npos);
}

}  // namespace
}  // namespace dravik
