// Fuzzes the secrets file reader with arbitrary documents.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)dravik::load_secrets_text(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
