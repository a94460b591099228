// Backup destinations: an object store interface, its object keys and the
// shared client handle a run writes through.
//
// ObjectStoreClient is built once per run from the job's target value and
// then shared by every worker and the status collector: it is an immutable
// handle over one store, cheap to copy, and safe to use from many coroutines
// at once. Every store implementation must allow concurrent `async_put`,
// `async_list` and `async_get` calls.
//
//   auto client = co_await ObjectStoreClient::from_url("s3://backups/{{ job }}");
//   if (!client) return client.error();
//   auto key = ObjectKey::parse("backups/orders/data-000001.json.gz");
//   Status s = co_await client->put(*key, bytes);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "target/credential_waits.h"
#include "util/clock.h"
#include "util/error.h"

namespace dravik {

/// A shared, immutable byte buffer (an object's content); copies share the
/// storage.
using Bytes = std::shared_ptr<const std::string>;

/// A key that satisfies the object-key rules: segments separated by "/", no
/// empty segment, no "." or ".." segment, no ASCII control character, no
/// leading or trailing "/".
class ObjectKey {
 public:
  /// Drops one leading and one trailing "/" from `path`, then checks the
  /// rules. Fails with kind InvalidInput naming the fault.
  static Result<ObjectKey> parse(std::string_view path);

  const std::string& str() const noexcept { return key_; }
  bool operator==(const ObjectKey&) const = default;

 private:
  explicit ObjectKey(std::string key) : key_(std::move(key)) {}
  std::string key_;
};

/// One entry of a listing.
struct ObjectInfo {
  std::string key;
  std::uint64_t size = 0;
  bool operator==(const ObjectInfo&) const = default;
};

/// Objects above this size are refused by `async_get` rather than read into
/// memory: a batch object holds one `_bulk_get` answer, and answers above
/// the HTTP client's body limit (1 GiB) are never stored.
inline constexpr std::uint64_t kMaxObjectReadBytes = std::uint64_t{1} << 30;
/// A listing that would hold more keys than this fails instead of growing
/// without bound.
inline constexpr std::size_t kMaxListedObjects = 20'000'000;

/// A run's hold on a database folder: the folder is the run's to write until
/// the last copy is dropped. Empty for stores that do not lock.
using FolderLock = std::shared_ptr<const void>;

/// One object store. Implementations are immutable after construction and
/// safe for concurrent calls.
class ObjectStore {
 public:
  ObjectStore() = default;
  ObjectStore(const ObjectStore&) = delete;
  ObjectStore& operator=(const ObjectStore&) = delete;
  virtual ~ObjectStore() = default;

  /// Arguments are taken by value: the coroutine owns them while suspended.
  /// Writes `bytes` as the whole content of `key`, replacing any object of
  /// that key. On failure the previous object (if any) is still intact and
  /// no partial object is visible. Idempotent: writing the same bytes again
  /// gives the same object.
  virtual boost::asio::awaitable<Status> async_put(ObjectKey key, Bytes bytes) const = 0;

  /// Every object below the folder `prefix` (a key, or "" for the whole
  /// store), at any depth, sorted by key bytes. A prefix that names nothing
  /// gives an empty list. Errors: the store's access or network error;
  /// InvalidData when more than kMaxListedObjects objects match or the store
  /// answers in a form it cannot read. The default refuses (kind Other):
  /// stores that are only written to need not list.
  virtual boost::asio::awaitable<Result<std::vector<ObjectInfo>>> async_list(std::string prefix) const;

  /// The whole content of `key`. Errors: NotFound when there is no such
  /// object; InvalidData when it is larger than kMaxObjectReadBytes; the
  /// store's access or network error otherwise. The default refuses (kind
  /// Other).
  virtual boost::asio::awaitable<Result<Bytes>> async_get(ObjectKey key) const;

  /// Takes the folder `folder` (a key) for the caller, so that no other run,
  /// in this process or another, writes into it while the lock is held.
  /// Does not wait: nullopt when another run holds it. Errors: the store's
  /// access error when the lock cannot be taken at all. The default holds
  /// nothing and always succeeds: stores that cannot lock leave mixes to
  /// their readers to detect.
  virtual Result<std::optional<FolderLock>> try_lock_folder(const ObjectKey& folder) const;

