// Durations of the timer settings (OnBootSec, OnUnitActiveSec,
// RandomizedDelaySec) and of the option profiles (full_every): one decimal number and one unit, read as whole seconds.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace dravik {

/// Whole seconds of a duration text such as "90s", "1.5m", " 2 h ", "500ms".
///
/// The text (trimmed) is a number made of ASCII digits and at most one "."
/// (".5" and "1." are numbers, "1.2.3" is not; no sign, no exponent), then,
/// after optional white space, exactly one case-sensitive unit: s, m, min, h,
/// d, w (multipliers) or ms, us (divisors). The value is truncated toward zero
/// to whole seconds ("1.9s" -> 1, "500ms" -> 0); it is computed exactly in
/// decimal, so "4.35m" is 261, and saturates at the largest 64-bit value.
/// Returns nullopt for anything else: no number, no unit, an unknown unit,
/// several number-unit pairs ("1h 30min").
std::optional<std::uint64_t> parse_duration_secs(std::string_view text);

}  // namespace dravik
