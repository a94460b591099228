// The standard filters and functions every engine starts with. Text filters
// work on ASCII letters only (lower, upper); dates are always UTC.
#include <fmt/format.h>

#include "template/expression_engine.h"
#include "template/support.h"

namespace dravik {

namespace {

using json = nlohmann::json;

// The named argument takes precedence over the first positional one, and null means neither was
// given. The pointer refers into args, so it must not outlive the call.
const json* named_or_positional(const CallArgs& args, std::string_view name) {
  if (const json* v = args.find(name)) return v;
  return args.positional.empty() ? nullptr : &args.positional.front();
}

// Both input forms are reduced to Unix seconds first, so the range check and the formatting below
// serve integers and RFC 3339 text alike.
Result<json> date_filter(const json& input, const CallArgs& args) {
  std::int64_t t = 0;
  if (is_template_integer(input)) {
    t = input.get<std::int64_t>();
  } else if (input.is_string()) {
    auto parsed = tmpl::parse_rfc3339(input.get_ref<const std::string&>());
    if (!parsed) {
      return Error::invalid_input(fmt::format("date filter: `{}` is not an RFC 3339 date-time", input.get_ref<const std::string&>()));
    }
    t = *parsed;
  } else {
    return Error::invalid_input("date filter expects a Unix timestamp (integer) or an RFC 3339 text");
  }
  // format_unix_seconds requires a timestamp in range and does not check it itself.
  if (!tmpl::unix_seconds_in_range(t)) return Error::invalid_input("date filter: timestamp out of range");
  std::string_view format = "%Y-%m-%d";
  if (const json* f = named_or_positional(args, "format")) {
    if (!f->is_string()) return Error::invalid_input("format must be a string");
    // The view borrows the string held in args, which outlives the formatting call.
    format = f->get_ref<const std::string&>();
  }
  auto text = tmpl::format_unix_seconds(t, format);
  if (!text) return Error::invalid_input("date filter: " + text.error().message());
  return json(std::move(*text));
}

// Map is a template argument, so lower and upper share one body; the lambda owns name for its
// error message. Mapping byte by byte keeps UTF-8 intact, since bytes of multi-byte characters lie
// outside the ASCII letter ranges.
template <char (*Map)(char)>
TemplateFilter ascii_case_filter(std::string name) {
  return [name = std::move(name)](const json& input, const CallArgs&) -> Result<json> {
    if (!input.is_string()) return Error::invalid_input(name + " filter expects a string value");
    std::string s = input.get<std::string>();
    for (char& c : s) c = Map(c);
    return json(std::move(s));
  };
}

// Explicit ranges keep the result independent of the C locale, which std::tolower would consult.
char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char to_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

Result<json> trim_filter(const json& input, const CallArgs&) {
  if (!input.is_string()) return Error::invalid_input("trim filter expects a string value");
  return json(std::string(tmpl::trim_unicode_space(input.get_ref<const std::string&>())));
}

// Looks up by name only, with no positional fallback. The result points at the string inside args
// and is borrowed, not copied.
Result<const std::string*> string_arg(const CallArgs& args, std::string_view name) {
  const json* v = args.find(name);
  if (v == nullptr) return Error::invalid_input(fmt::format("filter requires '{}' argument", name));
  if (!v->is_string()) return Error::invalid_input(fmt::format("{} must be a string", name));
  return &v->get_ref<const std::string&>();
}

Result<json> replace_filter(const json& input, const CallArgs& args) {
  if (!input.is_string()) return Error::invalid_input("replace filter expects a string value");
  auto from = string_arg(args, "from");
  if (!from) return std::move(from).error();
  auto to = string_arg(args, "to");
  if (!to) return std::move(to).error();
  const std::string& s = input.get_ref<const std::string&>();
  // An empty search text matches at every position without moving pos forward, so the loop below
  // would never end.
  if ((*from)->empty()) return json(s);
  std::string out;
  std::size_t pos = 0;
  // Scans the input, not the output, so inserted text is never searched again, and matches do not
  // overlap: "aaa" with from "aa" and to "b" gives "ba".
  for (std::size_t hit = s.find(**from); hit != std::string::npos; hit = s.find(**from, pos)) {
    out.append(s, pos, hit - pos).append(**to);
    pos = hit + (*from)->size();
  }
  out.append(s, pos);
  return json(std::move(out));
}

Result<json> default_filter(const json& input, const CallArgs& args) {
  const json* fallback = named_or_positional(args, "value");
  if (fallback == nullptr) return Error::invalid_input("filter requires 'value' argument");
  // Only null is replaced; empty text, 0 and false pass through. The fallback argument is required
  // even when the input is not null.
  return input.is_null() ? *fallback : input;
}

}  // namespace

void register_standard_library(ExpressionTemplateEngine& engine, std::shared_ptr<Clock> clock) {
  engine.register_filter("date", date_filter);
  engine.register_filter("lower", ascii_case_filter<to_lower>("lower"));
  engine.register_filter("upper", ascii_case_filter<to_upper>("upper"));
  engine.register_filter("trim", trim_filter);
  engine.register_filter("replace", replace_filter);
  engine.register_filter("default", default_filter);
  // The clock is moved in, as no other callable here uses it.
  engine.register_function("now", [clock = std::move(clock)](const CallArgs&) -> Result<json> {
    return json(tmpl::unix_seconds(clock->utc_now()));
  });
}

}  // namespace dravik
