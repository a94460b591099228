/*
 * Compiles the configured macros, selector patterns and target values into one shared engine, then
 * uses it to turn database names into base paths. build_template_engine drives the first half: the
 * macros become a prelude, which has to exist before the templates because its text is put in
 * front of each of them. The first compile error ends the build. create_target_base_resolver
 * covers the second half, where a failed render gives a fallback path instead of an error, and
 * resolve_once_per_database can wrap its result to keep the answers stable.
 */
#include "template/engine.h"

#include <mutex>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "log/log.h"
#include "template/expression_engine.h"
#include "template/functions.h"
#include "template/support.h"
#include "util/percent.h"

namespace dravik {

using json = nlohmann::json;

// The merge is shallow: an overlay key replaces the whole value in the context. With {"database":
// {"a": 1}} below {"database": {"name": "x"}}, only name is left under database. A context that is
// not an object counts as empty.
Result<std::string> TemplateEngine::render_layered(std::string_view name, const json& context, const json& overlay) const {
  json merged = context.is_object() ? context : json::object();
  if (overlay.is_object()) {
    for (const auto& [key, value] : overlay.items()) merged[key] = value;
  }
  return render(name, merged);
}

std::string format_template_error(const Error& error) { return error.chain_text(". "); }

std::string normalize_value(std::string_view text) {
  return std::string(tmpl::trim_line_breaks(tmpl::trim_unicode_space(text)));
}

// A macro value is an expression, with or without outer braces: for a macro x, both now() and {{
// now() }} bind x to the same call. The format string doubles its own braces because fmt prints {{
// as a single one.
std::string macro_statement(std::string_view name, std::string_view value) {
  const std::string v = normalize_value(value);
  std::string_view body = v;
  if (body.size() >= 2 && body.starts_with("{{") && body.ends_with("}}")) {
    // Only the first "{{" (at the start) and the final "}}" are rewritten;
    // inner braces stay, so a value with several blocks does not compile.
    body.remove_prefix(2);
    body.remove_suffix(2);
  }
  return fmt::format("{{% set {} = {} %}}", name, body);
}

namespace {

// The order matters: the constructor registers the standard library first, so the program's now()
// replaces the standard one.
std::shared_ptr<ExpressionTemplateEngine> program_engine(const std::shared_ptr<Clock>& clock) {
  auto engine = std::make_shared<ExpressionTemplateEngine>(clock);
  register_functions_and_filters(*engine, clock);
  return engine;
}

}  // namespace

TemplateEngineBuilder::TemplateEngineBuilder(std::shared_ptr<ExpressionTemplateEngine> engine, std::string prelude)
    : engine_(std::move(engine)), prelude_(std::move(prelude)) {}

Result<TemplateEngineBuilder> TemplateEngineBuilder::from_macros(const NamedHashMap<Macros>& macros,
                                                                 std::shared_ptr<Clock> clock) {
  std::string prelude;
  for (const auto& [name, macro] : macros) {
    std::string statement = macro_statement(name, macro.value);
    // Each statement is checked alone, in an engine thrown away afterwards,
    // so the error names the macro rather than a template it was put in.
    auto scratch = program_engine(clock);
    if (auto status = scratch->add_template("macro/" + name, statement); !status) return std::move(status).error();
    // Joined without a separator, since text between the tags would be printed at the start of
    // every rendered path and pattern.
    prelude.append(statement);
  }
  return TemplateEngineBuilder(program_engine(clock), std::string(tmpl::trim_line_breaks(prelude)));
}

// Fault positions count from the start of the prelude: after a one-line prelude of 20 characters,
// a fault at column 3 of the first content line is reported at column 23.
Status TemplateEngineBuilder::add_raw_template(const std::string& name, std::string_view content) {
  std::string source;
  source.reserve(prelude_.size() + content.size());
  source.append(prelude_).append(content);
  return engine_->add_template(name, source);
}

// Leaves engine_ null, so add_raw_template must not be called afterwards.
SharedTemplateEngine TemplateEngineBuilder::build() && {
  prelude_.clear();
  return std::move(engine_);
}

Result<SharedTemplateEngine> build_template_engine(const Config& config, std::shared_ptr<Clock> clock) {
  NamedHashMap<Macros> macros = config.macros;
  auto builder = TemplateEngineBuilder::from_macros(macros, std::move(clock));
  if (!builder) return Error::invalid_input("template engine: " + format_template_error(builder.error()));
  const auto add = [&](const std::string& name, std::string_view content) -> Status {
    if (auto status = builder->add_raw_template(name, content); !status) {
      return Error::invalid_input(fmt::format("template engine template {}: {}", name, format_template_error(status.error())));
    }
    return {};
  };
  for (const auto& [selector_name, selector] : config.db_selectors) {
    for (std::size_t i = 0; i < selector.regex.size(); ++i) {
      if (auto s = add(fmt::format("db_selector/{}/{}", selector_name, i), selector.regex[i]); !s) return std::move(s).error();
    }
  }
  for (const auto& [target_name, target] : config.targets) {
    if (auto s = add("target/" + target_name, target.value); !s) return std::move(s).error();
  }
  return std::move(*builder).build();
}

namespace {

// What a resolver holds: immutable, shared by every copy of the function.
struct ResolverState {
  std::string template_name;
  SharedTemplateEngine engine;
  json base_context;
};

}  // namespace

TargetBaseResolver resolve_once_per_database(TargetBaseResolver resolver) {
  struct Memo {
    std::mutex mutex;
    std::unordered_map<std::string, std::string> bases;  // guarded by mutex
  };
  // Held by pointer because std::function copies its callable: copies of the returned function
  // then share one memo, and a mutex could not be copied at all. Whatever the resolver answers is
  // kept, a fallback path included.
  auto memo = std::make_shared<Memo>();
  return [resolver = std::move(resolver), memo](const std::string& database_name) -> std::string {
    {
      std::lock_guard lock(memo->mutex);
      if (auto it = memo->bases.find(database_name); it != memo->bases.end()) return it->second;
    }
    // Rendered outside the lock; of two first renderings at once the first stored wins.
    std::string base = resolver(database_name);
    // If two threads render the same name on either side of midnight, try_emplace keeps the path
    // stored first and both return it.
    std::lock_guard lock(memo->mutex);
    return memo->bases.try_emplace(database_name, std::move(base)).first->second;
  };
}

TargetBaseResolver create_target_base_resolver(std::string target_name, SharedTemplateEngine engine,
                                               json base_context) {
  auto state = std::make_shared<const ResolverState>(
      ResolverState{"target/" + target_name, std::move(engine), std::move(base_context)});
  return [state](const std::string& database_name) -> std::string {
    // The name goes into a path: encoded, so that "/", "#", "?" or ".." in it
    // stay part of one segment instead of acting as path syntax.
    json overlay = json::object();
    overlay["database"] = json::object({{"name", percent_encode(database_name)}});
    Result<std::string> rendered = state->engine != nullptr
                                       ? state->engine->render_layered(state->template_name, state->base_context, overlay)
                                       : Result<std::string>(Error::internal("no template engine"));
    if (!rendered) {
      DLOG_WARN("workers", "target template render failed, using fallback target",
                log::f("template", state->template_name), log::f("error", format_template_error(rendered.error())));
      return ".";
    }
    // "logs/db//" becomes "logs/db", and a path of slashes alone becomes empty, which means the
    // destination's root.
    std::string path = std::move(*rendered);
    while (!path.empty() && path.back() == '/') path.pop_back();
    return path;
  };
}

}  // namespace dravik
