// AWS Signature Version 4 for requests signed in the Authorization header.
//
// The signer builds the canonical request and the string to sign, derives
// the signing key with HMAC-SHA256 and returns the headers to add. It never
// logs, and nothing it returns apart from the Authorization value and the
// token header carries key material; neither may be logged. Pure functions;
// safe from any thread.
//
//   sigv4::Request req{"PUT", "/bucket/key", {}, {{"host", "s3.eu-west-1.amazonaws.com"}}, sigv4::sha256_hex(body)};
//   auto signed_headers = sigv4::sign(req, creds, {.region = "eu-west-1", .service = "s3", .time = now,
//                                                  .add_content_sha256_header = true});
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/digest.h"

namespace dravik::sigv4 {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

/// The parts of a request that are signed. `path` and the query pairs are
/// raw (not percent-encoded): the canonical form encodes every byte except
/// the RFC 3986 unreserved characters (and "/" in the path), which is also
/// how S3 object keys must appear in the request URL (see uri_encode_path).
struct Request {
  std::string method;
  std::string path;
  HeaderList query;
  HeaderList headers;        ///< must include "host"; every header given is signed
  std::string payload_hash;  ///< lower-case hex SHA-256 of the body, or "UNSIGNED-PAYLOAD"
};

struct Options {
  std::string region;
  std::string service;
  std::chrono::system_clock::time_point time;
  /// Remove "." and ".." segments and repeated "/" before encoding; S3 must not.
  bool normalize_path = false;
  /// Add and sign x-amz-content-sha256 (S3 requires it).
  bool add_content_sha256_header = false;
  /// Sign x-amz-security-token when the credentials carry a session token;
  /// when false it is added after signing (some services want that).
  bool sign_session_token = true;
};

struct Signed {
  /// Headers to add to the request: x-amz-date, x-amz-content-sha256 and
  /// x-amz-security-token as asked for, then Authorization.
  HeaderList headers;
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;
  /// The Authorization header value.
  std::string authorization;
};

/// Signs `request`. Header names may be in any case; values are trimmed and
/// inner runs of spaces collapsed for signing; repeated names are joined
/// with ",".
Signed sign(const Request& request, const Credentials& credentials, const Options& options);

/// Percent-encodes every byte except A-Z, a-z, 0-9, "-", ".", "_", "~" and,
/// when `keep_slash`, "/". Upper-case hex digits.
std::string uri_encode(std::string_view raw, bool keep_slash);

/// Lower-case hex SHA-256 of `data` (the payload hash).
using ::dravik::sha256_hex;

/// Lower-case hex SHA-1 of `data` (names of the AWS SSO token cache files).
std::string sha1_hex(std::string_view data);

/// "YYYYMMDDTHHMMSSZ" in UTC.
std::string amz_date(std::chrono::system_clock::time_point t);

}  // namespace dravik::sigv4
