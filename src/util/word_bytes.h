// Tests on the eight bytes of a machine word at once, for the string
// scanners that skip clean runs a word at a time (JSON escapes, YAML plain
// scalars). Each returns a word whose high bits flag matching bytes; only
// whether it is zero is meaningful (a match may also flag its neighbours).
#pragma once

#include <cstdint>
#include <cstring>

namespace dravik::word_bytes {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

/// The eight bytes at `p`, in memory order.
inline std::uint64_t load(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

/// Non-zero when a byte of `w` is below `n` (n at most 0x80).
constexpr std::uint64_t below(std::uint64_t w, std::uint8_t n) { return (w - kOnes * n) & ~w & kHigh; }

/// Non-zero when a byte of `w` equals `c`.
constexpr std::uint64_t equal(std::uint64_t w, std::uint8_t c) { return below(w ^ (kOnes * c), 1); }

/// Non-zero when a byte of `w` is 0x80 or above.
constexpr std::uint64_t high(std::uint64_t w) { return w & kHigh; }

}  // namespace dravik::word_bytes
