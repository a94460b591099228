/*
 * Exercises the way back from a stored object to its documents: gunzip_member undoes the
 * compression within a size limit, and parse_backup_object splits the JSON text into entries and
 * revisions whose bytes stay as stored. Damage has to end in an InvalidData error that says what
 * is wrong. Several gzip tests run the work in a child process and bound its peak memory, since a
 * figure taken in the test process would include whatever ran before. The last test feeds the
 * output of deletions_object_json to the same parser, so writer and reader must agree on the
 * format.
 */
#include "format/backup_object.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <functional>

#include <fmt/format.h>

#include "format/gzip.h"
#include "support/peak_memory.h"

namespace dravik {
namespace {

// EXPECT is used because the ASSERT macros return without a value and cannot stand in a function
// that returns a string. The double dereference goes through the result and then the shared
// pointer.
std::string gz(const std::string& text) {
  auto out = gzip::compress(std::make_shared<const std::string>(text), std::nullopt);
  EXPECT_TRUE(out.ok());
  return **out;
}

TEST(GunzipMember, ReadsWhatTheWorkerWrites) {
  // The texts cover an object of no bytes, a short one, and 300000 equal characters that shrink
  // far below their inflated size. All three stay under the limit of 1048576 bytes.
  for (const std::string& text : {std::string(), std::string("{\"results\":[]}"), std::string(300000, 'x')}) {
    auto out = gzip::gunzip_member(gz(text), 1 << 20);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(*out, text);
  }
}

TEST(GunzipMember, NamesEachKindOfDamage) {
  const std::string good = gz(std::string(5000, 'a') + "tail");
  // Flips the lowest bit of one byte counted from the end. A gzip member ends with four bytes of
  // CRC and four of length, low byte first, so 8 hits the CRC and 4 the length: the true 5004 then
  // reads as 5005.
  const auto flip = [&](std::size_t from_end) {
    std::string bad = good;
    bad[bad.size() - from_end] = static_cast<char>(bad[bad.size() - from_end] ^ 0x01);
    return bad;
  };
  const struct {
    const char* name;
    std::string bytes;
    std::size_t limit;
    const char* error;
  } cases[] = {
      {"too short", good.substr(0, 12), 1 << 20, "truncated gzip data"},
      {"cut in the deflate data", good.substr(0, good.size() / 2), 1 << 20, "corrupt or truncated"},
      {"cut in the trailer", good.substr(0, good.size() - 3), 1 << 20, "gzip"},
      {"not gzip", "{\"results\":[]}  padding", 1 << 20, "not gzip data"},
      {"crc flipped", flip(8), 1 << 20, "gzip CRC mismatch"},
      {"length flipped", flip(4), 1 << 20, "gzip length mismatch"},
      {"bytes after the member", good + "xx", 1 << 20, "gzip"},
      {"over the limit", good, 100, "larger than 100 bytes"},
  };
  // Exceeding the limit is reported with the same error kind as real damage, so only the message
  // tells the two apart. In that row an intact member of 5004 bytes meets a limit of 100.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = gzip::gunzip_member(c.bytes, c.limit);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().kind(), ErrorKind::InvalidData);
    EXPECT_NE(out.error().message().find(c.error), std::string::npos) << out.error().message();
  }
}

// A damaged trailer that claims a gigabyte costs what the data holds: the
// buffer grows with the inflated bytes, not with the claim.
TEST(GunzipMember, AClaimedLengthIsNeverAllocated) {
  std::string random(1100 * 1024, '\0');
  // A fixed seed makes the bytes the same on each run. The top byte of the state is taken because
  // the low bits of such a generator repeat after short periods, which would let the data
  // compress.
  std::uint32_t x = 12345;
  for (char& c : random) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  std::string bad = gz(random);
  const std::uint32_t claimed = 1u << 30;
  // Overwrites the length field low byte first, so 1 GiB is stored as 00 00 00 40. Deflate can
  // expand roughly a thousandfold, so for more than 1.1 million stored bytes the claim is not
  // impossible by its size alone.
  for (int i = 0; i < 4; ++i) bad[bad.size() - 4 + i] = static_cast<char>((claimed >> (8 * i)) & 0xFF);
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // The limit of 2 GiB lies above the claimed length, so the call cannot fail on the limit and
    // has to inflate the data before it finds the mismatch. The child reports through its exit
    // code, as its own test assertions would not reach the parent.
    auto out = gzip::gunzip_member(bad, std::size_t{1} << 31);
    ::_exit(!out.ok() && out.error().message() == "gzip length mismatch" ? 0 : 1);
  }
  int status = 0;
  // The child must be waited for before getrusage is called, because RUSAGE_CHILDREN covers only
  // children that have ended and been reaped.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  struct rusage usage {};
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &usage), 0);
  // On Linux ru_maxrss is in kilobytes, and for children it is the peak of the largest one, not a
  // sum. The bound of 400 MiB leaves room for the process itself and stays far below the claimed
  // gigabyte.
  EXPECT_LT(usage.ru_maxrss, 400 * 1024) << "peak kB of the child";
}

