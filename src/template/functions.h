// The program's own template functions and filters, added to every engine
// the program builds:
//   functions  hostname(), now(), env(name=...) / env("...")
//   filters    url_host, deduct_days(days=), deduct_weeks(weeks=),
//              deduct_months(months=), deduct_years(years=), last_day,
//              regex(pattern=)
// They work on Unix timestamps (whole seconds, integers) and text. `now`
// replaces the engine's standard function of that name.
//
// Every callable is stateless and thread-safe; nothing is cached between
// calls (regex compiles its pattern each time, hostname asks the system).
#pragma once

#include "template/expression_engine.h"

namespace dravik {

void register_functions_and_filters(ExpressionTemplateEngine& engine);

}  // namespace dravik
