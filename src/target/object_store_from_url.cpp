// Building a run's destination from its target value. Kept apart from the
// store code: this is where the real HTTP clients are wired in.
#include <fmt/format.h>

#include "target/aws_config.h"
#include "target/aws_credentials.h"
#include "target/local/local_store.h"
#include "target/object_store.h"
#include "target/s3/region.h"
#include "target/s3/s3_store.h"
#include "util/private_files.h"
#include "util/url.h"

namespace dravik {
namespace {

// PutObject of one batch: connect quickly or fail over to a retry; a whole
// request gets far longer since a large batch may upload slowly.
constexpr std::chrono::milliseconds kS3ConnectTimeout{5000};
constexpr std::chrono::milliseconds kS3RequestTimeout{30000};

// The key prefix a target URL names: its decoded path without the slashes
// around it. It must itself be a valid key, or every object below it would
// be refused one by one (or, with a "..", land above it).
Result<std::string> root_key_of(const std::string& decoded_path) {
  std::string_view path = decoded_path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return std::string();
  auto key = ObjectKey::parse(path);
  if (!key) return Error::invalid_input(fmt::format("invalid target path: {}", key.error().message()));
  return key->str();
}

boost::asio::awaitable<Result<ObjectStoreClient>> load_s3(Url url, std::string root_url, std::shared_ptr<Clock> clock,
                                                          CredentialWaits waits) {
  if (!url.host() || url.host()->empty()) co_return Error::invalid_input("s3 url must have bucket as host");
  const std::string bucket = *url.host();
  auto root_key = root_key_of(decoded_path(url));
  if (!root_key) co_return std::move(root_key).error();

  // The region lookup uses the client's default settings.
  const std::string region = co_await resolve_bucket_region(bucket, http::curl_transport(http::ClientOptions{}));

  const std::string endpoint = s3_endpoint(region);
  auto endpoint_url = parse_url(endpoint);
  if (!endpoint_url) {
    co_return Error::invalid_input(fmt::format("s3 build: invalid endpoint url {}: {}", redact_url(endpoint),
                                               endpoint_url.error().message()));
  }
  if (endpoint_url->scheme() != "http" && endpoint_url->scheme() != "https") {
    co_return Error::invalid_input(fmt::format("s3 build: endpoint url {} must use http or https", redact_url(endpoint)));
  }

  auto provider = std::make_shared<const AwsCredentialProvider>(clock, waits);
  S3StoreOptions options;
  options.clock = std::move(clock);
  options.bucket = bucket;
  options.region = region;
  options.endpoint = endpoint;
  options.credentials = [provider]() { return provider->get_credential(); };
  http::ClientOptions client_options;
  client_options.connect_timeout = kS3ConnectTimeout;
  client_options.request_timeout = kS3RequestTimeout;
  options.send = http::curl_transport(std::move(client_options));
  // The SDKs' own setting counts the first attempt too.
  if (auto attempts = aws::configured_max_attempts()) options.retry.max_retries = static_cast<int>(*attempts) - 1;
  co_return ObjectStoreClient(std::make_shared<const S3Store>(std::move(options)), std::move(root_url),
                              std::move(*root_key));
}

Result<ObjectStoreClient> load_file(const Url& url, std::string root_url) {
  auto path = file_url_to_path(url);
  if (!path || path->empty()) return Error::invalid_input("invalid file url path");
  auto root_key = root_key_of(*path);
  if (!root_key) return std::move(root_key).error();
  if (Status s = create_dir_all(*path); !s) {
    return Error(ErrorKind::Io, fmt::format("local store: create_dir_all: {}", s.error().message()));
  }
  return ObjectStoreClient(std::make_shared<const LocalStore>("/"), std::move(root_url), std::move(*root_key));
}

class UrlObjectStoreFactory final : public ObjectStoreFactory {
 public:
  UrlObjectStoreFactory(std::shared_ptr<Clock> clock, CredentialWaits waits) : clock_(std::move(clock)), waits_(waits) {}
  boost::asio::awaitable<Result<ObjectStoreClient>> async_open(std::string target_value) const override {
    return ObjectStoreClient::from_url(std::move(target_value), clock_, waits_);
  }

 private:
  std::shared_ptr<Clock> clock_;
  CredentialWaits waits_;
};

}  // namespace

std::shared_ptr<const ObjectStoreFactory> url_object_store_factory(std::shared_ptr<Clock> clock,
                                                                   CredentialWaits waits) {
  return std::make_shared<const UrlObjectStoreFactory>(std::move(clock), waits);
}

boost::asio::awaitable<Result<ObjectStoreClient>> ObjectStoreClient::from_url(std::string value,
                                                                             std::shared_ptr<Clock> clock,
                                                                             CredentialWaits waits) {
  const std::string target = target_url_of(value);
  auto url = parse_url(target);
  if (!url) co_return Error::invalid_input(fmt::format("invalid target url: {}", url.error().message()));
  // The root's path is the whole of what it names: a query or fragment would
  // be dropped from every key without a word.
  if (url->query() || url->fragment()) co_return Error::invalid_input("invalid target url: a query or fragment is not allowed");
  if (url->scheme() == "s3") {
    auto client = co_await load_s3(*url, target, std::move(clock), waits);
    if (!client) co_return client.error().context(fmt::format("s3 target: {}", client.error().message()));
    co_return client;
  }
  if (url->scheme() == "file") {
    auto client = load_file(*url, target);
    if (!client) co_return client.error().context(fmt::format("file target: {}", client.error().message()));
    co_return client;
  }
  co_return Error::invalid_input(fmt::format("unsupported target scheme: {}", url->scheme()));
}

}  // namespace dravik