// Inflating a whole object costs the object: each larger attempt lets the
// smaller buffer go first (the two together took half as much again).
TEST(GunzipMember, AWholeObjectCostsItsInflatedSize) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "peak RSS is measured without AddressSanitizer";
#endif
  // Made before the child starts, so that the text is not in its peak.
  std::string stored;
  std::size_t size = 0;
  {
    auto text = std::make_shared<std::string>();
    text->reserve(std::size_t{128} << 20);
    // Each piece takes 17 characters plus the digits of the counter, at most 24 here, so stopping
    // 40 short of the capacity means the string does not reallocate while it fills.
    for (std::size_t i = 0; text->size() + 40 < text->capacity(); ++i) *text += fmt::format(R"({{"n":{},"x":"abc"}},)", i);
    size = text->size();
    auto out = gzip::compress(text, std::nullopt);
    ASSERT_TRUE(out.ok());
    stored = **out;
  }
  // The outer lambda only hands over the work, as stored already exists. The inner one returns
  // three numbers, the form in which results come back from the child; -1 marks a failed call and
  // cannot equal a size.
  const auto peak = test::peak_in_child([&stored] {
    return std::function<std::array<long, 3>()>([&stored] {
      auto back = gzip::gunzip_member(stored, std::size_t{1} << 30);
      return std::array<long, 3>{back.ok() ? static_cast<long>(back->size()) : -1, 0, 0};
    });
  });
  ASSERT_TRUE(peak);
  EXPECT_EQ(peak->values[0], static_cast<long>(size));
  std::printf("gunzip of %zu bytes: %ld kB beyond the stored object\n", size, peak->extra_kib);
  // For 128 MiB of text the bound is about 139000 kB. Holding a half-sized buffer next to the full
  // one would need about 196000 kB and fail.
  EXPECT_LT(peak->extra_kib, static_cast<long>(size / 1024) + 8 * 1024) << "kB beyond the stored object";
}

