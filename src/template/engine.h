// The template engine: named templates compiled once at startup and rendered
// over generic values (nlohmann::json) for target paths and selector patterns.
//
// After build() the engine is immutable and shared by reference count; any
// number of threads render through it at once without locking.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "util/error.h"

namespace dravik {

class TemplateEngine;
using SharedTemplateEngine = std::shared_ptr<const TemplateEngine>;

class TemplateEngine {
 public:
  virtual ~TemplateEngine() = default;
  /// Renders the template registered under `name` with `context` (an object).
  /// A failure is an Error whose message names what failed; engine details
  /// may follow as causes.
  virtual Result<std::string> render(std::string_view name, const nlohmann::json& context) const = 0;
};

/// Compiles macros, every db selector pattern ("db_selector/<sel>/<i>") and
/// every target value ("target/<name>"). The error is the startup text.
Result<SharedTemplateEngine> build_template_engine(const Config& config);

/// The error's own text followed by each cause, joined with ". ".
std::string format_template_error(const Error& error);

/// The base context of a run: `job`, `cluster`, `target`.
nlohmann::json prepare_template_context(const std::string& job_name, const Config& config);

/// Maps a database name to the base path of its objects ("" or "." mean the
/// destination's root). Shared read-only by a run's workers and status collector.
using TargetBaseResolver = std::function<std::string(const std::string& database_name)>;

TargetBaseResolver create_target_base_resolver(std::string target_name, SharedTemplateEngine engine,
                                               nlohmann::json base_context);

}  // namespace dravik
