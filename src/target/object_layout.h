// Where a database's objects live in a destination:
//
//   <the base the resolver gives the database>/<encoded database name>/<file>
//
// Batch objects and summaries are both named here, so the worker that writes
// a batch and the collector that writes its summary agree on the folder.
#pragma once

#include <string>
#include <string_view>

#include "target/object_store.h"
#include "template/engine.h"
#include "util/error.h"

namespace dravik {

/// The key of `file_name` in `database_name`'s folder:
/// destination.key_under_base(resolver(name), <encoded name> + "/" + file_name).
/// Fails (InvalidInput) for a name that cannot be stored ("", ".", "..") and
/// for any key that would not stay below the destination's root.
Result<ObjectKey> database_object_key(const std::string& database_name, std::string_view file_name,
                                      const ObjectStoreClient& destination, const TargetBaseResolver& resolver);

}  // namespace dravik