// Compressing a large object costs what the encoder writes, not its worst
// case: a buffer filled to the bound of a 256 MB answer doubled a worker's
// memory, and each worker thread kept it.
TEST(GzipCompress, ALargeObjectCostsItsCompressedSize) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "peak RSS is measured without AddressSanitizer";
#endif
  const auto peak = test::peak_in_child([] {
    // Here the outer lambda builds the input, so that the text belongs to the starting point and
    // not to the cost. The inner lambda captures the shared pointer by value, which keeps the text
    // alive until it runs.
    auto text = std::make_shared<std::string>();
    text->reserve(std::size_t{128} << 20);
    for (std::size_t i = 0; text->size() + 40 < text->capacity(); ++i) *text += fmt::format(R"({{"n":{},"x":"abc"}},)", i);
    return std::function<std::array<long, 3>()>([text] {
      auto out = gzip::compress(text, std::nullopt);
      // The compressed size is returned in KiB, the unit of extra_kib, since the bound below is
      // computed from it.
      return std::array<long, 3>{out.ok() ? 1 : 0, out.ok() ? static_cast<long>((*out)->size() / 1024) : 0,
                                 static_cast<long>(text->size())};
    });
  });
  ASSERT_TRUE(peak);
  ASSERT_EQ(peak->values[0], 1);
  const long compressed_kib = peak->values[1];
  std::printf("gzip of %ld bytes: %ld kB beyond the input, %ld kB compressed\n", peak->values[2], peak->extra_kib,
              compressed_kib);
  // The encoder's room and the result: twice the compressed size and its tables.
  EXPECT_LT(peak->extra_kib, 2 * compressed_kib + 8 * 1024) << "kB beyond the input";
}

