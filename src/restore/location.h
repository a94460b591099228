// The backup location a reader is pointed at: a local directory, a file://
// URL or s3://bucket/prefix, opened as a store and a key prefix.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "target/object_store.h"
#include "util/clock.h"
#include "util/error.h"

namespace dravik {

struct BackupLocation {
  std::shared_ptr<const ObjectStore> store;
  std::string prefix;  ///< the folder within the store ("" for all of it)
};

/// Opens `location`. S3 uses the worker's AWS settings: endpoint overrides,
/// the bucket's region lookup, the credential chain and the request retry
/// count, and takes its time from `clock`. Its readers are the operator's
/// tools, so by default a chain that finds no credentials fails the first
/// request at once ("no AWS credentials: tried ..."), without the worker's
/// waits.
/// Errors: InvalidInput for an unusable location ("unsupported location
/// scheme: ftp"); NotFound for a local directory that does not exist.
/// Nothing is created.
boost::asio::awaitable<Result<BackupLocation>> open_backup_location(
    std::string location, std::shared_ptr<Clock> clock, CredentialWaits waits = CredentialWaits::FailFast);

}  // namespace dravik
