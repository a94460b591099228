#include "util/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace dravik {
namespace {

struct Parsed {
  const char* input;
  const char* href;
  const char* scheme;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  const char* path;
};

TEST(ParseUrl, TheProgramsOwnUrls) {
  const std::vector<Parsed> cases = {
      {"http://127.0.0.1:5984/", "http://127.0.0.1:5984/", "http", "127.0.0.1", 5984, "/"},
      {"https://couch.example.com/", "https://couch.example.com/", "https", "couch.example.com", std::nullopt, "/"},
      {"https://Couch.Example.COM:443/db/", "https://couch.example.com/db/", "https", "couch.example.com",
       std::nullopt, "/db/"},
      {"http://admin:s3cret@couch.example:8080/x", "http://admin:s3cret@couch.example:8080/x", "http",
       "couch.example", 8080, "/x"},
      {"s3://bucket/path/to", "s3://bucket/path/to", "s3", "bucket", std::nullopt, "/path/to"},
      {"s3://backups", "s3://backups", "s3", "backups", std::nullopt, ""},
      {"gs://Bucket/a b", "gs://Bucket/a%20b", "gs", "Bucket", std::nullopt, "/a%20b"},
      {"file:///srv/backup", "file:///srv/backup", "file", "", std::nullopt, "/srv/backup"},
      {"file:///srv/backup/", "file:///srv/backup/", "file", "", std::nullopt, "/srv/backup/"},
      {"file://localhost/srv/x", "file:///srv/x", "file", "", std::nullopt, "/srv/x"},
      {"file://server/share", "file://server/share", "file", "server", std::nullopt, "/share"},
      {"file:///srv/a/../b/./c", "file:///srv/b/c", "file", "", std::nullopt, "/srv/b/c"},
      {"file:///C|/x/../..", "file:///C:/", "file", "", std::nullopt, "/C:/"},
      {"mailto:ops@example.com", "mailto:ops@example.com", "mailto", std::nullopt, std::nullopt, "ops@example.com"},
      {"http://[0:0::1]:80/", "http://[::1]/", "http", "[::1]", std::nullopt, "/"},
      {"http://0x7f.1/", "http://127.0.0.1/", "http", "127.0.0.1", std::nullopt, "/"},
      {"http://münchen.example/", "http://xn--mnchen-3ya.example/", "http", "xn--mnchen-3ya.example", std::nullopt,
       "/"},
      {"  http://a/%2e%2E/b/%2e\t\n ", "http://a/b/", "http", "a", std::nullopt, "/b/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parse_url(c.input);
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(url->href(), c.href);
    EXPECT_EQ(url->scheme(), c.scheme);
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->port(), c.port);
    EXPECT_EQ(url->path(), c.path);
  }
}

TEST(ParseUrl, UserInfoQueryAndFragmentAreSeparateFromTheHost) {
  auto url = parse_url("https://user:pa%20ss@db.example:6984/a?since=now&x='1'#frag ment");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host(), "db.example");
  EXPECT_EQ(url->port(), 6984);
  EXPECT_EQ(url->username(), "user");
  EXPECT_EQ(url->password(), "pa%20ss");
  EXPECT_EQ(url->query(), "since=now&x=%271%27");
  EXPECT_EQ(url->fragment(), "frag%20ment");
  EXPECT_EQ(url->href(), "https://user:pa%20ss@db.example:6984/a?since=now&x=%271%27#frag%20ment");

  auto bare = parse_url("https://db.example");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->query(), std::nullopt);
  EXPECT_EQ(bare->fragment(), std::nullopt);
  EXPECT_EQ(bare->href(), "https://db.example/");
}