TEST(ParseBackupObject, KeepsEveryStoredRevisionByteForByte) {
  // Numbers no parser round-trips, keys out of order, escapes, a conflict
  // and a revision that no longer exists.
  const std::string doc_a = R"({"_rev":"1-a","_id":"a\/b","big":123456789012345678901234567890,"e":1e300,"z":-0.0})";
  const std::string doc_c1 = R"({"_id":"c","_rev":"2-x","u":"\u00e9\ud83d\ude00"})";
  const std::string doc_c2 = R"({"_id":"c","_rev":"2-y","_deleted":true})";
  const std::string text = R"({"results":[{"id":"a/b","docs":[{"ok":)" + doc_a + R"(}]},)" +
                           R"({"docs":[{"ok":)" + doc_c1 + R"(},{"ok":)" + doc_c2 + R"(}],"id":"c"},)" +
                           R"({"id":"gone","docs":[{"error":{"id":"gone","rev":"1-z","error":"not_found"}}]}]})";
  auto parsed = parse_backup_object(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  ASSERT_EQ(parsed->documents.size(), 3u);
  EXPECT_EQ(parsed->json(parsed->documents[0]), doc_a);
  EXPECT_EQ(parsed->json(parsed->documents[1]), doc_c1);
  EXPECT_EQ(parsed->json(parsed->documents[2]), doc_c2);
  EXPECT_FALSE(parsed->documents[1].deleted);
  EXPECT_TRUE(parsed->documents[2].deleted);
  ASSERT_EQ(parsed->results.size(), 3u);
  EXPECT_EQ(parsed->results[0].id, "a/b");
  // Two revisions under one entry give two documents, while the entry that holds only an error
  // gives none and is counted in errors. Three entries and three documents therefore agree only by
  // coincidence.
  EXPECT_EQ(parsed->results[1].revisions, 2u);
  EXPECT_EQ(parsed->results[2].revisions, 0u);
  EXPECT_EQ(parsed->results[2].errors, 1u);
}

TEST(ParseBackupObject, FindsAttachmentStubsAndCutsThemOut) {
  // The rows place _attachments first, in the middle and last, because removing it must also take
  // exactly one neighbouring comma. A single stub among real data is enough to set the flag.
  const struct {
    const char* doc;
    bool stubs;
    const char* without;
  } cases[] = {
      {R"({"_attachments":{"a.txt":{"stub":true,"length":3}},"_id":"x","_rev":"1-a"})", true,
       R"({"_id":"x","_rev":"1-a"})"},
      {R"({"_id":"x","_attachments":{"a.txt":{"stub":true}},"_rev":"1-a"})", true, R"({"_id":"x","_rev":"1-a"})"},
      {R"({"_id":"x","_rev":"1-a","_attachments":{"a":{"data":"YWJj"},"b":{"stub":true}}})", true,
       R"({"_id":"x","_rev":"1-a"})"},
      {R"({"_id":"x","_rev":"1-a","_attachments":{"a":{"data":"YWJj","content_type":"text/plain"}}})", false,
       R"({"_id":"x","_rev":"1-a"})"},
      {R"({"_id":"x","_rev":"1-a"})", false, R"({"_id":"x","_rev":"1-a"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto parsed = parse_backup_object(std::string(R"({"results":[{"id":"x","docs":[{"ok":)") + c.doc + "}]}]}");
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    ASSERT_EQ(parsed->documents.size(), 1u);
    EXPECT_EQ(parsed->documents[0].attachment_stubs, c.stubs);
    std::string out;
    // The cut does not depend on the flag: inline data without stubs is removed too, and a
    // document without attachments is copied unchanged.
    parsed->append_without_attachments(parsed->documents[0], out);
    EXPECT_EQ(out, c.without);
  }
}

TEST(ParseBackupObject, RefusesAnythingButAWholeStoredAnswer) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "invalid JSON"},
      {R"({"results":[)", "invalid JSON"},
      {R"({"results":[]} x)", "text after the JSON value"},
      {R"({"results":[],})", "invalid JSON"},
      {R"({"results":[{"id":"a","docs":[{"ok":{"_id":"a","_rev":"1-a","n":01}}]}]})", "invalid JSON"},
      {R"({"results":[{"id":"a","docs":[{"ok":{"_id":"a","_rev":"1-a","n":1.}}]}]})", "invalid number"},
      {R"({"results":[{"id":"a","docs":[{"ok":{"_id":"a","_rev":"1-a","n":tru}}]}]})", "invalid literal"},
      {R"({"results":[{"id":"a\ud800","docs":[]}]})", "surrogate"},
      {R"({"results":[{"id":"a\x","docs":[]}]})", "invalid escape"},
      {"{\"results\":[{\"id\":\"a\tb\",\"docs\":[]}]}", "control character"},
      {"{\"results\":[{\"id\":\"\xff\",\"docs\":[]}]}", "not UTF-8"},
      {"[1,", "invalid JSON"},
      {R"({"results":[],"results":[]})", "results appears twice"},
      {R"({"results":[{"docs":[]}]})", "without id or docs"},
      {R"({"results":[{"id":"a","docs":[{"ok":[]}]}]})", "not an object"},
      {R"({"results":[{"id":"a","docs":[{"ok":{"_id":"a","_rev":1}}]}]})", "not a string"},
      {R"({"results":[{"id":"a","docs":[{"ok":{"_id":"a","_rev":"1","_attachments":[]}}]}]})", "not an object"},
      {R"({"results":[{"id":"a","docs":[{"ok":{"_id":"a","_rev":"1","_rev":"2"}}]}]})", "repeats _id or _rev"},
      {R"({"results":[{"id":"a","docs":[{"ok":{"_id":"a","_rev":"1","_attachments":{},"_attachments":{}}}]}]})",
       "repeats _attachments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_backup_object(c.text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().kind(), ErrorKind::InvalidData);
    EXPECT_NE(parsed.error().message().find(c.error), std::string::npos) << parsed.error().message();
  }
}

// The worker stores every answer that is JSON; one without a results array
// holds no document and still reads back.
TEST(ParseBackupObject, AnAnswerWithoutResultsHoldsNoDocument) {
  // A results member that is an object is treated like an absent one, and so are roots that are
  // arrays or null. This leniency covers only shape; broken JSON is refused in the test above.
  for (const char* text : {"[]", R"([1,{"a":1}])", R"({"rows":[]})", R"({"results":{}})", "null", R"({"a":[true],"results":[],"z":1})"}) {
    SCOPED_TRACE(text);
    auto parsed = parse_backup_object(text);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    EXPECT_TRUE(parsed->results.empty());
    EXPECT_TRUE(parsed->documents.empty());
  }
}

