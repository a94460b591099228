/*
 * Gives a template engine functions that read the host name, clock and environment, and filters
 * that shift Unix timestamps, find a month's last day and pick hosts or regex matches out of text.
 * register_functions_and_filters binds them by name, and the engine then passes in the input value
 * and CallArgs. The four deduct filters share one path: deduct_input checks timestamp and amount,
 * the filter works out the new time, and checked_result refuses one outside the calendar before
 * narrowing it to 64 bits. Months and years meet in subtract_months, a year being 12 months. Bad
 * input comes back as an Error inside the Result.
 */
#include "template/functions.h"

#include <unistd.h>

#include <array>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <re2/re2.h>

#include "template/support.h"
#include "util/url.h"

namespace dravik {

namespace {

using json = nlohmann::json;
using i128 = __int128;

Error fail(std::string message) { return Error::invalid_input(std::move(message)); }

Result<json> hostname_function(const CallArgs&) {
  // The buffer starts zeroed and gethostname may fill only size - 1 bytes, so a name cut short
  // still ends in a zero byte.
  std::array<char, 256> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return json("localhost");
  // nlohmann::json throws when it dumps text that is not UTF-8, so stray bytes are replaced before
  // the value is built.
  return json(tmpl::utf8_lossy(std::string_view(buf.data())));
}

Result<json> env_function(const CallArgs& args) {
  const json* name = args.find("name");
  // The named form wins; the first positional argument counts only when no name= was given.
  if (name == nullptr && !args.positional.empty()) name = &args.positional.front();
  if (name == nullptr || !name->is_string()) {
    return fail(
        "env() expects one argument: name of the environment variable (e.g. env(name=\"client\") or env(\"client\"))");
  }
  // getenv is safe here: the program never changes its environment once running.
  const char* value = std::getenv(name->get_ref<const std::string&>().c_str());
  // An unset variable and a value that is not UTF-8 both yield empty text, so a template cannot
  // tell either from a variable set to nothing.
  if (value == nullptr || !tmpl::is_valid_utf8(value)) return json("");
  return json(value);
}

Result<json> url_host_filter(const json& input, const CallArgs&) {
  if (!input.is_string()) return fail("url_hostname filter expects a string value");
  auto url = parse_url(input.get_ref<const std::string&>());
  if (!url) return fail("invalid URL: " + url.error().message());
  // A URL that parses but carries no host yields empty text, not an error.
  return json(url->host().value_or(""));
}

// The amount argument of the deduct filters.
Result<std::int64_t> get_arg_i64(const CallArgs& args, std::string_view name) {
  const json* v = args.find(name);
  if (v == nullptr) return fail(fmt::format("filter requires '{}' argument", name));
  if (!is_template_integer(*v)) return fail(fmt::format("{} must be an integer", name));
  return v->get<std::int64_t>();
}

// Absolute value without signed overflow. For -2^63, v + 1 is -(2^63 - 1), which can be negated;
// the 1 is added back after the cast, giving 2^63.
std::uint64_t magnitude(std::int64_t v) {
  return v < 0 ? static_cast<std::uint64_t>(-(v + 1)) + 1 : static_cast<std::uint64_t>(v);
}

Error out_of_range() { return fail("date subtraction out of range"); }

// Takes 128 bits so that the range check sees the true result; narrowing first could wrap a huge
// value back into range.
Result<json> checked_result(i128 t) {
  if (t < tmpl::min_unix_seconds() || t > tmpl::max_unix_seconds()) return out_of_range();
  return json(static_cast<std::int64_t>(t));
}

// Common first steps: the timestamp and the amount, both checked.
struct DeductInput {
  std::int64_t timestamp = 0;
  std::int64_t amount = 0;
};

Result<DeductInput> deduct_input(const json& input, const CallArgs& args, std::string_view filter, std::string_view arg) {
  if (!is_template_integer(input)) return fail(fmt::format("{} expects a Unix timestamp (integer)", filter));
  auto amount = get_arg_i64(args, arg);
  if (!amount) return std::move(amount).error();
  const std::int64_t t = input.get<std::int64_t>();
  // subtract_months relies on this bound: with the year inside the calendar, year * 12 stays far
  // from 64-bit overflow.
  if (!tmpl::unix_seconds_in_range(t)) return fail("invalid timestamp");
  return DeductInput{t, *amount};
}

Result<json> deduct_days_filter(const json& input, const CallArgs& args) {
  auto in = deduct_input(input, args, "minus_days", "days");
  if (!in) return std::move(in).error();
  // The sign of the amount is dropped, so days=2 and days=-2 both move back 172800 seconds. Even
  // 2^63 days times 86400 fits in 128 bits.
  return checked_result(static_cast<i128>(in->timestamp) - static_cast<i128>(magnitude(in->amount)) * 86400);
}

Result<json> deduct_weeks_filter(const json& input, const CallArgs& args) {
  auto in = deduct_input(input, args, "minus_weeks", "weeks");
  if (!in) return std::move(in).error();
  // The longest duration a timestamp difference may span: 2^63-1 milliseconds
  // (about 292 million years), in seconds.
  constexpr i128 kMaxDuration = std::numeric_limits<std::int64_t>::max() / 1000;
  // Unlike the other deduct filters this one keeps the sign: weeks=-1 moves the timestamp forward
  // by 604800 seconds.
  const i128 seconds = static_cast<i128>(in->amount) * 604800;
  if (seconds > kMaxDuration || seconds < -kMaxDuration) return fail("weeks value out of range");
  return checked_result(static_cast<i128>(in->timestamp) - seconds);
}

// Moves back `months` calendar months, keeping the time of day and clamping
// the day of month to the last day of the resulting month.
Result<json> subtract_months(std::int64_t t, std::uint64_t months) {
  // Beyond 2^32-1 months no date can result either way.
  if (months > std::numeric_limits<std::uint32_t>::max()) return out_of_range();
  const std::int64_t days = tmpl::floor_div(t, 86400);
  const std::int64_t time_of_day = t - days * 86400;
  const tmpl::CivilDate date = tmpl::civil_from_days(days);
  // Counts months from year 0 so that borrowing across years is plain division. For 2024-03-31
  // less one month, 2024 * 12 + 2 - 1 = 24289, which splits into year 2024 and month 2; the day is
  // then clamped from 31 to 29.
  const std::int64_t index = date.year * 12 + (date.month - 1) - static_cast<std::int64_t>(months);
  const std::int64_t year = tmpl::floor_div(index, 12);
  const auto month = static_cast<unsigned>(tmpl::floor_mod(index, 12) + 1);
  // Only the lower bound needs a check, as the months are unsigned and the date can only move
  // back. It comes before the calendar helpers see the year.
  if (year < tmpl::kMinYear) return out_of_range();
  const unsigned day = std::min(date.day, tmpl::last_day_of_month(year, month));
  return checked_result(static_cast<i128>(tmpl::days_from_civil(year, month, day)) * 86400 + time_of_day);
}

Result<json> deduct_months_filter(const json& input, const CallArgs& args) {
  auto in = deduct_input(input, args, "minus_months", "months");
  if (!in) return std::move(in).error();
  return subtract_months(in->timestamp, magnitude(in->amount));
}

Result<json> deduct_years_filter(const json& input, const CallArgs& args) {
  auto in = deduct_input(input, args, "minus_years", "years");
  if (!in) return std::move(in).error();
  const std::uint64_t years = magnitude(in->amount);
  // Checked before multiplying, because years may be as large as 2^63 and years * 12 would wrap.
  // The largest accepted value, 357913941, gives 4294967292 months, still within the limit of
  // subtract_months.
  if (years > std::numeric_limits<std::uint32_t>::max() / 12) return out_of_range();
  return subtract_months(in->timestamp, years * 12);
}

// A decimal integer with an optional sign ("+" always, "-" when allowed) and
// at least one digit, nothing else.
template <class Int>
bool parse_decimal(std::string_view s, bool allow_minus, Int& out) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    // from_chars takes no plus sign but does take a minus for signed types, so without this test
    // "+-5" would be read as -5.
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) return false;
  } else if (!allow_minus && !s.empty() && s.front() == '-') {
    return false;
  }
  if (s.empty()) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Digits followed by anything else leave ptr short of the end and fail. Since out may already be
  // written by then, callers use it only on true.
  return ec == std::errc() && ptr == s.data() + s.size();
}

