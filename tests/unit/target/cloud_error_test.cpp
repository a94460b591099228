/*
 * Pins down how the text of a cloud storage error is read: cutting one XML element out of it,
 * deciding whether it is fatal, and shortening it to one message for display. Errors are built
 * from literal text, with causes attached where the chain matters, so nothing here touches a
 * network or a disk. The fatal decision has three tables, for free text, for S3 answers with a
 * status and a Code, and for texts that quote an object key. The last table covers the UTF-8
 * lower-casing that comparisons without regard to case depend on.
 */
#include "target/cloud_error.h"
#include "util/text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace dravik {
namespace {

// A summary line followed by an XML body, as one text. It serves both the fatal check and the
// message clean-up, where the XML must win over the first line.
const std::string kS3Denied =
    "s3 put failed: status 403\n<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>AccessDenied</Code>"
    "<Message>Access Denied</Message><RequestId>4442587FB7D0A2F9</RequestId></Error>";

// The rule is the first exact <tag>, then the first </tag> after it. In "</Code><Code>x</Code>"
// the leading closing tag is passed over and "x" is found. The nested Message row shows the price
// of not counting depth: the inner opening tag ends up in the result.
TEST(ExtractXmlTag, FindsFirstOpeningAndFollowingClosingTag) {
  struct Case {
    std::string text;
    std::string tag;
    // Empty text and nullopt differ: an element that is present but empty gives "", while a
    // missing opening or closing tag gives nullopt.
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"<Code>NoSuchBucket</Code>", "Code", "NoSuchBucket"},
      {"<a>1</a><a>2</a>", "a", "1"},
      {"<Code></Code>", "Code", ""},
      {"</Code><Code>x</Code>", "Code", "x"},
      {"<Code>x", "Code", std::nullopt},
      {"x</Code>", "Code", std::nullopt},
      {"<code>x</code>", "Code", std::nullopt},                 // case-sensitive
      {"<Code id=\"1\">x</Code>", "Code", std::nullopt},          // attributes are not understood
      {"<Message><Message>in</Message></Message>", "Message", "<Message>in"},  // no nesting
      {"", "Code", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = extract_xml_tag(c.text, c.tag);
    // Must stop the test on a mismatch, because c.want is dereferenced below whenever got has a
    // value.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(std::string(*got), *c.want);
    }
  }
}