TEST(ParseUrl, FaultsAreNamed) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"couch.example/db", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"/srv/backup", "relative URL without a base"},
      {"1http://a/", "relative URL without a base"},
      {"http://", "empty host"},
      {"http://user@/x", "empty host"},
      {"http://:80/", "empty host"},
      {"sc://:1/", "empty host"},
      {"http://a:8x/", "invalid port number"},
      {"http://a:65536/", "port number out of range"},
      {"http://a:99999999999999999999/", "port number out of range"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://0x100000000/", "invalid IPv4 address"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://[1::2::3]/", "invalid IPv6 address"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://a b/", "invalid domain character"},
      {"http://a%25b/", "invalid domain character"},
      {"http://a<b/", "invalid domain character"},
      {"sc://a b/", "invalid host character"},
      {"http://xn--a.ü/", "invalid international domain name"},
      {"http://%ff/", "invalid international domain name"},
      {"http://\xc2\xad/", "invalid international domain name"},
  };
  for (const auto& [input, message] : cases) {
    SCOPED_TRACE(input);
    auto url = parse_url(input);
    ASSERT_FALSE(url) << url->href();
    EXPECT_EQ(url.error().message(), message);
    EXPECT_EQ(url.error().kind(), ErrorKind::InvalidInput);
  }
}

TEST(ParseUrl, HyphensInInternationalLabelsAreAllowed) {
  // libidn2 refuses these on its own; URLs do not apply the hyphen rules.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"http://ab--ü.example/", "http://xn--ab---3ra.example/"},
      {"http://-ü/", "http://xn----eha/"},
      {"http://ü-/", "http://xn----dha/"},
  };
  for (const auto& [input, href] : cases) {
    SCOPED_TRACE(input);
    auto url = parse_url(input);
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(url->href(), href);
  }
}

TEST(FileUrlToPath, OnlyLocalFileUrlsGiveAPath) {
  const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
      {"file:///srv/backup", "/srv/backup"},
      {"file:///srv/backup/", "/srv/backup/"},
      {"file://localhost/srv/a%20b/%25", "/srv/a b/%"},
      {"file:///srv/Z%C3%BCrich", "/srv/Zürich"},
      {"file://server/share", std::nullopt},
      {"s3://bucket/x", std::nullopt},
      {"http://localhost/x", std::nullopt},
      {"file:///srv/a%00b", std::nullopt},
  };
  for (const auto& [input, path] : cases) {
    SCOPED_TRACE(input);
    auto url = parse_url(input);
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(file_url_to_path(*url), path);
  }
}

TEST(PathToFileUrl, EncodesWhatUrlSyntaxNeedsAndRoundTrips) {
  EXPECT_EQ(path_to_file_url("/srv/backup", true), "file:///srv/backup/");
  EXPECT_EQ(path_to_file_url("/srv/backup/", true), "file:///srv/backup/");
  EXPECT_EQ(path_to_file_url("/srv/backup", false), "file:///srv/backup");
  EXPECT_EQ(path_to_file_url("/", true), "file:///");
  EXPECT_EQ(path_to_file_url("/a b/50%/x?y#z\\w", false), "file:///a%20b/50%25/x%3Fy%23z%5Cw");
  EXPECT_EQ(path_to_file_url("backup", true), std::nullopt);
  EXPECT_EQ(path_to_file_url("./backup", true), std::nullopt);
  EXPECT_EQ(path_to_file_url("", true), std::nullopt);

  for (const char* path : {"/srv/a b/50%/x?y#z\\w/Zürich", "/tmp/{x}^`\"<>|", "//double/slash"}) {
    SCOPED_TRACE(path);
    auto text = path_to_file_url(path, false);
    ASSERT_TRUE(text);
    auto url = parse_url(*text);
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(url->href(), *text);
    EXPECT_EQ(file_url_to_path(*url), path);
  }
}

TEST(ParseUrl, SerialisedFormParsesToItself) {
  std::mt19937 rng(7);
  const std::string alphabet = "abAB09:/?#@[]%.\\|-_~ü\t ";
  int checked = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string input = (i % 2) ? "http://" : "sc:";
    const int len = static_cast<int>(rng() % 24);
    for (int k = 0; k < len; ++k) input += alphabet[rng() % alphabet.size()];
    auto url = parse_url(input);
    if (!url) continue;
    ++checked;
    auto again = parse_url(url->href());
    ASSERT_TRUE(again) << input << " -> " << url->href() << ": " << again.error().message();
    EXPECT_EQ(again->href(), url->href()) << input;
  }
  EXPECT_GT(checked, 500);
}

