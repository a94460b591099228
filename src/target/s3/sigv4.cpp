/*
 * Turns a request, credentials and a time into the headers that authenticate it. The sign function
 * does the main work in one pass: it reduces headers, query and path to one canonical text, hashes
 * that into the string to sign, derives a key from the secret, and signs with it. The helpers
 * above it fix the exact byte forms, since a single differing byte changes the signature. One time
 * value feeds both the date header and the credential scope, so the two cannot disagree.
 */
#include "target/s3/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

namespace dravik::sigv4 {
namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
constexpr std::string_view kScopeTerminator = "aws4_request";

std::string to_hex(const unsigned char* data, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0xF];
  }
  return out;
}

// Returns the raw 32 bytes rather than hex, because sign feeds each result back in as the next
// key. The bytes may include zeros, so the string is built from the reported length and not from a
// terminator.
std::string hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Plain ASCII ranges keep the result independent of the locale; bytes outside A-Z pass through
    // as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Trim, then collapse every run of white space to one space.
std::string canonical_value(std::string_view v) {
  std::string out;
  bool pending_space = false;
  for (char c : v) {
    if (is_space(c)) {
      // A space is only noted here and written when another character follows, so leading and
      // trailing white space vanish: "  a \t b  " becomes "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.push_back(c);
  }
  return out;
}

// Resolves dot segments with a stack of segments and rebuilds the path with a leading slash:
// "/a/./b//../c/" leaves a and c, giving "/a/c/". An empty path gives "/".
std::string normalized(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    if (seg == "..") {
      // A ".." with nothing left to remove is dropped, so a path cannot climb above its root.
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    start = end + 1;
  }
  std::string out;
  for (auto seg : segments) {
    out.push_back('/');
    out.append(seg);
  }
  // A final "." or ".." names a folder, so it keeps a closing slash as "/" does: "/a/b/.." becomes
  // "/a/".
  const bool trailing = (!path.empty() && path.back() == '/') ||
                        (path.size() >= 2 && path.substr(path.size() - 2) == "/.") ||
                        (path.size() >= 3 && path.substr(path.size() - 3) == "/..");
  if (out.empty() || (trailing && out.back() != '/')) out.push_back('/');
  return out;
}

// Cut from amz_date so that the day in the scope is the UTC day of the x-amz-date header, even
// around midnight.
std::string scope_date(std::chrono::system_clock::time_point t) { return amz_date(t).substr(0, 8); }

}  // namespace

std::string uri_encode(std::string_view raw, bool keep_slash) {
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    // Bytes above 127 may be negative as char; the unsigned copy makes the ranges and the
    // two-digit hex right. With keep_slash, "a b/é" in UTF-8 becomes "a%20b/%C3%A9".
    const auto u = static_cast<unsigned char>(c);
    const bool unreserved = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' ||
                            u == '.' || u == '_' || u == '~';
    if (unreserved || (keep_slash && u == '/')) {
      out.push_back(c);
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

std::string sha1_hex(std::string_view data) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  EVP_Digest(data.data(), data.size(), digest, nullptr, EVP_sha1(), nullptr);
  return to_hex(digest, sizeof digest);
}

std::string amz_date(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // The text takes 16 characters and a terminator, so 20 bytes are enough for four-digit years.
  char buf[20];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

Signed sign(const Request& request, const Credentials& credentials, const Options& options) {
  Signed out;
  const std::string date_time = amz_date(options.time);
  const std::string date = scope_date(options.time);

  // Collected before the canonical headers are built, because these headers must be part of what
  // is signed. Their names are lower-case here, which the comparison with the caller's lowered
  // names relies on.
  HeaderList added;
  added.emplace_back("x-amz-date", date_time);
  if (options.add_content_sha256_header) added.emplace_back("x-amz-content-sha256", request.payload_hash);
  const bool token_signed = credentials.session_token && options.sign_session_token;
  if (token_signed) added.emplace_back("x-amz-security-token", *credentials.session_token);

  // Canonical headers: lower-case names in byte order, values of repeated
  // names joined with "," in their original order.
  std::vector<std::pair<std::string, std::string>> headers;
  // Folds a header into the list under its lower-case name, so "X-A: 1" followed by "x-a:  2"
  // gives one entry, x-a with "1,2".
  auto add_header = [&](std::string_view name, std::string_view value) {
    std::string n = lower(name);
    for (auto& [hn, hv] : headers) {
      if (hn == n) {
        hv += "," + canonical_value(value);
        return;
      }
    }
    headers.emplace_back(std::move(n), canonical_value(value));
  };
  for (const auto& [n, v] : request.headers) {
    const std::string ln = lower(n);
    // A header the signer sets itself replaces one given by the caller.
    if (std::any_of(added.begin(), added.end(), [&](const auto& a) { return a.first == ln; })) continue;
    add_header(n, v);
  }
  for (const auto& [n, v] : added) add_header(n, v);
  std::stable_sort(headers.begin(), headers.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string canonical_headers;
  std::string signed_headers;
  for (const auto& [n, v] : headers) {
    canonical_headers += n + ":" + v + "\n";
    if (!signed_headers.empty()) signed_headers.push_back(';');
    signed_headers += n;
  }

  std::vector<std::pair<std::string, std::string>> query;
  for (const auto& [k, v] : request.query) query.emplace_back(uri_encode(k, false), uri_encode(v, false));
  // Sorting comes after encoding because the order of the encoded bytes counts. Raw "a-" sorts
  // before "a/", but encoded "a%2F" sorts before "a-". Equal names are ordered by value.
  std::sort(query.begin(), query.end());
  std::string canonical_query;
  for (const auto& [k, v] : query) {
    if (!canonical_query.empty()) canonical_query.push_back('&');
    canonical_query += k + "=" + v;
  }

  const std::string path = options.normalize_path ? normalized(request.path) : request.path;
  // Encoding happens once, here, so the path must arrive raw: a "%20" already in it would become
  // "%2520".
  const std::string canonical_uri = uri_encode(path.empty() ? "/" : path, true);

  // Each canonical header ends in its own newline, so the one in this format leaves the blank line
  // SigV4 expects before the signed header names.
  out.canonical_request = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", request.method, canonical_uri, canonical_query,
                                      canonical_headers, signed_headers, request.payload_hash);
  const std::string scope = fmt::format("{}/{}/{}/{}", date, options.region, options.service, kScopeTerminator);
  out.string_to_sign =
      fmt::format("{}\n{}\n{}\n{}", kAlgorithm, date_time, scope, sha256_hex(out.canonical_request));

  // Each step's output is the key of the next, which ties the final key to one day, region and
  // service. The order must match the scope's.
  std::string key = hmac("AWS4" + credentials.secret_access_key, date);
  key = hmac(key, options.region);
  key = hmac(key, options.service);
  key = hmac(key, kScopeTerminator);
  const std::string raw_signature = hmac(key, out.string_to_sign);
  out.signature = to_hex(reinterpret_cast<const unsigned char*>(raw_signature.data()), raw_signature.size());
  out.authorization = fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}", kAlgorithm,
                                  credentials.access_key_id, scope, signed_headers, out.signature);

  out.headers = std::move(added);
  // A token left out of signing is still sent, but its name does not appear in SignedHeaders.
  if (credentials.session_token && !token_signed) {
    out.headers.emplace_back("x-amz-security-token", *credentials.session_token);
  }
  out.headers.emplace_back("authorization", out.authorization);
  return out;
}

}  // namespace dravik::sigv4
