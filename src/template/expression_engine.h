// The expression-template language behind the program's TemplateEngine.
//
// A template is literal text with three kinds of tags:
//   {{ expression }}             the expression's value, printed
//   {% set name = expression %}  binds `name` for the rest of the template
//   {# comment #}                dropped
// A "-" just inside a tag ({{- ... -}}) trims the white space of the text on
// that side. Expressions: string literals in single, double or back quotes
// (\\ \" \' \` \n \r \t are escapes; any other backslash stays as written, so
// regular expressions read naturally), integers, floats, true, false, null,
// variables with `.name`, `[index]` and `["key"]` access, function calls and
// filters with named arguments and at most one positional argument
// (`env("HOME")`, `now() | date(format="%Y")`), `~` to join texts, unary
// minus and parentheses. Filters bind tighter than `~`.
//
// Printing: text as-is, integers in decimal, floats in their shortest form,
// booleans as true/false, null as the empty text, lists and objects as compact
// JSON. Nothing is escaped.
//
// Limits: an expression may nest at most 64 levels deep, counting
// parentheses, arguments and unary minus as well as each link of a chain of
// attributes, indexes or filters; deeper ones fail to compile ("expression
// nested deeper than 64 levels"). Compiling is linear in the source's length.
//
// Errors: compiling reports the line and column of the fault; rendering fails
// on an undefined variable, a type mismatch or a failing function or filter,
// with a message naming what failed and the function's own error as a cause.
//
//   ExpressionTemplateEngine engine(clock);
//   if (auto s = engine.add_template("t", "{{ name | upper }}"); !s) ...
//   auto text = engine.render("t", {{"name", "x"}});   // "X"
//
// Thread-safety: adding templates and registering callables is not
// synchronised; once set up, any number of threads may render at once (the
// engine is not modified by rendering and holds no mutable state).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "template/engine.h"
#include "util/clock.h"
#include "util/error.h"

namespace dravik {

/// The arguments of one function or filter call.
struct CallArgs {
  std::map<std::string, nlohmann::json, std::less<>> named;
  /// At most one element: the language allows one positional argument.
  std::vector<nlohmann::json> positional;

  /// The named argument `name`, or nullptr.
  const nlohmann::json* find(std::string_view name) const {
    auto it = named.find(name);
    return it == named.end() ? nullptr : &it->second;
  }
};

/// A function's or filter's failure is an Error whose message becomes the
/// cause of the render error, verbatim. Callables must be thread-safe.
using TemplateFunction = std::function<Result<nlohmann::json>(const CallArgs& args)>;
using TemplateFilter = std::function<Result<nlohmann::json>(const nlohmann::json& input, const CallArgs& args)>;

/// True for a JSON integer that fits in a signed 64-bit integer (a float,
/// even a whole one, is not an integer).
bool is_template_integer(const nlohmann::json& value) noexcept;

/// Appends the printed form of `value` (see the header comment) to `out`.
void append_template_value(std::string& out, const nlohmann::json& value);

namespace tmpl {
struct CompiledTemplate;
}

class ExpressionTemplateEngine final : public TemplateEngine {
 public:
  /// An engine with the standard library registered (date, lower, upper,
  /// trim, replace, default, now); now() reads `clock`.
  explicit ExpressionTemplateEngine(std::shared_ptr<Clock> clock = system_clock());
  ~ExpressionTemplateEngine() override;
  ExpressionTemplateEngine(const ExpressionTemplateEngine&) = delete;
  ExpressionTemplateEngine& operator=(const ExpressionTemplateEngine&) = delete;

  /// Compiles `source` under `name` (replacing a template of that name). The
  /// error names the template and carries "syntax error at line L, column C: ..."
  /// as its cause.
  Status add_template(std::string name, std::string_view source);
  bool has_template(std::string_view name) const;

  /// Registers by name; a callable of the same name (a standard one included)
  /// is replaced.
  void register_function(std::string name, TemplateFunction function);
  void register_filter(std::string name, TemplateFilter filter);

  Result<std::string> render(std::string_view name, const nlohmann::json& context) const override;
  /// Reads `overlay` and `context` in place; nothing is copied.
  Result<std::string> render_layered(std::string_view name, const nlohmann::json& context,
                                     const nlohmann::json& overlay) const override;

  const TemplateFunction* find_function(std::string_view name) const;
  const TemplateFilter* find_filter(std::string_view name) const;

 private:
  std::map<std::string, std::unique_ptr<tmpl::CompiledTemplate>, std::less<>> templates_;
  std::map<std::string, TemplateFunction, std::less<>> functions_;
  std::map<std::string, TemplateFilter, std::less<>> filters_;
};

/// Registers the standard library on `engine` (done by its constructor);
/// now() reads `clock`.
void register_standard_library(ExpressionTemplateEngine& engine, std::shared_ptr<Clock> clock);

}  // namespace dravik
