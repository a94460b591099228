// Fuzzes the configuration loader with arbitrary documents. A document that
// loads also gets its templates compiled, as startup does next.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/config.h"
#include "no_wait_clock.h"
#include "template/engine.h"

namespace {

const dravik::Secrets& fixed_secrets() {
  static const dravik::Secrets secrets = [] {
    dravik::Secrets s;
    s.insert("prod-reader", dravik::Secret{"backup_reader", "change-me"});
    return s;
  }();
  return secrets;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto config = dravik::Config::from_yaml_text(std::string(reinterpret_cast<const char*>(data), size), fixed_secrets());
  if (!config) return 0;
  (void)dravik::build_template_engine(*config, dravik::fuzz::no_wait_clock());
  return 0;
}
