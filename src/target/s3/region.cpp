/*
 * Settles the region a bucket's requests are addressed to and signed for. load_s3 awaits the
 * answer before building the store, since it feeds both s3_endpoint and the signing options. A
 * failed lookup is logged at debug level and control falls through to configuration, so callers
 * get a string and no error.
 */
#include "target/s3/region.h"

#include <fmt/format.h>

#include "log/log.h"
#include "target/aws_config.h"
#include "util/text.h"

namespace dravik {
namespace {

constexpr const char* kFallbackRegion = "us-east-1";
constexpr const char* kRegionHeader = "x-amz-bucket-region";

std::optional<std::string> region_header(const http::Response& response) {
  for (const auto& [name, value] : response.headers) {
    if (!ascii_iequals(name, kRegionHeader)) continue;
    if (value.empty()) return std::nullopt;
    for (char c : value) {
      // The value becomes part of the endpoint host, so a space, control or non-ASCII byte rejects
      // it; where char is signed, bytes from 0x80 are negative and fail the first test.
      if (c < 0x21 || c > 0x7E) return std::nullopt;
    }
    return value;
  }
  return std::nullopt;
}

std::string remove_all(std::string text, std::string_view what) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
  return text;
}

}  // namespace

boost::asio::awaitable<std::string> resolve_bucket_region(std::string bucket, std::shared_ptr<http::Transport> send) {
  const std::string suffix = fmt::format(".{}", aws::kServiceDomain);
  if (bucket.size() > suffix.size() && bucket.compare(bucket.size() - suffix.size(), suffix.size(), suffix) == 0) {
    co_return remove_all(bucket.substr(0, bucket.size() - suffix.size()), ".s3");
  }

  http::Request head;
  head.method = "HEAD";
  if (auto override_url = aws::env("AWS_ENDPOINT_URL_S3") ? aws::env("AWS_ENDPOINT_URL_S3") : aws::env("AWS_ENDPOINT_URL")) {
    while (!override_url->empty() && override_url->back() == '/') override_url->pop_back();
    head.url = fmt::format("{}/{}", *override_url, bucket);
  } else {
    head.url = fmt::format("https://{}.s3.{}", bucket, aws::kServiceDomain);
  }
  auto response = co_await send->async_send(std::move(head));
  // An unsigned HEAD of a private bucket is normally answered 403, yet still carries the header,
  // so success is not required.
  if (response && response->status != 404) {
    if (auto region = region_header(*response)) co_return *region;
  }
  DLOG_DEBUG("dravik::target", "bucket region lookup gave no region", log::f("bucket", bucket));
  if (auto configured = aws::configured_region()) co_return *configured;
  co_return kFallbackRegion;
}

}  // namespace dravik