Result<json> last_day_filter(Clock& clock, const json& input) {
  if (!input.is_string()) return fail("last_day expects a string (YYYYMM, e.g. 202501)");
  // An owned copy, because an empty input is replaced below by the current UTC month in the same
  // YYYYMM form.
  std::string text(tmpl::trim_unicode_space(input.get_ref<const std::string&>()));
  if (text.empty()) {
    const tmpl::CivilDate today = tmpl::civil_from_days(tmpl::floor_div(tmpl::unix_seconds(clock.utc_now()), 86400));
    text = fmt::format("{:04}{:02}", today.year, today.month);
  }
  if (text.size() != 6) return fail("last_day: expected 6-digit YYYYMM");
  std::int32_t year = 0;
  if (!parse_decimal(std::string_view(text).substr(0, 4), true, year)) return fail("last_day: invalid year in YYYYMM");
  std::uint32_t month = 0;
  if (!parse_decimal(std::string_view(text).substr(4, 2), false, month)) return fail("last_day: invalid month in YYYYMM");
  if (month < 1 || month > 12) return fail("last_day: month must be 01\u201312");
  // The first day of the following month, one day back.
  const std::int64_t next_year = month == 12 ? year + 1 : year;
  const unsigned next_month = month == 12 ? 1 : month + 1;
  const std::int64_t last = tmpl::days_from_civil(next_year, next_month, 1) - 1;
  if (next_year > tmpl::kMaxYear || next_year < tmpl::kMinYear) return fail("last_day: invalid date");
  return json(tmpl::civil_from_days(last).day);
}

