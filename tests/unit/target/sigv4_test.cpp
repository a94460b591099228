/*
 * Checks the request signer in three ways: against a directory of recorded signing cases, against
 * hand-written expectations, and against the Authorization value botocore computes for the same
 * request. The recorded cases are parsed into a Request, signed at a fixed time, and compared
 * stage by stage: canonical request, string to sign, then Authorization header. The botocore tests
 * write a small Python script, run it with the same key, time, URL and body, and compare the
 * printed header with ours. Signatures depend on the time, so each side of a comparison must use
 * the same fixed clock.
 */
#include "target/s3/sigv4.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "target/aws_credential_sources.h"

namespace dravik::sigv4 {
namespace {

namespace fs = std::filesystem;

const Credentials kSuiteCredentials{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", std::nullopt};
constexpr const char* kSuiteToken = "6e86291e8372ff2a2260956d9b8aae1d763fbf315fa00fa31553b73ebf194267";

std::chrono::system_clock::time_point suite_time() {
  // 2015-08-30T12:36:00Z
  return std::chrono::system_clock::time_point(std::chrono::seconds(1440938160));
}

// A file that cannot be opened yields an empty string instead of an error, so a missing
// expectation file shows up as a failed comparison in the caller. Binary mode keeps the bytes
// exact, which matters because the contents are hashed or compared whole.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Turns %XX into one byte and copies everything else, so "%20a" becomes " a" and '+' stays '+'. A
// '%' with fewer than two characters after it is copied as is. The two characters must be hex,
// since std::stoi throws when it can convert nothing.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Reads a .req file: request line, header lines (continuation lines folded
// into the previous value), a blank line, then the body.
Request parse_req(const std::string& text) {
  Request r;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  const std::size_t sp = line.find(' ');
  // Searching for the protocol from the right lets the target contain raw spaces. For "GET /a b
  // HTTP/1.1", sp is 3 and proto is 8, so the target is the 4 characters "/a b".
  const std::size_t proto = line.rfind(" HTTP/");
  r.method = line.substr(0, sp);
  const std::string target = line.substr(sp + 1, proto - sp - 1);
  const std::size_t q = target.find('?');
  // Path and query are stored decoded because the signer does its own encoding; passing "%20"
  // through would have it encoded again as "%2520". Without a '?', q is npos and substr takes the
  // whole target.
  r.path = percent_decode(target.substr(0, q));
  if (q != std::string::npos) {
    std::string_view query = std::string_view(target).substr(q + 1);
    while (!query.empty()) {
      const std::size_t amp = query.find('&');
      std::string_view pair = query.substr(0, amp);
      const std::size_t eq = pair.find('=');
      // A parameter without '=' gets an empty value. Pairs are appended in file order with
      // duplicates kept, so any sorting is left to the signer.
      r.query.emplace_back(percent_decode(pair.substr(0, eq)),
                           eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1)));
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    }
  }
  while (std::getline(in, line) && !line.empty()) {
    if (line[0] == ' ' || line[0] == '\t') {
      // The folded line keeps its own leading whitespace after the added space, leaving the signer
      // to collapse the run. A continuation needs a header before it, as back() requires a
      // non-empty list.
      r.headers.back().second += " " + line;
      continue;
    }
    const std::size_t colon = line.find(':');
    r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
  }
  // The loop above has consumed the blank line, so the rest of the stream is the body, newlines
  // included. With no body left, this hashes the empty string.
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  r.payload_hash = sha256_hex(body);
  return r;
}

std::string sreq_authorization(const std::string& sreq) {
  // The leading newline ties the match to the start of a header line. If the header is the last
  // line without a newline, find returns npos and substr runs to the end of the text.
  const std::string marker = "\nAuthorization: ";
  const std::size_t at = sreq.find(marker);
  if (at == std::string::npos) return "";
  const std::size_t start = at + marker.size();
  return sreq.substr(start, sreq.find('\n', start) - start);
}

// The signature is the last field of the header and is hex, so the text after the last '=' is
// exactly the signature.
std::string signature_of(const std::string& authz) { return authz.substr(authz.rfind('=') + 1); }

TEST(SigV4, AwsTestSuite) {
  const fs::path root = fs::path(DRAVIK_TESTDATA_DIR) / "sigv4";
  ASSERT_TRUE(fs::is_directory(root)) << root;
  int cases = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().extension() != ".req") continue;
    const fs::path dir = entry.path().parent_path();
    const std::string name = entry.path().stem().string();
    SCOPED_TRACE(name);
    ++cases;
    // Expectation files sit beside the .req file and share its stem, so file(".sts") for
    // get-vanilla reads get-vanilla.sts.
    const auto file = [&](const char* ext) { return slurp(dir / (name + ext)); };

