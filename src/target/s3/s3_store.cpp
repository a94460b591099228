/*
 * Puts, gets and lists whole objects in one S3 bucket over HTTP. Public calls build an unencoded
 * path and hand it to one signing helper, which encodes it and sends it through a transport stack
 * set up once in the constructor: retries outermost, signing beneath, the caller's transport at
 * the bottom. Answers that stay unsuccessful become errors in the retry policy's last step, so the
 * callers above see either a usable response or a finished error text. Listings go through a small
 * text scanner for S3's XML, page after page, until no continuation token is left. Error bodies
 * are stripped of signature material before they can reach an error text or a log line.
 */
#include "target/s3/s3_store.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "log/log.h"
#include "target/cloud_error.h"
#include "target/aws_config.h"
#include "target/s3/signing_transport.h"
#include "util/redact.h"
#include "util/text.h"
#include "util/url.h"

namespace dravik {
namespace {

// An error body longer than this is cut; S3's are far shorter.
constexpr std::size_t kMaxErrorBody = 4096;

// Compared as exact, case-sensitive tag names; redact_s3_error_body erases each of these elements
// together with its content.
constexpr std::array<std::string_view, 8> kEchoedElements = {
    "StringToSign",      "StringToSignBytes", "CanonicalRequest", "CanonicalRequestBytes",
    "AWSAccessKeyId",    "SignatureProvided", "X-Amz-Security-Token", "SecurityToken",
};

// The result follows kS3StatusMarker in failure texts, and rules elsewhere read the text of a
// failed write, so the wording here is more than decoration. A status not listed yields the bare
// number: 418 gives "418".
std::string status_line(long status) {
  switch (status) {
    case 400: return "400 Bad Request";
    case 401: return "401 Unauthorized";
    case 403: return "403 Forbidden";
    case 404: return "404 Not Found";
    case 409: return "409 Conflict";
    case 429: return "429 Too Many Requests";
    case 500: return "500 Internal Server Error";
    case 501: return "501 Not Implemented";
    case 503: return "503 Service Unavailable";
    default: return std::to_string(status);
  }
}

// Why one attempt failed. The signing layer has already scrubbed the body.
std::string failure_text(const http::Request& request, const Result<http::Response>& outcome) {
  const std::string display_url = redact_url(request.url);  // the endpoint may carry user information
  // Without a response there is no status or body to show, so the whole chain of causes is joined
  // instead.
  if (!outcome) {
    return fmt::format("Error performing {} {}: {}", request.method, display_url, outcome.error().chain_text(": "));
  }
  return fmt::format("Error performing {} {}: {}{}: {}", request.method, display_url, kS3StatusMarker,
                     status_line(outcome->status), outcome->body);
}

}  // namespace

http::RetryPolicy s3_retry_policy(const S3RetryPolicy& retry) {
  http::RetryPolicy p;
  // The clamp comes before the cast because a negative count would wrap to a huge unsigned one: a
  // configured single attempt arrives as 0 retries, and -1 also becomes 0. With the default
  // back-off the steps run 100, 200, 400 ms up to 12800 ms and then stay at the 15000 ms cap;
  // equal jitter turns a 400 ms step into a wait of 200 to 400 ms.
  p.max_retries = static_cast<std::uint32_t>(std::max(0, retry.max_retries));
  // Equal jitter: half the exponential step fixed, half random, so many
  // workers hitting one throttled bucket spread out.
  p.backoff = {retry.initial_backoff, retry.max_backoff, 2, http::Jitter::Equal};
  p.transient_statuses = {{429, 429}, {500, 500}, {503, 503}};
  p.every_error_transient = true;
  // Without credentials nothing was sent; asking again at once would not help.
  p.final_error = is_unsigned_request;
  p.log.target = log::kS3RetryTarget;
  p.log.message = "retrying S3 request";
  p.log.attempt_field = "retry";
  p.log.wait_field = "delay_ms";
  p.log.reason_field = "error";
  p.log.reason = [](const http::Request& request, const Result<http::Response>& outcome) {
    return clean_cloud_error_message(Error::other(failure_text(request, outcome)));
  };
  p.cancelled_wait = http::CancelledWait::Throw;
  // Turns the last outcome into the error the caller gets. The order matters: the unsigned case is
  // taken first, since it returns the underlying cause without the "Error performing" text, which
  // would suggest that a request went out.
  p.give_up = [](Result<http::Response> last, const http::Request& request,
                 std::uint32_t retries) -> Result<http::Response> {
    if (!last && is_unsigned_request(last.error())) return *last.error().cause();
    std::string failure = failure_text(request, last);
    if (retries > 0) failure += fmt::format(" (after {} retries)", retries);
    // The kind lets readers tell a missing object from other refusals; async_get and async_list
    // pass it on, while async_put flattens it to Other.
    if (last && last->status == 404) return Error::not_found(std::move(failure));
    // A transport failure keeps its kind (Io, Timeout): callers tell an
    // unreachable store from a refusal by it.
    if (!last && (last.error().kind() == ErrorKind::Io || last.error().kind() == ErrorKind::Timeout)) {
      return Error(last.error().kind(), std::move(failure));
    }
    return Error::other(std::move(failure));
  };
  return p;
}

std::string redact_s3_error_body(std::string body, const Credential* credential) {
  // Cut first, so that the work is bounded whatever a server sends; a secret
  // that the cut splits is caught by its beginning.
  const bool cut_short = body.size() > kMaxErrorBody;
  if (cut_short) body.resize(kMaxErrorBody);
  for (std::string_view element : kEchoedElements) {
    const std::string open = fmt::format("<{}>", element);
    const std::string close = fmt::format("</{}>", element);
    // After an erase the search resumes at the same position, because the text behind the element
    // has moved there; repeated elements are therefore all found.
    for (std::size_t at = body.find(open); at != std::string::npos; at = body.find(open, at)) {
      const std::size_t end = body.find(close, at + open.size());
      // An element without its closing tag, as the cut can leave it, loses everything to the end
      // of the body: "<Code>X</Code><StringToSign>abc" becomes "<Code>X</Code>".
      if (end == std::string::npos) {
        body.erase(at);
        break;
      }
      body.erase(at, end + close.size() - at);
    }
  }
  // With a null credential only the elements above are removed, as there are no values to search
  // for.
  if (credential != nullptr) {
    // A named copy, because the views in the next array must not point into a temporary.
    const std::string token = credential->session_token.value_or("");
    const std::string_view secrets[] = {credential->secret_access_key, token, credential->access_key_id};
    body = redact_echoes(body, secrets, cut_short);
  }
  return body;
}

std::string s3_endpoint(const std::string& region) {
  std::string endpoint;
  if (auto e = aws::env("AWS_ENDPOINT_URL_S3")) {
    endpoint = *e;
  } else if (auto g = aws::env("AWS_ENDPOINT_URL")) {
    endpoint = *g;
  } else {
    endpoint = fmt::format("https://s3.{}.{}", region, aws::kServiceDomain);
  }
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  return endpoint;
}

S3Store::S3Store(S3StoreOptions options) : options_(std::move(options)) {
  // "scheme://authority/prefix": the authority is what the Host header
  // carries and what is signed; a path prefix stays in front of the bucket.
  const std::size_t scheme_end = options_.endpoint.find("://");
  const std::size_t authority_start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  const std::size_t path_start = options_.endpoint.find('/', authority_start);
  host_header_ = options_.endpoint.substr(authority_start, path_start == std::string::npos
                                                                ? std::string::npos
                                                                : path_start - authority_start);
  if (path_start != std::string::npos) path_prefix_ = options_.endpoint.substr(path_start);
  // Default ports are not part of the Host header a client sends.
  const bool https = options_.endpoint.rfind("https://", 0) == 0;
  const std::string default_port = https ? ":443" : ":80";
  if (host_header_.size() > default_port.size() &&
      host_header_.compare(host_header_.size() - default_port.size(), default_port.size(), default_port) == 0) {
    host_header_.resize(host_header_.size() - default_port.size());
  }
  // Signing sits below the retries, so each attempt gets a fresh signing time and freshly asked
  // credentials; the other way round, a late retry would repeat an old signature.
  auto signing = std::make_shared<S3SigningTransport>(
      options_.send, S3SigningOptions{options_.region, host_header_, options_.credentials, options_.clock});
  transport_ = std::make_shared<http::RetryingTransport>(std::move(signing), s3_retry_policy(options_.retry),
                                                         options_.clock);
}

std::string S3Store::describe() const {
  return fmt::format("S3(bucket={}, region={}, endpoint={})", options_.bucket, options_.region,
                     redact_url(options_.endpoint));
}

std::string S3Store::object_url(const ObjectKey& key) const {
  // path_prefix_ is the tail of the endpoint, so cutting off its length leaves scheme and
  // authority. This holds only while both stay as the constructor set them.
  const std::string scheme_authority = options_.endpoint.substr(0, options_.endpoint.size() - path_prefix_.size());
  return scheme_authority + sigv4::uri_encode(path_prefix_ + "/" + options_.bucket + "/" + key.str(), true);
}

boost::asio::awaitable<Result<http::Response>> S3Store::async_signed(std::string method, std::string raw_path,
                                                                     sigv4::HeaderList query, Bytes body) const {
  // Takes raw_path unencoded and encodes it here, so callers must not encode it themselves. A null
  // body is hashed as the empty string. The coroutine uses members of this store, which must
  // outlive the awaitable.
  const std::string scheme_authority = options_.endpoint.substr(0, options_.endpoint.size() - path_prefix_.size());
  http::Request request;
  request.method = std::move(method);
  request.url = scheme_authority + sigv4::uri_encode(raw_path, true);
  // The query is signed in sorted order; sent in the same order it needs no
  // second encoding rule.
  std::sort(query.begin(), query.end());
  for (std::size_t i = 0; i < query.size(); ++i) {
    request.url += i == 0 ? '?' : '&';
    // Unlike in the path, "/" is encoded here: the prefix "runs/a/" is sent as
    // "prefix=runs%2Fa%2F".
    request.url += sigv4::uri_encode(query[i].first, false) + "=" + sigv4::uri_encode(query[i].second, false);
  }
  // Hashed once here rather than by the signer on every attempt.
  request.headers.emplace_back("x-amz-content-sha256", sigv4::sha256_hex(body ? *body : std::string_view()));
  // Moved in only after the hash above has read it; the buffer is shared and const, so retries
  // resend the same bytes.
  request.shared_body = std::move(body);
  co_return co_await transport_->async_send(std::move(request));
}

boost::asio::awaitable<Status> S3Store::async_put(ObjectKey key, Bytes bytes) const {
  auto response = co_await async_signed("PUT", path_prefix_ + "/" + options_.bucket + "/" + key.str(), {},
                                        std::move(bytes));
  // A failed write has always been reported with kind Other; the worker's
  // fatal-error rules read its text.
  if (!response) co_return Error::other(response.error().message());
  co_return Status{};
}

boost::asio::awaitable<Result<Bytes>> S3Store::async_get(ObjectKey key) const {
  auto response = co_await async_signed("GET", path_prefix_ + "/" + options_.bucket + "/" + key.str(), {}, {});
  // Passed on with its kind, so a missing object reaches the caller as NotFound.
  if (!response) co_return std::move(response).error();
  if (response->body.size() > kMaxObjectReadBytes) {
    co_return Error::invalid_data(fmt::format("S3 object {} is larger than {} bytes", key.str(), kMaxObjectReadBytes));
  }
  co_return std::make_shared<const std::string>(std::move(response->body));
}

boost::asio::awaitable<Result<std::vector<ObjectInfo>>> S3Store::async_list(std::string prefix) const {
  // The added "/" limits the match to whole path segments: "runs/a" becomes "runs/a/" and does not
  // list "runs/ab/x". An empty prefix lists the whole bucket.
  if (!prefix.empty()) {
    auto key = ObjectKey::parse(prefix);
    if (!key) co_return std::move(key).error();
    prefix = key->str() + "/";
  }
  std::vector<ObjectInfo> out;
  std::string token;
  for (;;) {
    sigv4::HeaderList query = {{"list-type", "2"}};
    if (!prefix.empty()) query.emplace_back("prefix", prefix);
    if (!token.empty()) query.emplace_back("continuation-token", token);
    auto response = co_await async_signed("GET", path_prefix_ + "/" + options_.bucket, std::move(query), {});
    if (!response) co_return std::move(response).error();
    auto page = parse_list_objects_v2(response->body);
    if (!page) co_return std::move(page).error().context(fmt::format("S3 listing of bucket {}", options_.bucket));
    // Counts the page before unusable keys are filtered out, so dropped entries of the current
    // page weigh in too. Reaching the limit exactly is still allowed.
    if (out.size() + page->objects.size() > kMaxListedObjects) {
      co_return Error::invalid_data(fmt::format("S3 listing of bucket {}: too many objects", options_.bucket));
    }
    for (auto& object : page->objects) {
      // S3 lists keys that no writer here could have made ("a//b"); they are
      // nothing this program reads.
      if (ObjectKey::parse(object.key)) out.push_back(std::move(object));
    }
    if (page->next_token.empty()) break;
    // A server that hands back the token just used would otherwise keep this loop fetching the
    // same page.
    if (page->next_token == token) co_return Error::invalid_data("S3 listing repeats its continuation token");
    token = std::move(page->next_token);
  }
  // Gives callers key order whatever order the server's pages came in.
  std::sort(out.begin(), out.end(), [](const ObjectInfo& a, const ObjectInfo& b) { return a.key < b.key; });
  co_return out;
}

namespace {

// The text of the first <name>...</name> in `xml` from `from`, entities
// unresolved; nullopt when absent.
std::optional<std::string_view> element_text(std::string_view xml, std::string_view name, std::size_t from = 0) {
  // Matches only the bare tag: one with attributes, or "<Size/>", counts as absent. The result is
  // a view into `xml`, which must stay alive while it is used.
  const std::string open = fmt::format("<{}>", name);
  const std::string close = fmt::format("</{}>", name);
  const std::size_t start = xml.find(open, from);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t end = xml.find(close, start + open.size());
  if (end == std::string_view::npos) return std::nullopt;
  return xml.substr(start + open.size(), end - start - open.size());
}

// XML character data: the five predefined entities and numeric references.
std::optional<std::string> xml_unescape(std::string_view text) {
  std::string out;
  // Enough for any input, since each accepted reference is longer than the UTF-8 bytes it stands
  // for.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out.push_back(text[i]);
      continue;
    }
    const std::size_t semi = text.find(';', i);
    // A bare "&" makes the whole text invalid rather than being copied through.
    if (semi == std::string_view::npos) return std::nullopt;
    const std::string_view entity = text.substr(i + 1, semi - i - 1);
    if (entity == "amp") {
      out.push_back('&');
    } else if (entity == "lt") {
      out.push_back('<');
    } else if (entity == "gt") {
      out.push_back('>');
    } else if (entity == "quot") {
      out.push_back('"');
    } else if (entity == "apos") {
      out.push_back('\'');
    } else if (entity.size() >= 2 && entity[0] == '#') {
      // "&#x2F;" leaves the digits "2F", read in base 16 as 47, which is "/".
      const bool hex = entity[1] == 'x';
      const std::string_view digits = entity.substr(hex ? 2 : 1);
      std::uint32_t cp = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
      // Rejects leftover characters ("12z"), overflow, values above the Unicode range and
      // surrogates, which have no valid UTF-8 form.
      if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || cp > 0x10FFFF ||
          (cp >= 0xD800 && cp <= 0xDFFF)) {
        return std::nullopt;
      }
      append_utf8(out, cp);
    } else {
      return std::nullopt;
    }
    // Continues behind the reference without rereading its output, so "&amp;lt;" yields the text
    // "&lt;" and not "<".
    i = semi;
  }
  return out;
}

}  // namespace