Result<json> regex_filter(const json& input, const CallArgs& args) {
  if (!input.is_string()) return fail("regex filter expects a string value");
  const json* pattern = args.find("pattern");
  if (pattern == nullptr) return fail("filter requires 'pattern' argument");
  if (!pattern->is_string()) return fail("pattern must be a string");
  RE2::Options options;
  // A bad pattern is reported through the returned error, so RE2 need not write it to the log as
  // well.
  options.set_log_errors(false);
  const RE2 re(pattern->get_ref<const std::string&>(), options);
  if (!re.ok()) return fail("regex filter: invalid pattern: " + re.error());
  const std::string& text = input.get_ref<const std::string&>();
  std::array<re2::StringPiece, 2> groups;
  // Slot 0 is the whole match and slot 1 the first group, asked for only if the pattern has one.
  // With "v([0-9]+)" the text "v12" gives "12"; with "v[0-9]+" it gives "v12". Further groups are
  // ignored.
  const int wanted = re.NumberOfCapturingGroups() >= 1 ? 2 : 1;
  if (!re.Match(text, 0, text.size(), RE2::UNANCHORED, groups.data(), wanted)) return json("");
  // A group that took no part in the match has no data.
  if (wanted == 2 && groups[1].data() != nullptr) return json(std::string(groups[1]));
  return json(std::string(groups[0]));
}

}  // namespace

void register_functions_and_filters(ExpressionTemplateEngine& engine, std::shared_ptr<Clock> clock) {
  engine.register_function("hostname", hostname_function);
  // This lambda and the one for last_day each hold a shared_ptr copy, which keeps the clock alive
  // as long as the callables exist.
  engine.register_function("now", [clock](const CallArgs&) -> Result<json> {
    return json(tmpl::unix_seconds(clock->utc_now()));
  });
  engine.register_function("env", env_function);
  engine.register_filter("url_host", url_host_filter);
  engine.register_filter("deduct_days", deduct_days_filter);
  engine.register_filter("deduct_weeks", deduct_weeks_filter);
  engine.register_filter("deduct_months", deduct_months_filter);
  engine.register_filter("deduct_years", deduct_years_filter);
  engine.register_filter("last_day", [clock](const json& input, const CallArgs&) { return last_day_filter(*clock, input); });
  engine.register_filter("regex", regex_filter);
}

}  // namespace dravik
