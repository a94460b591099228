/*
 * Builds an object key by encoding the database name as one path segment and letting the
 * destination place it, with the file name, under the resolver's base.
 */
#include "target/object_layout.h"

#include "util/percent.h"

namespace dravik {

Result<ObjectKey> database_object_key(const std::string& database_name, std::string_view file_name,
                                      const ObjectStoreClient& destination, const TargetBaseResolver& resolver) {
  const auto segment = database_path_segment(database_name);
  // Checked first, so the resolver is not called for such a name.
  if (!segment) return Error::invalid_input(kUnstorableDatabaseName);
  return destination.key_under_base(resolver(database_name), *segment + "/" + std::string(file_name));
}

}  // namespace dravik
