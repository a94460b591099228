// The program's own template functions and filters, added to every engine
// the program builds:
//   functions  hostname(), now(), env(name=...) / env("...")
//   filters    url_host, deduct_days(days=), deduct_weeks(weeks=),
//              deduct_months(months=), deduct_years(years=), last_day,
//              regex(pattern=)
// They work on Unix timestamps (whole seconds, integers) and text. `now`
// replaces the engine's standard function of that name; it and last_day
// (for the current month) read the given clock.
//
// Every callable is thread-safe and keeps no state beyond the shared clock;
// nothing is cached between calls (regex compiles its pattern each time,
// hostname asks the system).
#pragma once

#include <memory>

#include "template/expression_engine.h"
#include "util/clock.h"

namespace dravik {

void register_functions_and_filters(ExpressionTemplateEngine& engine, std::shared_ptr<Clock> clock);

}  // namespace dravik