// The entry around a value of `brackets` nested arrays is nested
// brackets + 4 deep: the entry, its docs, the docs entry, the document.
TEST(ParseBackupObject, AcceptsEveryEntryTheWorkerStoresAndNoDeeper) {
  const struct {
    std::size_t brackets;
    // The document around the brackets adds 4 levels, so kMaxEntryDepth - 4 lands exactly on the
    // limit and one bracket more is the first to be refused.
    bool accepted;
  } cases[] = {{1, true}, {kMaxEntryDepth - 4, true}, {kMaxEntryDepth - 3, false}, {kMaxEntryDepth * 4, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.brackets);
    const std::string deep = std::string(c.brackets, '[') + std::string(c.brackets, ']');
    auto parsed = parse_backup_object(R"({"results":[{"id":"a","docs":[{"ok":{"_id":"a","_rev":"1","x":)" + deep +
                                      "}}]}]}");
    EXPECT_EQ(parsed.ok(), c.accepted);
    if (!c.accepted) {
      EXPECT_NE(parsed.error().message().find("nested too deeply"), std::string::npos);
    }
  }
}

TEST(ParseBackupObject, ARevisionWithoutIdOrRevReadsButIsMarked) {
  // The first revision lacks _rev. It stays in the list with identified unset, so a caller has to
  // check the flag before it relies on an id and revision being there.
  auto parsed = parse_backup_object(R"({"results":[{"docs":[{"ok":{"_id":"a"}},{"ok":{"_id":"a","_rev":"1-a"}}],"id":"a"}]})");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  ASSERT_EQ(parsed->documents.size(), 2u);
  EXPECT_FALSE(parsed->documents[0].identified);
  EXPECT_TRUE(parsed->documents[1].identified);
}

TEST(ParseBackupObject, ARevisionUnderAnotherEntrysIdIsDamage) {
  // The docs come before the id here, so the mismatch can only be established once the rest of the
  // entry has been read.
  auto parsed = parse_backup_object(R"({"results":[{"docs":[{"ok":{"_id":"b","_rev":"1-a"}}],"id":"a"}]})");
  ASSERT_FALSE(parsed.ok());
  EXPECT_NE(parsed.error().message().find("_id is not its entry's id"), std::string::npos) << parsed.error().message();
  // The same id escaped differently is the same id.
  EXPECT_TRUE(parse_backup_object(R"({"results":[{"docs":[{"ok":{"_id":"a\/b","_rev":"1-a"}}],"id":"a/b"}]})").ok());
}

}  // namespace
}  // namespace dravik

namespace dravik {
namespace {

TEST(DeletionsObject, ReadsBackAsTombstonesOfItsIds) {
  // A type local to the test works because deletions_object_json is a template; it is given a
  // range of items that carry id and rev.
  struct Deletion {
    std::string id;
    std::string rev;
  };
  // The second id holds a quote and a backslash, which must be escaped when written and compare
  // equal again once decoded. The third shows that a design document is handled like the others.
  const std::vector<Deletion> deletions = {{"a", "2-x"}, {"q\"uote\\d", "3-y"}, {"_design/v", "5-z"}};
  auto parsed = parse_backup_object(deletions_object_json(deletions));
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  ASSERT_EQ(parsed->results.size(), 3u);
  ASSERT_EQ(parsed->documents.size(), 3u);
  for (std::size_t i = 0; i < deletions.size(); ++i) {
    EXPECT_EQ(parsed->results[i].id, deletions[i].id);
    EXPECT_TRUE(parsed->documents[i].deleted);
    EXPECT_TRUE(parsed->documents[i].identified);
  }
  EXPECT_EQ(parsed->json(parsed->documents[0]), R"({"_deleted":true,"_id":"a","_rev":"2-x"})");
  // An empty list must still produce an object the parser accepts, holding no documents.
  auto empty = parse_backup_object(deletions_object_json(std::vector<Deletion>{}));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->documents.empty());
}

}  // namespace
}  // namespace dravik