TEST(IsFatalCloudError, FragmentsAnywhereInTheChain) {
  struct Case {
    Error error;
    bool fatal;
  };
  // In free text a fragment counts wherever it stands and in any case, and 403 needs no word
  // boundary, so "error 4030" is fatal. URLs are left out of the search: port 40305, the path
  // /tokens/ and the key data-000403 all contain fragments and still give false. The bare
  // SignatureDoesNotMatch and InvalidAccessKeyId rows are not fatal because no fragment matches
  // them; with a 403 status, in the next test, they are.
  const std::vector<Case> cases = {
      {Error::other(kS3Denied), true},
      {Error::other("The provided token has EXPIRED"), true},
      {Error::other("ExpiredToken: The security token included in the request is expired"), true},
      {Error::other("InvalidAccessKeyId: the access key id you provided does not exist"), false},
      {Error::other("SignatureDoesNotMatch: bad signature"), false},
      {Error::other("s3 target: s3 build: No Credential source"), true},
      {Error::other("HTTP status client error (401 Unauthorized) for url (http://h/db/_bulk_get)"), true},
      {Error::other("HTTP status client error (403 Forbidden) for url (http://h/db/_bulk_get)"), true},
      // Only the status and the server's message decide, never a URL or a key.
      {Error::other("HTTP status server error (500 Internal Server Error) for url (http://h/tokens/_bulk_get)"),
       false},
      {Error::other("HTTP status server error (500 Internal Server Error) for url (http://h:40305/db/_bulk_get)"),
       false},
      {Error::other("error sending request for url (https://u@h/token-store/_bulk_get): Connection reset"), false},
      {Error::other("Error performing PUT http://127.0.0.1:9/b/orders/data-000403.json.gz: Server returned non-2xx "
                    "status code: 500 Internal Server Error: <Error><Code>InternalError</Code><Message>We "
                    "encountered an internal error.</Message></Error>"),
       false},
      {Error::other("Error performing PUT http://127.0.0.1:9/b/token-store/data-000001.json: Server returned non-2xx "
                    "status code: 403 Forbidden: <Error><Code>AccessDenied</Code></Error>"),
       true},
      {Error::other("Error performing PUT http://127.0.0.1:9/b/x/data-000001.json: Server returned non-2xx status "
                    "code: 400 Bad Request: <Error><Code>ExpiredToken</Code><Message>The provided token has "
                    "expired.</Message></Error>"),
       true},
      {Error::other("HTTP status server error (503 Service Unavailable) for url (http://h/db/_bulk_get)"), false},
      {Error::io("Connection refused (os error 111)"), false},
      {Error::other("put failed").with_cause(Error::other("credentials not available (use AWS env or config)")),
       true},
      {Error::other("a").with_cause(Error::other("b").with_cause(Error::other("Invalid Security Token"))), true},
      {Error::other("a").with_cause(Error::other("b")), false},
      {Error::other("ACCESS DENIED"), true},
      {Error::other("\xC3\x84" "ccess denied"), false},               // Ä is not A
      {Error::other("TO\xE2\x84\xAA" "EN rejected"), true},         // KELVIN SIGN lower-cases to k
      {Error::other("\xD0\xA2OKEN"), false},                       // Cyrillic Te stays Cyrillic
      {Error::other(""), false},
      {Error::other("error 4030"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.chain_text(" / "));
    EXPECT_EQ(is_fatal_cloud_error(c.error), c.fatal);
  }
}

// An S3 answer says what went wrong in its status and its Code; request ids,
// host ids, bucket names and messages around them never decide.
TEST(IsFatalCloudError, S3AnswersAreJudgedByStatusAndCode) {
  // Builds the full text around a status and a body. An empty body leaves "403 Forbidden: " at the
  // end, which must be fatal by its status alone.
  const auto s3 = [](const std::string& status, const std::string& body) {
    return "Error performing PUT http://127.0.0.1:9/b/orders/data-000001.json: Server returned non-2xx status "
           "code: " + status + ": " + body;
  };
  struct Case {
    std::string text;
    bool fatal;
  };
  // Non-fatal rows plant fragments outside the status and the Code, such as x403tokenexpired in
  // HostId or "credential expired?" in Message. Under a 400 status the Code decides, so
  // ExpiredToken is fatal and InvalidArgument is not, and blanks around the Code are ignored.
  // Under 401 or 403 the status is enough, even with the Code "Whatever". Text after the XML, like
  // a retry note, changes nothing.
  const std::vector<Case> cases = {
      {s3("500 Internal Server Error",
          "<Error><Code>InternalError</Code><RequestId>4F3A403B9C</RequestId><HostId>x403tokenexpired</HostId>"
          "</Error>"),
       false},
      {s3("404 Not Found", "<Error><Code>NoSuchBucket</Code><BucketName>token-backups</BucketName></Error>"), false},
      {s3("503 Service Unavailable", "<Error><Code>SlowDown</Code><Message>credential expired? no</Message></Error>"),
       false},
      {s3("400 Bad Request", "<Error><Code>InvalidArgument</Code><ArgumentValue>token</ArgumentValue></Error>"),
       false},
      {s3("500 Internal Server Error", "<Error><Code>InternalError</Code></Error> (after 3 retries)"), false},
      {s3("403 Forbidden", "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>"), true},
      {s3("403 Forbidden", ""), true},
      {s3("401 Unauthorized", "<Error><Code>Whatever</Code></Error>"), true},
      {s3("400 Bad Request", "<Error><Code>ExpiredToken</Code></Error>"), true},
      {s3("400 Bad Request", "<Error><Code> InvalidToken </Code></Error>"), true},
      {s3("400 Bad Request", "<Error><Code>TokenRefreshRequired</Code></Error>"), true},
      {s3("403 Forbidden", "<Error><Code>SignatureDoesNotMatch</Code></Error>"), true},
      {s3("403 Forbidden", "<Error><Code>InvalidAccessKeyId</Code></Error>"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_fatal_cloud_error(Error::other(c.text)), c.fatal);
    // A cause further down still counts by the text rule.
    EXPECT_TRUE(is_fatal_cloud_error(Error::other(c.text).with_cause(Error::other("the token has expired"))));
  }
}

// The caller passes the keys it was writing, so that their names can be told apart from the error
// itself. With "srv/b/orders/data-000403.json.gz" left out, the first row holds only an
// input/output error and is not fatal. The last two rows stay fatal because a 403 or AccessDenied
// stands outside the key.
TEST(IsFatalCloudError, ObjectKeysOfAWriteNeverDecide) {
  struct Case {
    std::string text;
    std::string key;
    bool fatal;
  };
  // The local store rows give the key without the leading slash that the quoted path has, so a key
  // has to be recognised inside a longer path and not only as a whole quoted name. The same holds
  // for the bucket name before the key in Resource.
  const std::vector<Case> cases = {
      {"local store: write \"/srv/b/orders/data-000403.json.gz\": Input/output error (os error 5)",
       "srv/b/orders/data-000403.json.gz", false},
      {"local store: write \"/srv/b/token-store/data-000001.json\": Input/output error (os error 5)",
       "srv/b/token-store/data-000001.json", false},
      {"<Error><Code>InternalError</Code><Resource>/b/token-store/data-000403.json</Resource></Error>",
       "token-store/data-000403.json", false},
      {"local store: write \"/srv/b/x/data-000001.json\": Permission denied (os error 13) 403",
       "srv/b/x/data-000001.json", true},
      {"<Error><Code>AccessDenied</Code><Message>Access Denied</Message><Resource>/b/token-store/data-000001.json"
       "</Resource></Error>",
       "token-store/data-000001.json", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A view into c.key, which lives as long as the table, so it stays valid through the call.
    const std::string_view keys[] = {c.key};
    EXPECT_EQ(is_fatal_cloud_error(Error::other(c.text), keys), c.fatal);
    EXPECT_TRUE(is_fatal_cloud_error(Error::other(c.text)));  // without the key it looks fatal
  }
}

// A non-blank Message is used, with the Code before it if that is not blank. Without one, the
// first line counts, up to any XML declaration. A Code alone is not enough: with a blank Message
// the result is "first line". Only this fallback is limited, to 400 bytes.
TEST(CleanCloudErrorMessage, Table) {
  const std::string long401(401, 'a');
  // Exactly at the limit, so it must come back whole; the 401-byte text beside it is the shortest
  // that gets cut.
  const std::string exact400(400, 'b');
  // 396 ASCII bytes and a 2-byte character spanning bytes 397 and 398.
  const std::string split = std::string(396, 'c') + "\xC3\xA9" + "tail";
  // 395 ASCII bytes, a 2-byte character ending exactly at byte 397.
  const std::string fits = std::string(395, 'd') + "\xC3\xA9" + std::string(10, 'e');
  struct Case {
    std::string text;
    std::string want;
  };
  // A cut keeps at most 397 bytes and adds "...", without splitting a character. For split, byte
  // 397 is only the first half of the character, so the cut moves back to 396 and the result has
  // 399 bytes. For fits, 395 + 2 ends exactly at 397 and the character is kept. Where XML is
  // removed from a line, colons and blanks left at its end go too, so "service error:  :: "
  // becomes "service error". An empty first line gives "", with no look at the second.
  const std::vector<Case> cases = {
      {kS3Denied, "AccessDenied: Access Denied"},
      {"<Code> NoSuchBucket </Code><Message>\n  The specified bucket does not exist \n</Message>",
       "NoSuchBucket: The specified bucket does not exist"},
      {"failed\n<Message>Only a message</Message>", "Only a message"},
      {"failed\n<Code>  </Code><Message>Message, blank code</Message>", "Message, blank code"},
      {"first line\n<Code>AccessDenied</Code><Message>  </Message>", "first line"},
      {"first line\n<Code>AccessDenied</Code><Message></Message>", "first line"},
      {"Connection refused (os error 111)", "Connection refused (os error 111)"},
      {"  padded line \r\nsecond line", "padded line"},
      {"service error: <?xml version=\"1.0\"?><Error><Code>X</Code></Error>", "service error"},
      {"service error:  :: <?xml", "service error"},
      {"<?xml version=\"1.0\"?>", ""},
      {"\nsomething on line two", ""},
      {"", ""},
      {long401, std::string(397, 'a') + "..."},
      {exact400, exact400},
      {split, std::string(396, 'c') + "..."},
      {fits, std::string(395, 'd') + "\xC3\xA9" + "..."},
      {"<Message>" + long401 + "</Message>", long401},  // an XML message is never cut
  };
  for (const auto& c : cases) {
    // Shortens the trace for the 400-byte rows; substr accepts a count beyond the end, so short
    // and empty texts are fine.
    SCOPED_TRACE(c.text.substr(0, 80));
    EXPECT_EQ(clean_cloud_error_message(Error::other(c.text)), c.want);
  }
  // 397 kept bytes and three dots fill the limit exactly.
  EXPECT_EQ(clean_cloud_error_message(Error::other(long401)).size(), 400u);
}

// Unlike the fatal check, which goes down the chain, the message comes from the outermost error
// alone. Had the cause been read, the result would be "C: M".
TEST(CleanCloudErrorMessage, IgnoresCauses) {
  Error e = Error::other("outer").with_cause(Error::other("<Code>C</Code><Message>M</Message>"));
  EXPECT_EQ(clean_cloud_error_message(e), "outer");
}

TEST(LowerCaseUtf8, CoversCommonLettersAndKeepsTheRest) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The length can change: the kelvin sign shrinks from three bytes to one, and İ grows from two
  // to three as i plus a combining dot, so offsets in the result do not fit the input. × sits
  // among the capitals in its block, where adding 0x20 would wrongly give ÷. Literals are split
  // after escapes such as "\x93" "D" because a hex escape takes in every hex digit that follows.
  const std::vector<Case> cases = {
      {"ABC xyz 123", "abc xyz 123"},
      {"\xC3\x84\xC3\x96\xC3\x9C\xC3\x9F", "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F"},  // ÄÖÜß
      {"\xC3\x97", "\xC3\x97"},                                                 // × is not a letter
      {"\xC5\x81\xC3\x93" "D\xC5\xB9", "\xC5\x82\xC3\xB3" "d\xC5\xBA"},             // ŁÓDŹ
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                                 // ΣΑ
      {"\xD0\x81\xD0\x96", "\xD1\x91\xD0\xB6"},                                 // ЁЖ
      {"\xC4\xB0", "i\xCC\x87"},                                                // İ
      {"\xE2\x84\xAA", "k"},                                                    // kelvin sign
      {"\xFF\xC3" "(", "\xFF\xC3" "("},                                               // invalid bytes kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Compares bytes, so a wrongly changed lead byte shows up too, as in Σ, which moves from the
    // CE block to CF.
    EXPECT_EQ(lower_case_utf8(c.in), c.want);
  }
}

}  // namespace
}  // namespace dravik
