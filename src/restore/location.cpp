/*
 * Resolves a location string to a store and a key prefix within it. Text without "://" and file
 * URLs both end in open_directory, while an s3 URL gives a client for its bucket and a prefix from
 * its path. In either case the prefix has no leading slash, and an empty one means the whole
 * store.
 */
#include "restore/location.h"

#include <filesystem>

#include <fmt/format.h>

#include "target/local/local_store.h"
#include "util/url.h"

namespace dravik {
namespace {

// The store is rooted at "/", so the prefix carries the full path: "/var/backups" becomes
// "var/backups", and "/" itself becomes "".
Result<BackupLocation> open_directory(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // canonical fails unless the path exists, and resolves links and "..", so the prefix holds
  // neither. Whatever the cause of the failure, it is told as NotFound.
  const fs::path dir = fs::canonical(fs::absolute(path, ec), ec);
  if (ec) return Error(ErrorKind::NotFound, fmt::format("cannot open {}: {}", path, ec.message()));
  if (!fs::is_directory(dir, ec)) return Error::invalid_input(fmt::format("{} is not a directory", path));
  std::string prefix = dir.string();
  while (!prefix.empty() && prefix.front() == '/') prefix.erase(0, 1);
  return BackupLocation{std::make_shared<const LocalStore>("/"), prefix};
}

}  // namespace

// `location` is taken by value so that the coroutine owns it across its suspension.
boost::asio::awaitable<Result<BackupLocation>> open_backup_location(std::string location,
                                                                   std::shared_ptr<Clock> clock,
                                                                   CredentialWaits waits) {
  const std::size_t scheme_end = location.find("://");
  if (scheme_end == std::string::npos) co_return open_directory(location);

  auto url = parse_url(location);
  if (!url) co_return Error::invalid_input(fmt::format("invalid location {}: {}", location, url.error().message()));
  if (url->scheme() == "file") {
    auto path = file_url_to_path(*url);
    if (!path || path->empty()) co_return Error::invalid_input(fmt::format("invalid file url {}", location));
    co_return open_directory(*path);
  }
  if (url->scheme() != "s3") co_return Error::invalid_input(fmt::format("unsupported location scheme: {}", url->scheme()));
  if (!url->host() || url->host()->empty()) co_return Error::invalid_input("an s3 location names its bucket as host");
  // Refused rather than dropped, since the prefix is taken from the path alone.
  if (url->query() || url->fragment()) {
    co_return Error::invalid_input("an s3 location has no query or fragment");
  }
  auto client = co_await ObjectStoreClient::from_url("s3://" + *url->host(), std::move(clock), waits);
  if (!client) co_return std::move(client).error();
  // The key prefix is the path as written in the URL, the form the worker
  // joins its object names to.
  std::string prefix = url->path();
  while (!prefix.empty() && prefix.front() == '/') prefix.erase(0, 1);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  if (!prefix.empty()) {
    auto key = ObjectKey::parse(prefix);
    if (!key) co_return Error::invalid_input(fmt::format("invalid s3 prefix: {}", key.error().message()));
  }
  co_return BackupLocation{client->shared_store(), prefix};
}

}  // namespace dravik
