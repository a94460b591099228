/*
 * Tests the two steps that put attachment content into a stored bulk-get answer. scan_attachments
 * lists the revisions that carry only stubs; merge_attachment_content takes that list with a
 * second answer and swaps the content in. Small builders nest JSON text from revision to entry to
 * answer, and stored() passes the first answer through read_bulk_get_response, since scan and
 * merge are given that stored form, while the second answer goes in raw. The merge rewrites its
 * first argument, so the tests look for the outcome there as well as in the returned counts and
 * failures. The last test bounds the memory a large merge takes.
 */
#include "pipeline/attachments.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/peak_memory.h"

namespace dravik {
namespace {

// A stored answer as read_bulk_get_response writes it.
std::string stored(std::string body, std::vector<DocRev> requested, WorkerScratch& scratch) {
  // A failed read is reported with EXPECT, because ASSERT cannot be used in a function that
  // returns a value. The caller then goes on with an empty string, so its own checks fail too.
  auto answer = read_bulk_get_response(body, requested, scratch);
  EXPECT_TRUE(answer.ok()) << answer.error().message();
  return answer.ok() ? answer->content : std::string();
}

// The stub states a length of 2 but has no data. That length must survive the merge, as the
// content form below does not give one.
constexpr const char* kStub = R"({"content_type":"text/plain","digest":"md5-x","length":2,"revpos":1,"stub":true})";
// "aGk=" is base64 for the two bytes "hi": four characters with one pad decode to 3 - 1 = 2. The
// byte counts expected in the tests are multiples of this.
constexpr const char* kInline = R"({"content_type":"text/plain","data":"aGk=","digest":"md5-x","revpos":1})";

// The arguments are spliced in unescaped, so ids must need no JSON escaping and `attachments` must
// be a complete JSON object. An empty string leaves the `_attachments` key out altogether, which
// makes a document without attachments.
std::string revision(const std::string& id, const std::string& rev, const std::string& attachments) {
  std::string doc = R"({"_id":")" + id + R"(","_rev":")" + rev + R"(","n":1)";
  if (!attachments.empty()) doc += R"(,"_attachments":)" + attachments;
  return doc + "}";
}

// Several revisions in one entry are the conflicting leaves of one document. Here `id` comes
// before `docs`; the stored form has them the other way round.
std::string entry(const std::string& id, const std::vector<std::string>& revisions) {
  std::string docs;
  // The literal is wrapped in std::string because the separator is a plain C string, and two of
  // those cannot be added.
  for (const auto& r : revisions) docs += (docs.empty() ? "" : ",") + std::string(R"({"ok":)") + r + "}";
  return R"({"id":")" + id + R"(","docs":[)" + docs + "]}";
}

std::string answer(const std::vector<std::string>& entries) {
  std::string out;
  for (const auto& e : entries) out += (out.empty() ? "" : ",") + e;
  return R"({"results":[)" + out + "]}";
}

TEST(ScanAttachments, ListsRevisionsWithStubsAndCountsContent) {
  WorkerScratch scratch;
  std::string content = stored(
      answer({entry("plain", {revision("plain", "1-a", "")}),
              entry("two", {revision("two", "2-a", std::string(R"({"a.txt":)") + kStub + R"(,"b.txt":)" + kStub + "}"),
                            revision("two", "2-b", "")}),
              entry("inline", {revision("inline", "1-c", std::string(R"({"c.txt":)") + kInline + "}")}),
              R"({"id":"gone","docs":[{"error":{"id":"gone","rev":"1-z","error":"not_found"}}]})"}),
      {{"plain", "1-a"}, {"two", "2-a"}, {"inline", "1-c"}, {"gone", "1-z"}}, scratch);
  auto scan = scan_attachments(content, scratch);
  ASSERT_TRUE(scan.ok()) << scan.error().message();
  // A revision is listed once however many stubs it has: 2-a has two, so the list holds one
  // element while the stub count is 2. The leaf 2-b, without attachments, and the error entry add
  // nothing.
  EXPECT_EQ(scan->stub_revisions, (std::vector<DocRev>{{"two", "2-a"}}));
  EXPECT_EQ(scan->stubs, 2u);
  EXPECT_EQ(scan->with_content, 1u);
  // The inline attachment came without a length, so the 2 is the decoded size of its data. The
  // lengths stated by the two stubs are not added, which would give 6.
  EXPECT_EQ(scan->content_bytes, 2u);
}

TEST(MergeAttachmentContent, ReplacesEachStubRevisionAndLeavesTheRestAsItWas) {
  WorkerScratch scratch;
  const std::string stub_att = std::string(R"({"a.bin":)") + kStub + "}";
  const std::string first = stored(
      answer({entry("plain", {revision("plain", "1-a", "")}),
              // A conflict: both leaves carry attachments, both get content.
              entry("conflicted", {revision("conflicted", "1-x", stub_att), revision("conflicted", "1-y", stub_att)}),
              entry("_design/app", {revision("_design/app", "3-d", stub_att)})}),
      {{"plain", ""}, {"conflicted", ""}, {"_design/app", ""}}, scratch);
  // `docs` stands before `id`, unlike in what entry() builds, so finding this text shows that the
  // answer was rewritten into the stored form.
  const std::string plain_entry = R"({"docs":[{"ok":{"_id":"plain","_rev":"1-a","n":1}}],"id":"plain"})";
  ASSERT_NE(first.find(plain_entry), std::string::npos) << first;
  std::string content = first;
  auto scan = scan_attachments(content, scratch);
  ASSERT_TRUE(scan.ok());
  // Two leaves of "conflicted" and one design document; "plain" has nothing to fetch.
  ASSERT_EQ(scan->stub_revisions.size(), 3u);

  // The cluster's answer with content: no `length` (CouchDB leaves it out
  // next to `data`), in another order than asked.
  const std::string with_data = R"({"a.bin":{"content_type":"text/plain","data":"aGk=","digest":"md5-x","revpos":1}})";
  // The two leaves of "conflicted" come back as separate entries and in reverse order, so the
  // merge can only pair them by id and revision, not by position.
  std::string second = answer({entry("_design/app", {revision("_design/app", "3-d", with_data)}),
                               entry("conflicted", {revision("conflicted", "1-y", with_data)}),
                               entry("conflicted", {revision("conflicted", "1-x", with_data)})});
  auto merged = merge_attachment_content(content, second, scan->stub_revisions, scratch);
  ASSERT_TRUE(merged.ok()) << merged.error().message();
  EXPECT_TRUE(merged->failed.empty());

  // An entry without attachments is copied byte for byte.
  EXPECT_NE(content.find(plain_entry), std::string::npos) << content;
  const auto value = nlohmann::json::parse(content);
  const auto& results = value["results"];
  ASSERT_EQ(results.size(), 3u);
  // The two entries of the second answer land in the one stored entry; the merge does not add
  // entries of its own.
  EXPECT_EQ(results[1]["docs"].size(), 2u);
  for (const auto* path : {"/results/1/docs/0/ok", "/results/1/docs/1/ok", "/results/2/docs/0/ok"}) {
    SCOPED_TRACE(path);
    const auto& att = value.at(nlohmann::json::json_pointer(path))["_attachments"]["a.bin"];
    EXPECT_EQ(att["data"], "aGk=");
    EXPECT_EQ(att["length"], 2);  // the stub's
    EXPECT_EQ(att["content_type"], "text/plain");
    EXPECT_FALSE(att.contains("stub"));
  }
  // The stored order of the leaves holds, although 1-y came back before 1-x.
  EXPECT_EQ(results[1]["docs"][1]["ok"]["_rev"], "1-y");
  // Still the stored form: what a second scan finds is content only.
  auto rescan = scan_attachments(content, scratch);
  ASSERT_TRUE(rescan.ok());
  EXPECT_EQ(rescan->stubs, 0u);
  EXPECT_EQ(rescan->with_content, 3u);
  EXPECT_EQ(rescan->content_bytes, 6u);
  // The merge counts what it stored, as the scan does.
  EXPECT_EQ(merged->attachments, 3u);
  EXPECT_EQ(merged->bytes, 6u);
}

TEST(MergeAttachmentContent, ADocumentWhoseContentDidNotComeBackIsLeftOutAndFailed) {
  // In each case the second answer is well formed but lacks usable content for 1-b. That fails the
  // document, not the merge, so "a" must come through untouched.
  const struct {
    const char* name;
    std::string second;
  } cases[] = {
      {"CouchDB's error entry",
       answer({R"({"id":"b","docs":[{"error":{"id":"b","rev":"1-b","error":"not_found","reason":"missing"}}]})"})},
      {"pouchdb-server's missing entry", answer({R"({"id":"b","docs":[{"missing":"1-b"}]})"})},
      {"still a stub",
       answer({entry("b", {revision("b", "1-b", std::string(R"({"a.bin":)") + kStub + "}")})})},
      {"another revision",
       answer({entry("b", {revision("b", "2-b", R"({"a.bin":{"data":"aGk=","digest":"md5-x"}})")})})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerScratch scratch;
    const std::string stub_att = std::string(R"({"a.bin":)") + kStub + "}";
    const std::string inline_att = R"({"a.bin":{"data":"aGk=","digest":"md5-x","length":2}})";
    std::string content =
        stored(answer({entry("a", {revision("a", "1-a", inline_att)}),
                       // A second entry of the same id goes as well: no
                       // revision of a failed document is stored.
                       entry("b", {revision("b", "1-b", stub_att)}), entry("b", {revision("b", "1-c", inline_att)})}),
               {{"a", ""}, {"b", ""}}, scratch);
    auto scan = scan_attachments(content, scratch);
    ASSERT_TRUE(scan.ok());
    std::string second = c.second;
    auto merged = merge_attachment_content(content, second, scan->stub_revisions, scratch);
    ASSERT_TRUE(merged.ok()) << merged.error().message();
    // One failure is reported for the document, although two of its entries are dropped.
    ASSERT_EQ(merged->failed.size(), 1u);
    EXPECT_EQ(merged->failed[0].id, "b");
    EXPECT_EQ(merged->failed[0].reason, kAttachmentContentMissing);
    const auto value = nlohmann::json::parse(content);
    ASSERT_EQ(value["results"].size(), 1u) << content;
    EXPECT_EQ(value["results"][0]["id"], "a");
    // Only what stays is counted: not the content of the failed document's
    // other entry.
    EXPECT_EQ(merged->attachments, 1u);
    // Only the two bytes of "a" remain. Counting the inline attachment of the dropped 1-c would
    // give 2 attachments and 4 bytes.
    EXPECT_EQ(merged->bytes, 2u);
  }
}

// A double ends near 1.8e308, so 1e400 and -2e999 have no finite value, and reading and writing
// them back as doubles would lose them. One sits in a document that is merged, the other in one
// that has no stubs, so both paths through the merge are covered.
TEST(MergeAttachmentContent, NumbersBeyondADoubleKeepTheirText) {
  WorkerScratch scratch;
  const std::string stub_att = std::string(R"({"a.bin":)") + kStub + "}";
  // simdjson refuses 1e400; the stored answer keeps it as written.
  std::string content = stored(
      answer({R"({"id":"b","docs":[{"ok":{"_id":"b","_rev":"1-b","huge":1e400,"_attachments":)" + stub_att + "}}]}",
              R"({"id":"c","docs":[{"ok":{"_id":"c","_rev":"1-c","huge":-2e999}}]})"}),
      {{"b", ""}, {"c", ""}}, scratch);
  ASSERT_NE(content.find("1e400"), std::string::npos) << content;
  auto scan = scan_attachments(content, scratch);
  ASSERT_TRUE(scan.ok()) << scan.error().message();
  ASSERT_EQ(scan->stub_revisions, (std::vector<DocRev>{{"b", "1-b"}}));
  std::string second = answer({R"({"id":"b","docs":[{"ok":{"_id":"b","_rev":"1-b","huge":1e400,)"
                               R"("_attachments":{"a.bin":{"data":"aGk=","digest":"md5-x"}}}}]})"});
  auto merged = merge_attachment_content(content, second, scan->stub_revisions, scratch);
  ASSERT_TRUE(merged.ok()) << merged.error().message();
  EXPECT_TRUE(merged->failed.empty());
  EXPECT_NE(content.find(R"("huge":1e400)"), std::string::npos) << content;
  EXPECT_NE(content.find(R"("huge":-2e999)"), std::string::npos) << content;
  // Only the length is taken over from the stub. The stub's content_type is not added when the
  // fetched attachment lacks it, and `length` is written after the fetched keys.
  EXPECT_NE(content.find(R"({"data":"aGk=","digest":"md5-x","length":2})"), std::string::npos) << content;
  auto rescan = scan_attachments(content, scratch);
  ASSERT_TRUE(rescan.ok());
  EXPECT_EQ(rescan->stubs, 0u);
  EXPECT_EQ(rescan->with_content, 1u);
}

// An answer that is an error as a whole gives an error result, in contrast to a missing document,
// which gives a successful merge with an entry in `failed`.
TEST(MergeAttachmentContent, AnErrorAnswerFailsTheMerge) {
  WorkerScratch scratch;
  std::string content = stored(answer({entry("b", {revision("b", "1-b", std::string(R"({"a.bin":)") + kStub + "}")})}),
                               {{"b", ""}}, scratch);
  auto scan = scan_attachments(content, scratch);
  ASSERT_TRUE(scan.ok());
  std::string second = R"({"error":"unauthorized","reason":"no"})";
  auto merged = merge_attachment_content(content, second, scan->stub_revisions, scratch);
  ASSERT_FALSE(merged.ok());
  EXPECT_EQ(merged.error().message(), "error in response");
}

// Merging holds the answers and their texts, never a tree of every
// revision that came back: documents of many tiny values beside their
// attachments cost about their text.
TEST(MergeAttachmentContent, MemoryFollowsTheAnswersText) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "peak RSS is measured without AddressSanitizer";
#endif
  constexpr int kDocs = 800;
  // Each value takes two characters, so a document is about 20 kB and the 800 of them make about
  // 16 MB per answer, with 8 million values that would be costly as tree nodes.
  constexpr int kValues = 10'000;
  // The outer lambda builds the inputs and returns the merge as a function of its own, which keeps
  // the preparation apart from the work to be measured.
  const auto peak = test::peak_in_child([] {
    // What the merge needs is held by shared_ptr because the returned lambda outlives these locals
    // and captures by value. It is not mutable, so a string captured directly would be const and
    // the merge could not write to it.
    auto scratch = std::make_shared<WorkerScratch>();
    std::string values = R"(,"v":[7)";
    for (int i = 1; i < kValues; ++i) values += ",7";
    values += "]";
    // The id format must match the one used in the loop below, since the merge looks documents up
    // by the ids in `asked`.
    const auto doc = [&](int i, const char* attachment) {
      return fmt::format(R"({{"_attachments":{{"a.bin":{}}},"_id":"d{:04}","_rev":"1-a"{}}})", attachment, i, values);
    };
    std::string first = R"({"results":[)";
    auto second = std::make_shared<std::string>(first);
    auto asked = std::make_shared<std::vector<DocRev>>();
    for (int i = 0; i < kDocs; ++i) {
      const std::string id = fmt::format("d{:04}", i);
      first += fmt::format(R"({}{{"docs":[{{"ok":{}}}],"id":"{}"}})", i > 0 ? "," : "", doc(i, kStub), id);
      *second += fmt::format(R"({}{{"docs":[{{"ok":{}}}],"id":"{}"}})", i > 0 ? "," : "", doc(i, kInline), id);
      // Every document has a stub at 1-a, so this list serves both as the requested revisions and
      // as the list a scan would otherwise provide.
      asked->push_back(DocRev{id, "1-a"});
    }
    first += "]}";
    *second += "]}";
    // The sizes are taken before `first` is moved from in the next statement.
    const long text_bytes = static_cast<long>(first.size() + second->size());
    auto content = std::make_shared<std::string>(stored(std::move(first), *asked, *scratch));
    return std::function<std::array<long, 3>()>([=] {
      auto merged = merge_attachment_content(*content, *second, *asked, *scratch);
      // Success is handed back as a number and asserted outside, so that a merge that failed early
      // and used little memory cannot pass the bound.
      const bool all = merged.ok() && merged->attachments == kDocs && merged->failed.empty();
      return std::array<long, 3>{all ? 1 : 0, text_bytes, 0};
    });
  });
  ASSERT_TRUE(peak);
  EXPECT_EQ(peak->values[0], 1) << "every document merged";
  std::printf("merge of answers of %ld bytes in all: %ld kB beyond them\n", peak->values[1], peak->extra_kib);
  // The stub answer, the revisions' texts, the merged result and one
  // document's tree: about twice the two answers' text.
  EXPECT_LE(peak->extra_kib, 2 * peak->values[1] / 1024 + 16 * 1024) << "kB beyond the answers";
}

}  // namespace
}  // namespace dravik
