// Placeholder until the configuration loader lands; removed with it.
#include "config/config.h"

namespace dravik {

Result<Secrets> load_secrets_file(const std::string&) { return Error::internal("secrets loader not built yet"); }
Result<Config> Config::from_yaml_file(const std::string&, const Secrets&) {
  return Error::internal("configuration loader not built yet");
}

}  // namespace dravik