    Request req = parse_req(file(".req"));
    Credentials creds = kSuiteCredentials;
    Options opts{"us-east-1", "service", suite_time()};
    // Path normalization is switched on by the grandparent directory's name, because those cases
    // are grouped one level below normalize-path.
    opts.normalize_path = dir.parent_path().filename() == "normalize-path";
    if (name == "get-vanilla-with-session-token") creds.session_token = kSuiteToken;
    if (dir.parent_path().filename() == "post-sts-token") {
      const std::string readme = slurp(dir.parent_path() / "readme.txt");
      // The token is whatever follows the last newline of the readme, so that file must not end
      // with a newline or the token would be empty.
      creds.session_token = readme.substr(readme.rfind('\n') + 1);
      opts.sign_session_token = name == "post-sts-header-before";
    }

    const Signed full = sign(req, creds, opts);
    EXPECT_EQ(full.canonical_request, file(".creq"));

    if (name == "post-x-www-form-urlencoded" || name == "post-x-www-form-urlencoded-parameters") {
      // The published string to sign and signature were computed without
      // content-length (and, for the second, with "charset=utf8").
      Request trimmed = req;
      // Works on a copy, as the canonical request above was checked with the full header list. The
      // names are matched case-sensitively, in the spelling parse_req took from the file.
      std::erase_if(trimmed.headers, [](const auto& h) { return h.first == "Content-Length"; });
      for (auto& [n, v] : trimmed.headers) {
        if (n == "Content-Type" && name == "post-x-www-form-urlencoded-parameters") {
          v = "application/x-www-form-urlencoded; charset=utf8";
        }
      }
      const Signed s = sign(trimmed, creds, opts);
      EXPECT_EQ(s.string_to_sign, file(".sts"));
      EXPECT_EQ(s.signature, signature_of(file(".authz")));
      EXPECT_EQ(s.authorization, sreq_authorization(file(".sreq")));
      // The general checks below expect the untrimmed signature to match, which does not hold for
      // these two cases.
      continue;
    }

    EXPECT_EQ(full.string_to_sign, file(".sts"));
    EXPECT_EQ(full.authorization, file(".authz"));
    EXPECT_EQ(full.headers.back(), (std::pair<std::string, std::string>("authorization", file(".authz"))));
    // This case's .sreq carries the signature of get-vanilla.
    if (name != "get-vanilla-with-session-token") {
      EXPECT_EQ(full.authorization, sreq_authorization(file(".sreq")));
    }
  }
  // Without this count, an empty or partly copied data directory would pass, since the loop would
  // simply compare less.
  EXPECT_EQ(cases, 33);
}

