// Test helpers for the AWS-facing code: a scoped environment with every AWS
// variable cleared (HOME pointed at an empty directory, instance metadata
// off, S3 pointed at loopback) and helpers for scripted answers
// (support/fake_transport.h).
#pragma once

#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "support/fake_transport.h"
#include "support/temp_dir.h"
#include "support/fake_clock.h"

extern char** environ;

namespace dravik::testing {

class ScopedAwsEnv {
 public:
  ScopedAwsEnv() {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      const std::string name = entry.substr(0, entry.find('='));
      if (name.rfind("AWS_", 0) == 0 || name == "HOME") saved_[name] = entry.substr(entry.find('=') + 1);
    }
    for (const auto& [name, value] : saved_) ::unsetenv(name.c_str());
    set("HOME", home_.path());
    set("AWS_EC2_METADATA_DISABLED", "true");
    set("AWS_ENDPOINT_URL_S3", "http://127.0.0.1:9");
  }
  ScopedAwsEnv(const ScopedAwsEnv&) = delete;
  ScopedAwsEnv& operator=(const ScopedAwsEnv&) = delete;
  ~ScopedAwsEnv() {
    for (char** e = environ; *e != nullptr;) {
      std::string entry(*e);
      const std::string name = entry.substr(0, entry.find('='));
      if (name.rfind("AWS_", 0) == 0) {
        ::unsetenv(name.c_str());  // shifts environ; look at the same slot again
      } else {
        ++e;
      }
    }
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  void set(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }
  void unset(const std::string& name) { ::unsetenv(name.c_str()); }
  const std::string& home() const { return home_.path(); }

 private:
  TempDir home_;
  std::map<std::string, std::string> saved_;
};

inline http::Response response(long status, std::string body = "", http::Headers headers = {}) {
  return test::http_response(status, std::move(body), std::move(headers));
}

inline std::optional<std::string> header_of(const http::Request& req, const std::string& name) {
  for (const auto& [n, v] : req.headers) {
    std::string ln = n;
    for (char& c : ln) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ln == name) return v;
  }
  return std::nullopt;
}

/// Virtual time for the credential tests, from 2025-06-01: after the
/// expirations the tests treat as past (2020) and before those they treat as
/// still to come (2030 and later).
inline std::shared_ptr<test::FakeClock> aws_test_clock() {
  using namespace std::chrono;
  return std::make_shared<test::FakeClock>(sys_days{year{2025} / 6 / 1});
}

}  // namespace dravik::testing
