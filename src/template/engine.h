// The template engine: named templates compiled once at startup and rendered
// over generic values (nlohmann::json) for target paths and selector patterns.
//
// Templates registered by the program:
//   "target/<target>"              macro prelude + the target's value
//   "db_selector/<selector>/<i>"   macro prelude + pattern i of the selector
// The macro prelude holds one `{% set <macro> = ... %}` per configured macro,
// so every render evaluates the macros afresh (now() is the time of the render).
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
#include "util/clock.h"
#include "util/error.h"

namespace dravik {

class TemplateEngine;
class ExpressionTemplateEngine;
using SharedTemplateEngine = std::shared_ptr<const TemplateEngine>;

class TemplateEngine {
 public:
  virtual ~TemplateEngine() = default;
  /// Renders the template registered under `name` with `context` (an object).
  /// A failure is an Error whose message names what failed; engine details
  /// may follow as causes.
  virtual Result<std::string> render(std::string_view name, const nlohmann::json& context) const = 0;
  /// Renders with the variables of `overlay` (an object) in front of those of
  /// `context`, as if rendering a merged copy. The default merges a copy; the
  /// program's engine reads both in place, which keeps per-database renders
  /// cheap (the base context is never copied).
  virtual Result<std::string> render_layered(std::string_view name, const nlohmann::json& context,
                                             const nlohmann::json& overlay) const;
};

/// Builds the program's engine: macro statements checked one by one, then
/// templates compiled with the macro prelude in front.
///
///   auto builder = TemplateEngineBuilder::from_macros(config.macros, clock);
///   if (!builder) ...;
///   if (auto s = builder->add_raw_template("target/x", "{{ job.name }}"); !s) ...;
///   SharedTemplateEngine engine = std::move(*builder).build();
class TemplateEngineBuilder {
 public:
  /// An engine with the program's functions and filters and a prelude made
  /// of every macro's statement; the error of the first macro statement that
  /// does not compile (under the name "macro/<name>") otherwise. now() and
  /// the other readings of the time ask `clock`.
  static Result<TemplateEngineBuilder> from_macros(const NamedHashMap<Macros>& macros, std::shared_ptr<Clock> clock);

  /// Compiles the prelude followed by `content` under `name`.
  Status add_raw_template(const std::string& name, std::string_view content);

  const std::string& prelude() const noexcept { return prelude_; }

  /// The engine, ready for sharing; the builder is spent.
  SharedTemplateEngine build() &&;

 private:
  TemplateEngineBuilder(std::shared_ptr<ExpressionTemplateEngine> engine, std::string prelude);
  std::shared_ptr<ExpressionTemplateEngine> engine_;
  std::string prelude_;
};

/// White space trimmed from both ends, then line breaks trimmed from both ends.
std::string normalize_value(std::string_view text);

/// The set statement of one macro: "{% set <name> = <value> %}", where a value
/// written as "{{ ... }}" loses its outer braces.
std::string macro_statement(std::string_view name, std::string_view value);

/// Compiles macros, every db selector pattern ("db_selector/<sel>/<i>") and
/// every target value ("target/<name>"), with `clock` as the time of now().
/// The error is the startup text.
Result<SharedTemplateEngine> build_template_engine(const Config& config, std::shared_ptr<Clock> clock);

/// The error's own text followed by each cause, joined with ". ".
std::string format_template_error(const Error& error);

/// The base context of a run: `job`, `cluster`, `target` (their serialised
/// forms). A target missing from the configuration is null, so templates
/// using it fail to render instead of the program failing.
nlohmann::json prepare_template_context(const JobEntries& job);

/// Maps a database name to the base path of its objects ("" or "." mean the
/// destination's root). Shared read-only by a run's workers and status collector.
using TargetBaseResolver = std::function<std::string(const std::string& database_name)>;

/// Renders "target/<target_name>" with `base_context` plus `database: {name}`,
/// without the trailing "/" characters. `name` is the percent-encoded
/// database name (util/percent.h), so a name never acts as path syntax. A failed render is logged as a
/// warning (target "workers") and gives ".".
TargetBaseResolver create_target_base_resolver(std::string target_name, SharedTemplateEngine engine,
                                               nlohmann::json base_context);

/// `resolver` asked once per database: every later call for the same name
/// gives the first answer. A run's objects and summary of one database then
/// share one folder even when the template holds the time (`now()`) and the
/// run crosses a boundary of it, such as midnight. Safe for concurrent calls.
TargetBaseResolver resolve_once_per_database(TargetBaseResolver resolver);

}  // namespace dravik
