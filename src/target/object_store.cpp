/*
 * Validates object keys, builds them below a target's root, and supplies the answers of stores
 * that cannot list, read or lock. Keys from plain paths and from rendered bases both end in
 * ObjectKey::parse, which refuses dot segments instead of resolving them.
 */
#include "target/object_store.h"

#include <fmt/format.h>

#include "util/text.h"

namespace dravik {
namespace {

Error key_error(std::string_view key, std::string_view fault) {
  return Error::invalid_input(fmt::format("invalid object key \"{}\": {}", printable(key), fault));
}

}  // namespace

Result<ObjectKey> ObjectKey::parse(std::string_view path) {
  // One slash is dropped at each end: "/a/b/" becomes "a/b", while "//a" keeps "/a" and fails on
  // its empty first segment. "" and "/" fail the same way.
  std::string_view key = path;
  if (!key.empty() && key.front() == '/') key.remove_prefix(1);
  if (!key.empty() && key.back() == '/') key.remove_suffix(1);

  for (char c : key) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and be refused as control
    // characters.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return key_error(path, "contains an ASCII control character");
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t end = key.find('/', start);
    const std::string_view segment = key.substr(start, end == std::string_view::npos ? key.size() - start : end - start);
    if (segment.empty()) return key_error(path, "contains an empty segment");
    if (segment == "." || segment == "..") return key_error(path, fmt::format("contains a \"{}\" segment", segment));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return ObjectKey(std::string(key));
}

boost::asio::awaitable<Result<std::vector<ObjectInfo>>> ObjectStore::async_list(std::string prefix) const {
  co_return Error::other(fmt::format("{} cannot list objects", describe()));
}

boost::asio::awaitable<Result<Bytes>> ObjectStore::async_get(ObjectKey key) const {
  co_return Error::other(fmt::format("{} cannot read objects", describe()));
}

Result<std::optional<FolderLock>> ObjectStore::try_lock_folder(const ObjectKey&) const {
  // An engaged optional around a null lock means success; nullopt would say another run holds the
  // folder.
  return std::optional<FolderLock>(FolderLock());
}

boost::asio::awaitable<Status> ObjectStoreClient::put(ObjectKey key, Bytes bytes) const {
  co_return co_await store_->async_put(std::move(key), std::move(bytes));
}

boost::asio::awaitable<Status> ObjectStoreClient::put(std::string path, Bytes bytes) const {
  auto key = ObjectKey::parse(path);
  if (!key) co_return std::move(key).error();
  co_return co_await store_->async_put(std::move(*key), std::move(bytes));
}

Result<ObjectKey> ObjectStoreClient::key_under_base(std::string_view base, std::string_view relative) const {
  std::string key = root_key_;
  if (!base.empty() && base != ".") {
    std::string_view below = base;
    if (!root_url_.empty()) {
      // The base is rendered from the same text as the root, so it starts
      // with it unless the template itself is odd; what follows is never
      // read as URL syntax, which keeps rendered names from resolving "..".
      if (!below.starts_with(root_url_)) return Error::invalid_input("target base does not begin with the target url");
      below.remove_prefix(root_url_.size());
      if (root_key_.empty() && !below.empty() && below.front() != '/') {
        return Error::invalid_input("target base continues the target's bucket or host name");
      }
    }
    key.append(below);
  }
  // A remainder "/jobs" with no root key gives "/jobs/" plus `relative`, and parse drops the
  // leading slash. A base ending in "/" makes an empty segment and fails.
  if (!key.empty()) key.push_back('/');
  key.append(relative);
  return ObjectKey::parse(key);
}

std::string target_url_of(std::string_view value) {
  std::string_view url = value.substr(0, value.find("{{"));
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

}  // namespace dravik