TEST(SigV4, AddsContentHashAndTokenHeaders) {
  Request req{"PUT", "/bucket/key", {}, {{"Host", "s3.eu-west-1.amazonaws.com"}}, sha256_hex("body")};
  Credentials creds{"AKID", "SECRET", "TOKEN"};
  Options opts{"eu-west-1", "s3", suite_time()};
  opts.add_content_sha256_header = true;
  const Signed s = sign(req, creds, opts);
  ASSERT_EQ(s.headers.size(), 4u);
  EXPECT_EQ(s.headers[0], (std::pair<std::string, std::string>("x-amz-date", "20150830T123600Z")));
  EXPECT_EQ(s.headers[1], (std::pair<std::string, std::string>("x-amz-content-sha256", sha256_hex("body"))));
  EXPECT_EQ(s.headers[2], (std::pair<std::string, std::string>("x-amz-security-token", "TOKEN")));
  EXPECT_EQ(s.headers[3].first, "authorization");
  // The list is lower-cased and sorted, unlike the order in which headers are returned. The
  // trailing comma pins its end, so an extra signed header would fail the match.
  EXPECT_NE(s.authorization.find("SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-amz-security-token,"),
            std::string::npos)
      << s.authorization;
  EXPECT_EQ(s.authorization.find("SECRET"), std::string::npos);
  // The search is case-sensitive, so the signed header name x-amz-security-token does not count as
  // a hit; only the token's value would.
  EXPECT_EQ(s.authorization.find("TOKEN"), std::string::npos);
}

TEST(SigV4, UriEncodeFollowsS3Rules) {
  // With true, '/' survives as a path separator; with false it becomes %2F. Input is taken as raw
  // text, so '%' turns into %25, and the two UTF-8 bytes of an accented letter are encoded one by
  // one.
  EXPECT_EQ(uri_encode("a b/c%d+e~f_g.h-i/\xC3\xA9", true), "a%20b/c%25d%2Be~f_g.h-i/%C3%A9");
  EXPECT_EQ(uri_encode("a/b", false), "a%2Fb");
}

// The Authorization header botocore gives the request of `sign_lines` (Python
// that builds `req` from `url`, `body` and signs it with `creds`), with the
// clock fixed at 2024-05-06T07:08:09Z.
std::string botocore_authorization(const std::string& sign_lines, const std::string& url, const std::string& body,
                                   const std::optional<std::string>& token) {
  // The process id keeps test processes running in parallel from overwriting each other's files.
  // Calls within one process reuse the names, which works because they run one after another.
  const fs::path body_file = fs::temp_directory_path() / ("dravik-sigv4-body-" + std::to_string(::getpid()));
  // The temporary stream is destroyed at the end of the statement, so the file is flushed and
  // closed before Python reads it. Using a file also lets the body hold NUL bytes, which a
  // command-line argument cannot.
  std::ofstream(body_file, std::ios::binary) << body;
  const fs::path script_file = body_file.string() + ".py";
  std::ofstream(script_file) << "import sys, datetime, botocore.auth\n"
                                "from botocore.credentials import Credentials\n"
                                "from botocore.awsrequest import AWSRequest\n"
                                "botocore.auth.get_current_datetime = lambda: datetime.datetime(2024, 5, 6, 7, 8, 9)\n"
                                "url = sys.argv[1]\n"
                                "body = open(sys.argv[2], 'rb').read()\n"
                                "token = sys.argv[3] if len(sys.argv) > 3 else None\n"
                                "creds = Credentials('AKIDEXAMPLE', 'wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY', token)\n"
                             << sign_lines << "print(req.headers['Authorization'])\n";
  // Single quotes keep the shell from interpreting characters in the URL and token, so neither may
  // contain a single quote itself.
  std::string cmd = "python3 '" + script_file.string() + "' '" + url + "' '" + body_file.string() + "'";
  if (token) cmd += " '" + *token + "'";
  std::string output;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "cannot run python3";
    return "";
  }
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) output += buf;
  // A Python exception gives a non-zero exit status and fails here, separately from the header
  // comparison in the caller.
  EXPECT_EQ(::pclose(p), 0) << output;
  fs::remove(body_file);
  fs::remove(script_file);
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