  /// A short description without secrets ("LocalFileSystem(/)", "S3(bucket=b, region=r)").
  virtual std::string describe() const = 0;
};

/// The run's backup destination: a shared handle to one store, and the root
/// below which the run's objects must stay.
class ObjectStoreClient {
 public:
  /// A client over the whole of `store` with no target URL: a base given to
  /// key_under_base is taken as a key path (tests, tools that pick keys).
  explicit ObjectStoreClient(std::shared_ptr<const ObjectStore> store) : store_(std::move(store)) {}
  /// A client for a target: `root_url` is the target's URL text (see
  /// target_url_of) and `root_key` the key prefix it names in `store`, without
  /// leading or trailing "/" ("" for the whole store).
  ObjectStoreClient(std::shared_ptr<const ObjectStore> store, std::string root_url, std::string root_key)
      : store_(std::move(store)), root_url_(std::move(root_url)), root_key_(std::move(root_key)) {}

  /// Builds the store named by a job's target value: the part before the
  /// first "{{" with every trailing "/" removed is parsed as an absolute
  /// URL; scheme "s3" gives an S3 store for the bucket named by the host (its
  /// region is looked up, see s3/region.h), scheme "file" a local store
  /// rooted at "/" after creating the URL's directory (0750). The root key is
  /// the URL's path with its percent-escapes decoded, so "file:///srv/my%20b"
  /// and "file:///srv/my b" both write below "/srv/my b". An S3 store and
  /// its credentials take their time from `clock` and wait for credentials
  /// as `waits` says. Error texts:
  /// "invalid target url: {}", "unsupported target scheme: {}",
  /// "s3 target: {}", "file target: {}".
  static boost::asio::awaitable<Result<ObjectStoreClient>> from_url(
      std::string value, std::shared_ptr<Clock> clock = system_clock(),
      CredentialWaits waits = CredentialWaits::Retry);

  /// The key of `relative` (such as "orders/summary.yaml") below `base`, a
  /// target base resolver's answer for the database:
  /// - "" or ".": directly below the root key;
  /// - otherwise `base` must begin with the root URL, and the rest of it is
  ///   appended to the root key as written (it is rendered text, not a URL:
  ///   no escape is decoded and no "." or ".." is resolved).
  /// The whole key is then checked by ObjectKey::parse, so a ".", ".." or
  /// empty segment anywhere fails instead of leaving the root. Errors (kind
  /// InvalidInput): "target base does not begin with the target url", text
  /// glued to a bucket or host, or the key rules' fault.
  ///
  ///   auto key = client.key_under_base(resolver(db), *database_path_segment(db) + "/summary.yaml");
  Result<ObjectKey> key_under_base(std::string_view base, std::string_view relative) const;

  /// Writes `bytes` as the whole content of `key`; returns the store's error.
  boost::asio::awaitable<Status> put(ObjectKey key, Bytes bytes) const;
  /// As above after ObjectKey::parse(path); a key breaking the rules fails
  /// with kind InvalidInput and nothing is written.
  boost::asio::awaitable<Status> put(std::string path, Bytes bytes) const;

  /// The store's try_lock_folder.
  Result<std::optional<FolderLock>> try_lock_folder(const ObjectKey& folder) const {
    return store_->try_lock_folder(folder);
  }

  /// The key prefix of the target's root ("" for the whole store).
  const std::string& root_key() const noexcept { return root_key_; }
  const ObjectStore& store() const noexcept { return *store_; }
  std::shared_ptr<const ObjectStore> shared_store() const noexcept { return store_; }
  /// The same root over another store (a wrapper of this one).
  ObjectStoreClient with_store(std::shared_ptr<const ObjectStore> store) const {
    return ObjectStoreClient(std::move(store), root_url_, root_key_);
  }

 private:
  std::shared_ptr<const ObjectStore> store_;
  std::string root_url_;
  std::string root_key_;
};

/// The part of a target value that names the store: everything before the
/// first "{{" with every trailing "/" removed.
std::string target_url_of(std::string_view value);

/// Opens the destination a job's target value names, once per run. The
/// program's factory builds real S3 and local stores (from_url); a test hands
/// a task one that serves an in-memory store instead. Implementations are
/// immutable and safe for concurrent calls.
class ObjectStoreFactory {
 public:
  ObjectStoreFactory() = default;
  ObjectStoreFactory(const ObjectStoreFactory&) = delete;
  ObjectStoreFactory& operator=(const ObjectStoreFactory&) = delete;
  virtual ~ObjectStoreFactory() = default;

  /// The client for `target_value` (the target's configured value, template
  /// text included), or the error that keeps the run from starting.
  virtual boost::asio::awaitable<Result<ObjectStoreClient>> async_open(std::string target_value) const = 0;
};

/// The program's factory: ObjectStoreClient::from_url with `clock` and `waits`.
std::shared_ptr<const ObjectStoreFactory> url_object_store_factory(std::shared_ptr<Clock> clock,
                                                                   CredentialWaits waits = CredentialWaits::Retry);

}  // namespace dravik
