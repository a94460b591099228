// Reading a whole small file (configuration, tokens, caches) whose content
// may be hostile: its size is bounded before anything is kept.
#pragma once

#include <cstddef>
#include <string>

#include "util/error.h"

namespace dravik {

/// The whole file at `path`. Errors: kind NotFound when it does not exist,
/// InvalidData when it holds more than `max_bytes`, Io otherwise. The texts
/// name neither the path nor any of the content.
Result<std::string> read_small_file(const std::string& path, std::size_t max_bytes);

}  // namespace dravik
