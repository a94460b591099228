// Captures the log lines written while it is alive ("LEVEL target: message
// field=value", without time or colours). The first capture of a process
// installs the "trace" filter; the filter is installed once per process, as
// the program does.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace dravik::testing {

class LogCapture {
 public:
  LogCapture() {
    static const bool installed = (log::init_with("trace"), true);
    (void)installed;
    log::set_line_sink_for_testing([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { log::set_line_sink_for_testing(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool contains(std::string_view line) const {
    std::lock_guard lock(mutex_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace dravik::testing