// AWS's own signer (botocore) must produce the same Authorization header for
// the PutObject requests the S3 store sends.
TEST(SigV4, MatchesBotocoreOnPutObject) {
  if (std::system("python3 -c 'import botocore' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3-botocore is not installed";
  }
  struct Case {
    std::string key;
    std::optional<std::string> token;
    std::string body;
  };
  // The cases cover a plain key, a key with characters that need encoding plus a token, and an
  // empty body. The explicit length 4 keeps the NUL in the second body; without it the string
  // would stop after two bytes.
  const std::vector<Case> cases = {
      {"orders/data-000001.json.gz", std::nullopt, "{\"results\":[]}"},
      {"with space/100% done/\xC3\xA9t\xC3\xA9+x.json", "FwoGZXIvYXdzEJr//////////token/=+", std::string("\x1f\x8b\0\xff", 4)},
      {"summary.yaml", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string host = "s3.eu-central-1.amazonaws.com";
    const std::string path = "/my-bucket/" + c.key;
    Request req{"PUT", path, {}, {{"host", host}}, sha256_hex(c.body)};
    Credentials creds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", c.token};
    Options opts{"eu-central-1", "s3", std::chrono::system_clock::time_point(std::chrono::seconds(1714979289))};
    opts.add_content_sha256_header = true;
    const Signed ours = sign(req, creds, opts);

    // Our signer gets the raw path while botocore gets the encoded URL, so "with space" is sent as
    // "with%20space". Equal headers therefore also show that both arrive at the same canonical
    // path.
    const std::string output = botocore_authorization(
        "req = AWSRequest(method='PUT', url=url, data=body)\n"
        "botocore.auth.S3SigV4Auth(creds, 's3', 'eu-central-1').add_auth(req)\n",
        "https://" + host + uri_encode(path, true), c.body, c.token);
    EXPECT_EQ(ours.authorization, output);
  }
}

// The STS AssumeRole request of assume-role profiles: a form POST that
// botocore signs with its plain SigV4 signer.
TEST(SigV4, MatchesBotocoreOnStsAssumeRole) {
  if (std::system("python3 -c 'import botocore' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3-botocore is not installed";
  }
  struct Case {
    aws::AssumeRoleParams params;
    std::optional<std::string> token;
    aws::StsEndpoint endpoint;
  };
  // The first case leaves the optional parameters and the token unset. The second fills them, with
  // characters that need form encoding, and uses another signing region.
  const std::vector<Case> cases = {
      {{"arn:aws:iam::123456789012:role/backup", "nightly", std::nullopt, std::nullopt}, std::nullopt,
       {"https://sts.eu-west-1.amazonaws.com", "eu-west-1"}},
      {{"arn:aws:iam::123456789012:role/path/to/role", "dravik-1714979289000", "ext id/+=", 7200},
       "FwoGZXIvYXdzEJr//////////token/=+", {"https://sts.amazonaws.com", "us-east-1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.role_arn);
    const Credentials creds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", c.token};
    const http::Request ours = aws::assume_role_request(
        c.params, creds, c.endpoint, std::chrono::system_clock::time_point(std::chrono::seconds(1714979289)));
    std::string authorization;
    for (const auto& [name, value] : ours.headers) {
      // Both spellings are accepted, so the test does not depend on the header name's case. If
      // neither is present, the string stays empty and the comparison below fails.
      if (name == "Authorization" || name == "authorization") authorization = value;
    }
    // botocore signs the URL and body our code produced, so this compares the signing alone; a
    // wrong form field would go unnoticed because both sides would sign it.
    const std::string output = botocore_authorization(
        "req = AWSRequest(method='POST', url=url, data=body,\n"
        "    headers={'Content-Type': 'application/x-www-form-urlencoded'})\n"
        "botocore.auth.SigV4Auth(creds, 'sts', '" + c.endpoint.signing_region + "').add_auth(req)\n",
        ours.url, ours.body, c.token);
    EXPECT_EQ(authorization, output);
    // Checks the region and service in the credential scope directly, for example
    // "/us-east-1/sts/aws4_request", and also fails if both headers came back empty.
    EXPECT_NE(authorization.find("/" + c.endpoint.signing_region + "/sts/aws4_request"), std::string::npos);
  }
}

}  // namespace
}  // namespace dravik::sigv4
