// Option profiles for tests that talk to a loopback server: short
// time-outs and no retries, so a fault shows at once.
#pragma once

#include "config/config.h"

namespace dravik::test {

inline OptionProfile no_retries() {
  OptionProfile o;
  o.connect_timeout = 2000;
  o.request_timeout = 2000;
  o.retry_attempts = 0;
  return o;
}

}  // namespace dravik::test
