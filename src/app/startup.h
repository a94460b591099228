// Process entry: argument rules, version line, and the startup sequence that
// ends in the scheduler loop. main() only forwards to run_process.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dravik {

/// The version line, "dravik 0.1.0 (git commit: <40 hex digits>)".
std::string version_line();

/// Runs the whole program; returns the process exit status.
int run_process(int argc, char** argv);

}  // namespace dravik