TEST(ParseUrl, RandomBytesNeverCrash) {
  std::mt19937 rng(42);
  const std::vector<std::string> prefixes = {"", "http://", "file://", "sc://", "s3://b/", "https://[", "http://0x"};
  int parsed = 0;
  for (int i = 0; i < 5000; ++i) {
    std::string input = prefixes[static_cast<size_t>(i) % prefixes.size()];
    const int len = static_cast<int>(rng() % 40);
    for (int k = 0; k < len; ++k) input.push_back(static_cast<char>(rng() & 0xFF));
    auto url = parse_url(input);
    if (url) {
      ++parsed;
      EXPECT_EQ(url->href().find_first_of("\t\n\r"), std::string::npos);
      (void)file_url_to_path(*url);
    } else {
      EXPECT_FALSE(url.error().message().empty());
    }
  }
  EXPECT_GT(parsed, 0);
}

TEST(RedactUrl, UserInformationLeavesWhateverTheForm) {
  struct Case {
    const char* input;
    const char* shown;
  };
  const std::vector<Case> cases = {
      {"http://h/a@b", "http://h/a@b"},
      {"http://user@h/", "http://h/"},
      {"not a url", "not a url"},
      {"HTTP://Couch:80", "HTTP://Couch:80"},  // nothing to leave out: kept as written
      {"http://127.0.0.1:5984/db/_changes?since=0&limit=10", "http://127.0.0.1:5984/db/_changes?since=0&limit=10"},
      {"https://admin:Zq9pass@couch:5984/db/_bulk_get", "https://couch:5984/db/_bulk_get"},
      {"http://admin:Zq9p@ss@couch/", "http://couch/"},  // the last "@" ends the user information
      {"HTTP://Admin:Zq9pass@Couch/x", "http://couch/x"},
      {"http:admin:Zq9pass@couch:5984/_all_dbs", "http://couch:5984/_all_dbs"},
      {"admin:Zq9pass@couch:5984/_all_dbs", "couch:5984/_all_dbs"},        // no host: scheme "admin"
      {"http://admin:Zq9pass@couch:99999/", "http://couch:99999/"},         // does not parse
      {"http://admin:Zq9\\pass@couch/", "http://couch/"},                   // curl and the standard disagree
      {"http://admin:Zq9 pass@couch/", "http://couch/"},
      {"admin:Zq9pass@couch/x://y", "couch/x://y"},                        // "://" after the "@" is no scheme
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(redact_url(c.input), c.shown);
  }
}

TEST(StripUserInfo, NothingBeforeTheLastAtSignStays) {
  struct Case {
    const char* input;
    const char* shown;
  };
  const std::vector<Case> cases = {
      {"http://proxy:3128", "http://proxy:3128"},
      {"http://u:Zq9pass@proxy:3128", "http://proxy:3128"},
      {"http://u:Zq9/pa#s?s@proxy:3128/", "http://proxy:3128/"},
      {"u:Zq9pass@proxy:3128", "proxy:3128"},
      {"socks5h://u:Zq9pass@proxy", "socks5h://proxy"},
      {"http:u:Zq9pass@proxy", "proxy"},
      {"", ""},
      {"@", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(strip_user_info(c.input), c.shown);
  }
}

TEST(AmbiguousUrlBytes, WhiteSpaceControlsAndBackslash) {
  EXPECT_FALSE(has_ambiguous_url_bytes("http://h:1/a%20b?c=d#e"));
  for (const std::string& text : std::vector<std::string>{"http://h/ a", "http://h/\ta", std::string("http://h/\0", 10), "http://h\\a",
                                 "http://h/\x7f"}) {
    EXPECT_TRUE(has_ambiguous_url_bytes(text)) << text;
  }
}

}  // namespace
}  // namespace dravik
