/*
 * Turns a store request into a signed one and passes it to the inner transport. The URL is the
 * only source of what gets signed: it is taken apart into raw path and query pairs, which the
 * signer encodes again, so URL and signature agree only while both use the same encoding. A URL or
 * credential failure returns early, before the inner transport is reached. The credential outlives
 * the send because the answer's error body is redacted with it.
 */
#include "target/s3/signing_transport.h"

#include <optional>
#include <string_view>
#include <utility>

#include "target/s3/s3_store.h"
#include "target/s3/sigv4.h"
#include "util/percent.h"
#include "util/text.h"

namespace dravik {
namespace {

constexpr std::string_view kUnsigned = "S3 request not signed";
constexpr std::string_view kContentSha256 = "x-amz-content-sha256";

// The fixed message is the marker that is_unsigned_request compares, and the real reason travels
// as the cause; changing how either is set breaks that recognition.
Error unsigned_request(Error why) { return Error(why.kind(), std::string(kUnsigned), std::move(why)); }

struct SignedParts {
  std::string path;
  sigv4::HeaderList query;
};

// The raw path and query pairs a URL of the store encodes. Its encoding
// leaves only unreserved characters and "/" as they are, so decoding gives
// back exactly what was encoded.
std::optional<SignedParts> parts_of(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const std::size_t path_start = url.find('/', scheme_end + 3);
  if (path_start == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(path_start);
  std::string_view query;
  if (const std::size_t mark = rest.find('?'); mark != std::string_view::npos) {
    query = rest.substr(mark + 1);
    rest = rest.substr(0, mark);
  }
  // Decoding comes after the split at "?", so an encoded "%3F" inside a key stays part of the
  // path.
  auto path = percent_decode(rest);
  if (!path) return std::nullopt;
  SignedParts parts{std::move(*path), {}};
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    auto name = percent_decode(pair.substr(0, eq));
    // A pair without "=" gets an empty value, which the signer writes as "name=".
    auto value = percent_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!name || !value) return std::nullopt;
    parts.query.emplace_back(std::move(*name), std::move(*value));
  }
  return parts;
}

}  // namespace

bool is_unsigned_request(const Error& error) noexcept {
  return error.cause() != nullptr && error.message() == kUnsigned;
}

S3SigningTransport::S3SigningTransport(std::shared_ptr<http::Transport> inner, S3SigningOptions options)
    : inner_(std::move(inner)), options_(std::move(options)) {}

boost::asio::awaitable<Result<http::Response>> S3SigningTransport::async_send(http::Request request) {
  auto parts = parts_of(request.url);
  if (!parts) co_return unsigned_request(Error::invalid_input("an S3 request URL that cannot be signed"));

  std::string payload_hash;
  for (auto it = request.headers.begin(); it != request.headers.end(); ++it) {
    if (ascii_iequals(it->first, kContentSha256)) {
      payload_hash = std::move(it->second);
      // The signer returns its own x-amz-content-sha256, so the caller's copy must go or the
      // header would be sent twice. The erase invalidates the iterator, hence the break.
      request.headers.erase(it);
      break;
    }
  }
  if (payload_hash.empty()) {
    payload_hash = sigv4::sha256_hex(request.shared_body ? std::string_view(*request.shared_body)
                                                         : std::string_view(request.body));
  }

  auto credential = co_await options_.credentials();
  if (!credential) co_return unsigned_request(std::move(credential).error());

  const sigv4::Request to_sign{request.method, std::move(parts->path), std::move(parts->query),
                               {{"host", options_.host_header}}, std::move(payload_hash)};
  sigv4::Options opts{options_.region, "s3", options_.clock->utc_now()};
  // normalize_path keeps its default of false, so a key holding ".." or "//" is signed exactly as
  // it stands in the URL.
  opts.add_content_sha256_header = true;
  const sigv4::Signed signed_request = sigv4::sign(to_sign, *credential, opts);
  request.headers.emplace_back("Host", options_.host_header);
  for (const auto& h : signed_request.headers) request.headers.push_back(h);

  auto response = co_await inner_->async_send(std::move(request));
  // A transport error has no body and passes through unchanged, as does a 2xx answer, whose body
  // is object data or a listing.
  if (response && (response->status < 200 || response->status > 299)) {
    response->body = redact_s3_error_body(std::move(response->body), &*credential);
  }
  co_return response;
}

}  // namespace dravik
