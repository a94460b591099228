// Reading a whole small file (configuration, tokens, caches) whose content
// may be hostile: its size is bounded before anything is kept.
#pragma once

#include <cstddef>
#include <string>

#include "util/error.h"

namespace dravik {

/// The whole file at `path`, opened without blocking: a FIFO, socket or
/// device in its place is refused at once, never waited on. Errors: kind
/// NotFound when it does not exist, InvalidData when it is not a regular file
/// ("not a regular file") or holds more than `max_bytes` ("the file is larger
/// than N bytes"), Io otherwise (with the system's text as cause). The texts
/// name neither the path nor any of the content.
Result<std::string> read_small_file(const std::string& path, std::size_t max_bytes);

}  // namespace dravik
