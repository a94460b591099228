#include "util/duration.h"

#include <limits>


namespace dravik {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

struct Unit {
  std::string_view name;
  std::uint64_t multiplier;
  std::uint64_t divisor;
};

constexpr Unit kUnits[] = {
    {"s", 1, 1},      {"m", 60, 1},       {"min", 60, 1},   {"h", 3600, 1},
    {"d", 86400, 1},  {"w", 604800, 1},   {"ms", 1, 1000},  {"us", 1, 1000000},
};

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

}  // namespace

std::optional<std::uint64_t> parse_duration_secs(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;

  size_t run = 0;
  while (run < text.size() && (is_digit(text[run]) || text[run] == '.')) ++run;
  const std::string_view number = text.substr(0, run);
  const size_t dot = number.find('.');
  if (number.empty() || number == ".") return std::nullopt;
  if (dot != std::string_view::npos && number.find('.', dot + 1) != std::string_view::npos) return std::nullopt;
  const std::string_view whole = number.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : number.substr(dot + 1);

  const std::string_view unit_text = trim(text.substr(run));
  const Unit* unit = nullptr;
  for (const Unit& u : kUnits) {
    if (u.name == unit_text) unit = &u;
  }
  if (unit == nullptr) return std::nullopt;

  // Exact decimal arithmetic, so that values such as 4.35m give the 261
  // seconds they say rather than what a binary float rounds them to.
  // Whole part: saturating; the 128-bit accumulator cannot overflow before the
  // saturation check because each step multiplies a value below 2^64 by 10.
  unsigned __int128 whole_value = 0;
  bool saturated = false;
  for (char c : whole) {
    whole_value = whole_value * 10 + static_cast<unsigned>(c - '0');
    if (whole_value > kMax) saturated = true;
    if (saturated) break;
  }
  if (saturated) return kMax;

  if (unit->divisor != 1) {
    // A divisor unit: the fraction is below one unit, so it can never reach a
    // whole second after the whole part has been divided.
    return static_cast<std::uint64_t>(whole_value / unit->divisor);
  }

  const unsigned __int128 scaled = whole_value * unit->multiplier;
  // floor(0.d1d2...dk * multiplier), exact for any number of digits: going
  // from the last digit to the first, floor((d*m + floor(x)) / 10) equals
  // floor((d*m + x) / 10) for an integer d*m and a real x >= 0.
  std::uint64_t carry = 0;
  for (auto it = fraction.rbegin(); it != fraction.rend(); ++it) {
    carry = (static_cast<std::uint64_t>(*it - '0') * unit->multiplier + carry) / 10;
  }
  const unsigned __int128 total = scaled + carry;
  if (total > kMax) return kMax;
  return static_cast<std::uint64_t>(total);
}

}  // namespace dravik