Result<S3ListPage> parse_list_objects_v2(std::string_view xml) {
  // The tag is left open in the search because the root element usually carries an xmlns
  // attribute.
  if (xml.find("<ListBucketResult") == std::string_view::npos) {
    return Error::invalid_data("the answer is not a ListBucketResult");
  }
  S3ListPage page;
  std::size_t at = 0;
  for (;;) {
    const std::size_t start = xml.find("<Contents>", at);
    if (start == std::string_view::npos) break;
    const std::size_t end = xml.find("</Contents>", start);
    if (end == std::string_view::npos) return Error::invalid_data("unterminated Contents element");
    // Confining the lookups to this one entry keeps a missing Key or Size from being filled in
    // from the next entry.
    const std::string_view contents = xml.substr(start, end - start);
    const auto key_text = element_text(contents, "Key");
    if (!key_text) return Error::invalid_data("a Contents element without Key");
    auto key = xml_unescape(*key_text);
    if (!key) return Error::invalid_data("a Key with an invalid character reference");
    std::uint64_t size = 0;
    // A missing Size is taken as 0, but one that is present must be a number from first to last
    // character; "12a" or a negative value fails the page.
    if (const auto size_text = element_text(contents, "Size")) {
      const auto [p, ec] = std::from_chars(size_text->data(), size_text->data() + size_text->size(), size);
      if (ec != std::errc() || p != size_text->data() + size_text->size()) {
        return Error::invalid_data("a Contents element with an unreadable Size");
      }
    }
    page.objects.push_back({std::move(*key), size});
    at = end;
  }
  const auto truncated = element_text(xml, "IsTruncated");
  if (truncated && *truncated == "true") {
    const auto token = element_text(xml, "NextContinuationToken");
    // An empty next_token means the listing is complete, so a truncated page without a token has
    // to fail here; otherwise the remaining objects would be left out silently.
    if (!token || token->empty()) return Error::invalid_data("a truncated listing without NextContinuationToken");
    auto unescaped = xml_unescape(*token);
    if (!unescaped) return Error::invalid_data("a continuation token with an invalid character reference");
    page.next_token = std::move(*unescaped);
  }
  return page;
}

}  // namespace dravik
